// Runs inside scripts/xvfb-session.sh (Xvfb + openbox). The real program's window is checked
// through the X server; the bridge is driven by a test page that this binary serves itself
// when started with VASHEL_WINDOW_TEST_HOST=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "app/commands/desktop.h"
#include "core/events.h"
#include "core/json.h"
#include "framework/window.h"
#include "ftp/ftp_test_server.h"
#include "manifest/description.h"
#include "testing/test_support.h"

extern char** environ;

namespace vashel {
const EmbeddedAssetTable& window_test_page_table();
}

namespace vashel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Host mode: the window with the test page, the real dispatcher and set-up hook. ----

}  // namespace

[[noreturn]] void run_host() {
    WindowHooks hooks = desktop_window_hooks();
    auto real_invoke = hooks.invoke;
    hooks.invoke = [real_invoke](AppInvoke call) {
        if (call.command == "test_report") {
            std::string line = dump_compact(call.args) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            call.reply(true, Json());
            return true;
        }
        if (call.command == "test_setup") {
            const char* setup = std::getenv("VASHEL_WINDOW_TEST_SETUP");
            auto parsed = parse_json(setup != nullptr ? setup : "null");
            call.reply(true, parsed.has_value() ? parsed.value() : Json());
            return true;
        }
        if (call.command == "test_emit") {
            std::string name = call.args.value("name", "");
            Json payload = call.args.value("payload", Json());
            // Terminal output is a bare text: quotes, backslashes and control bytes included.
            std::thread([name, payload] {
                emit_event(name + "-text", Json("q\"b\\s\n\t\x01\x1f\xc3\xa9\xe2\x80\xa8"));
                emit_event(name + "-text", Json("bad \xff utf8"));
                emit_event(name, payload);
            }).detach();
            call.reply(true, Json());
            return true;
        }
        return real_invoke(std::move(call));
    };
    hooks.build_context = [] { return build_application_context(window_test_page_table()); };
    char name[] = "window-test-host";
    char* argv[] = {name, nullptr};
    std::exit(run_window_mode(1, argv, std::move(hooks)));
}

namespace {

// ---- A child process with its standard output read line by line. ----

class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp, args;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawn(&m_pid, args[0], &actions, &attr, args.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    bool started() const { return m_pid > 0; }

    // The exit status once the process ended by itself within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The next line, or nullopt at the deadline or end of output.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string out = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Polls `xdotool search` for a visible window with exactly this name.
std::optional<std::string> find_window(const std::string& name, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = test::run_process(
            {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, "", 5s);
        std::string id = trimmed(r.out.substr(0, r.out.find('\n')));
        if (r.exit_code == 0 && !id.empty()) return id;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

std::string xprop(const std::string& window, const std::string& property) {
    return test::run_process({"/usr/bin/xprop", "-id", window, property}, "", 5s).out;
}

std::vector<std::string> isolated_env(const test::TempDir& dir) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "config");
    return {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_DATA_HOME=" + (dir / "home/.local/share").string(),
            "XDG_CACHE_HOME=" + (dir / "home/.cache").string(), "TMPDIR=" + dir.path().string()};
}

class WindowSession : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "run through scripts/xvfb-session.sh";
    }
};

TEST_F(WindowSession, MainWindowOpensMaximizedUndecoratedWithItsMinimumSize) {
    test::TempDir dir;
    Child app({(test::binary_dir() / "src/app/vashel").string()}, isolated_env(dir));
    ASSERT_TRUE(app.started());
    auto window = find_window("Vashel", 60s);
    ASSERT_TRUE(window.has_value()) << "no window titled Vashel";
    std::string state;
    for (int i = 0; i < 50; ++i) {
        state = xprop(*window, "_NET_WM_STATE");
        if (state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(state.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << state;
    // Motif hints: flags with the decorations bit set, decorations none.
    std::string motif = xprop(*window, "_MOTIF_WM_HINTS");
    EXPECT_NE(motif.find("= 0x2, 0x0, 0x0"), std::string::npos) << motif;
    std::string hints = xprop(*window, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 1058 by 720"), std::string::npos) << hints;
    EXPECT_NE(xprop(*window, "_NET_WM_NAME").find("\"Vashel\""), std::string::npos);

    // The page's own Close button (the right-most control) ends the process.
    // Clicks until the page has mounted its controls.
    std::optional<int> status;
    for (int attempt = 0; attempt < 15 && !status; ++attempt) {
        test::run_process({"/usr/bin/xdotool", "mousemove", "1590", "15", "click", "1"}, "", 5s);
        status = app.wait_exit(2s);
    }
    EXPECT_EQ(status, 0);
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometry(const std::string& window) {
    auto r =
        test::run_process({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}, "", 5s);
    if (r.exit_code != 0) return std::nullopt;
    Geometry g;
    std::map<std::string, int*> fields{
        {"X", &g.x}, {"Y", &g.y}, {"WIDTH", &g.width}, {"HEIGHT", &g.height}};
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos || fields.count(line.substr(0, eq)) == 0) continue;
        *fields[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return g;
}

bool is_maximized(const std::string& window) {
    return xprop(window, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// Polls `done` every 100 ms for at most `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// Visible popup menus of the program (the web view's own context menu is one).
int program_menus() {
    auto r = test::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", "Vashel"},
                               "", 5s);
    int menus = 0;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        std::string id = trimmed(r.out.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
        if (!id.empty() &&
            xprop(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_POPUP_MENU") !=
                std::string::npos)
            ++menus;
    }
    return menus;
}

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    test::run_process(args, "", 5s);
}

TEST_F(WindowSession, FrameOffersNoBrowserMenuTogglesMaximizeAndResizesFromItsEdge) {
    test::TempDir dir;
    Child app({(test::binary_dir() / "src/app/vashel").string()}, isolated_env(dir));
    ASSERT_TRUE(app.started());
    auto window = find_window("Vashel", 60s);
    ASSERT_TRUE(window.has_value()) << "no window titled Vashel";
    ASSERT_TRUE(eventually([&] { return is_maximized(*window); }, 10s));
    // Time for the page to mount its title bar.
    std::this_thread::sleep_for(3s);

    // A right click outside a terminal opens no Back/Forward/Reload menu.
    xdotool({"mousemove", "800", "600", "click", "3"});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(program_menus(), 0);
    xdotool({"key", "Escape"});

    // A double click on the empty middle of the title strip restores the window, a second one
    // maximizes it.
    xdotool({"mousemove", "800", "15", "click", "--repeat", "2", "--delay", "100", "1"});
    ASSERT_TRUE(eventually([&] { return !is_maximized(*window); }, 10s))
        << xprop(*window, "_NET_WM_STATE");
    std::this_thread::sleep_for(1s);

    // The right edge of the restored window resizes it.
    auto before = geometry(*window);
    ASSERT_TRUE(before.has_value());
    int edge_x = before->x + before->width - 2, mid_y = before->y + before->height / 2;
    xdotool({"mousemove", std::to_string(edge_x), std::to_string(mid_y), "mousedown", "1"});
    for (int step = 1; step <= 10; ++step) {
        xdotool({"mousemove", std::to_string(edge_x + step * 15), std::to_string(mid_y)});
        std::this_thread::sleep_for(50ms);
    }
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(eventually(
        [&] {
            auto now = geometry(*window);
            return now && now->width >= before->width + 100;
        },
        5s))
        << "width " << before->width << " -> " << geometry(*window).value_or(Geometry{}).width;

    auto restored = geometry(*window).value_or(*before);
    xdotool({"mousemove", std::to_string(restored.x + restored.width / 2),
             std::to_string(restored.y + 15), "click", "--repeat", "2", "--delay", "100", "1"});
    EXPECT_TRUE(eventually([&] { return is_maximized(*window); }, 10s))
        << xprop(*window, "_NET_WM_STATE");
}

TEST_F(WindowSession, TestPageDrivesTheGuardedBridge) {
    test::TempDir dir;
    std::vector<std::string> env = isolated_env(dir);
    env.push_back("VASHEL_WINDOW_TEST_HOST=1");
    Child host({fs::read_symlink("/proc/self/exe").string()}, env);
    ASSERT_TRUE(host.started());
    std::map<std::string, Json> reports;
    while (reports.count("done") == 0 && reports.count("failure") == 0) {
        auto line = host.line(60s);
        ASSERT_TRUE(line.has_value())
            << "the page stopped reporting after " << reports.size() << " reports";
        auto parsed = parse_json(*line);
        if (!parsed.has_value() || !parsed.value().is_object()) continue;
        reports[parsed.value().value("name", "")] = parsed.value().value("value", Json());
    }
    ASSERT_EQ(reports.count("failure"), 0u) << reports["failure"];
    EXPECT_EQ(reports["loaded"], "vashel://localhost/index.html");
    EXPECT_EQ(fs::path(reports["exe"]["ok"].get<std::string>()),
              fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(reports["burst"], 3000);
    EXPECT_EQ(reports["missing_arg"]["err"],
              "invalid args `enabled` for command `set_menu_enabled`: command set_menu_enabled "
              "missing required key enabled");
    EXPECT_EQ(reports["not_found"]["err"], "Command no_such_command not found");
    EXPECT_EQ(reports["wrong_key"], Json({{"err", "invalid invoke key or origin"}}));
    EXPECT_EQ(reports["no_key"], Json({{"err", "invalid invoke key or origin"}}));
    EXPECT_EQ(reports.count("forged"), 0u);
    EXPECT_EQ(reports.count("frame_forged"), 0u);
    EXPECT_TRUE(reports["exit"].contains("err")) << reports["exit"];
    EXPECT_TRUE(reports["open_path"].contains("err")) << reports["open_path"];
    EXPECT_EQ(reports["open_file_url"]["err"], "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(reports["is_maximized"], Json({{"ok", true}}));
    EXPECT_EQ(reports["unmaximized"]["maximized"], false);
    // Field by field: the order of keys in a message from the page is not fixed.
    EXPECT_EQ(reports["unmaximized"]["size"]["width"], 1058);
    EXPECT_EQ(reports["unmaximized"]["size"]["height"], 720);
    EXPECT_EQ(reports["set_title"], Json({{"ok", nullptr}}));
    EXPECT_EQ(reports["texts"],
              Json::array({"q\"b\\s\n\t\x01\x1f\xc3\xa9\xe2\x80\xa8", "bad \xef\xbf\xbd utf8"}));
    EXPECT_EQ(reports["event"]["n"], 42);
    EXPECT_EQ(reports["event"]["text"], "h\xc3\xa9llo\xe2\x80\xa8");
    EXPECT_EQ(reports["frame"]["bridged"], false);
    EXPECT_EQ(reports["frame"]["reply"], Json({{"err", "invalid invoke key or origin"}}));
    EXPECT_EQ(reports["foreign_frame"], "about:blank");
    EXPECT_EQ(reports["reload"], "refused");
    EXPECT_TRUE(find_window("Bridge Check", 10s).has_value());

    // A file dragged from another window and dropped on ours.
    fs::path dropped = dir / "dropped file.txt";
    test::write_file(dropped, "x");
    std::vector<std::string> source_env = env;
    source_env.pop_back();
    source_env.push_back("VASHEL_DRAG_SOURCE=" + dropped.string());
    Child source({fs::read_symlink("/proc/self/exe").string()}, source_env);
    auto source_window = find_window("Drag Source", 30s);
    ASSERT_TRUE(source_window.has_value());
    std::this_thread::sleep_for(500ms);
    const std::string xdotool = "/usr/bin/xdotool";
    test::run_process({xdotool, "mousemove", "200", "200", "mousedown", "1"}, "", 5s);
    for (int step = 1; step <= 20; ++step) {
        std::string x = std::to_string(200 + step * 30), y = std::to_string(200 + step * 20);
        test::run_process({xdotool, "mousemove", x, y}, "", 5s);
        std::this_thread::sleep_for(50ms);
    }
    // Let the last position reach the window before the drop.
    std::this_thread::sleep_for(1s);
    test::run_process({xdotool, "mousemove", "801", "601"}, "", 5s);
    std::this_thread::sleep_for(1s);
    test::run_process({xdotool, "mousemove", "800", "600"}, "", 5s);
    std::this_thread::sleep_for(1s);
    test::run_process({xdotool, "mouseup", "1"}, "", 5s);
    while (reports.count("drag_drop") == 0) {
        auto line = host.line(20s);
        ASSERT_TRUE(line.has_value()) << "no drop event";
        auto parsed = parse_json(*line);
        if (parsed.has_value() && parsed.value().is_object())
            reports[parsed.value().value("name", "")] = parsed.value().value("value", Json());
    }
    EXPECT_EQ(reports["drag_enter"]["paths"], Json::array({dropped.string()}));
    EXPECT_EQ(reports["drag_drop"]["paths"], Json::array({dropped.string()}));
    EXPECT_EQ(reports["drag_drop"]["position"]["x"], 800);
    EXPECT_EQ(reports["drag_drop"]["position"]["y"], 600);

    ASSERT_EQ(reports["clipboard"], Json({{"ok", nullptr}}));
    auto pasted = test::run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", 10s);
    EXPECT_EQ(pasted.exit_code, 0) << pasted.err;
    EXPECT_EQ(pasted.out, "vashel-clipboard-check");
}

// The page waits on an FTP download that trickles (16 KiB/s for a 4 MiB file) while keys typed
// into the window come back from a terminal, the configuration answers within a second, and a
// disconnect ends the download at once.
TEST_F(WindowSession, WindowStaysResponsiveWhileACommandWaits) {
    test::FtpTestServer slow;
    std::string error;
    ASSERT_EQ(slow.start({"--throttle", "16384"}, error), test::FtpTestServer::Start::Ok) << error;
    test::write_file(slow.root() / "slow.bin", std::string(4 * 1024 * 1024, 'x'));
    test::TempDir dir;
    fs::create_directories(dir / "downloads");
    std::vector<std::string> env = isolated_env(dir);
    env.push_back("VASHEL_WINDOW_TEST_HOST=1");
    env.push_back("SHELL=/bin/sh");
    const std::string word = "vashelecho";
    Json setup = {{"stall", true},
                  {"host", slow.host()},
                  {"port", slow.port()},
                  {"user", slow.user()},
                  {"password", slow.password()},
                  {"remotePath", "/slow.bin"},
                  {"localDir", (dir / "downloads").string()},
                  {"word", word}};
    env.push_back("VASHEL_WINDOW_TEST_SETUP=" + dump_compact(setup));
    Child host({fs::read_symlink("/proc/self/exe").string()}, env);
    ASSERT_TRUE(host.started());
    std::map<std::string, Json> reports;
    auto await_report = [&](const std::string& name, std::chrono::seconds timeout) {
        while (reports.count(name) == 0 && reports.count("failure") == 0) {
            auto line = host.line(timeout);
            if (!line.has_value()) return false;
            auto parsed = parse_json(*line);
            if (parsed.has_value() && parsed.value().is_object())
                reports[parsed.value().value("name", "")] = parsed.value().value("value", Json());
        }
        return reports.count(name) == 1;
    };
    ASSERT_TRUE(await_report("stall_typing", 60s)) << reports["failure"];
    EXPECT_EQ(reports["stall_typing"]["downloading"], true);
    auto window = find_window("Stall Check", 10s);
    ASSERT_TRUE(window.has_value());
    xdotool({"windowactivate", "--sync", *window});
    xdotool({"type", "--delay", "100", word});
    ASSERT_TRUE(await_report("stall_result", 60s)) << reports["failure"];
    const Json& result = reports["stall_result"];
    EXPECT_EQ(result["echoed"], true) << "typed keys never came back from the terminal";
    EXPECT_EQ(result["configOk"], true);
    EXPECT_LT(result["configMs"].get<double>(), 1000.0);
    EXPECT_EQ(result["downloading"], true) << "the download ended before the checks";
    ASSERT_TRUE(await_report("stall_end", 30s)) << reports["failure"];
    EXPECT_LT(reports["stall_end"]["disconnectMs"].get<double>(), 1000.0);
    EXPECT_EQ(reports["stall_end"]["download"],
              Json({{"err", "FTP download failed: Connection error: operation cancelled"}}));
    EXPECT_TRUE(await_report("done", 30s)) << reports["failure"];
}

}  // namespace
}  // namespace vashel

void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer path) {
    gchar* uri = g_filename_to_uri(static_cast<const char*>(path), nullptr, nullptr);
    gchar* uris[] = {uri, nullptr};
    gtk_selection_data_set_uris(data, uris);
    g_free(uri);
}

// A small window that offers one file for dragging (text/uri-list), for the drop test.
[[noreturn]] void run_drag_source(const char* path) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Drag Source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uri), const_cast<char*>(path));
    gtk_widget_show_all(window);
    gtk_main();
    std::exit(0);
}

int main(int argc, char** argv) {
    if (std::getenv("VASHEL_WINDOW_TEST_HOST") != nullptr) vashel::run_host();
    if (const char* path = std::getenv("VASHEL_DRAG_SOURCE")) run_drag_source(path);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
