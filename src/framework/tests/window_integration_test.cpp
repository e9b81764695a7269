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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include "app/commands/desktop.h"

#include "core/events.h"
#include "core/json.h"
#include "framework/window.h"
#include "ftp/ftp_test_server.h"
#include "manifest/description.h"
#include "testing/test_support.h"

// Checks the desktop window from outside, with the one binary playing three parts that main picks
// by environment variables: the test runner, a host that opens the window with a test page, and a
// small drag source. The tests start either the real program or this binary again as a Child. A
// host prints each report of its page as a JSON line, which the test collects by name, while
// xdotool, xprop and the session bus show what really happened on the desktop. Where the page must
// pause for such a check, it asks for test_wait and goes on once the test sends a line.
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

// Takes the real desktop hooks and puts a wrapper around invoke: the test_ commands are answered
// here and any other command goes on to the real dispatcher, so the page exercises the production
// path. Ends the process with the window's exit code.
[[noreturn]] void run_host() {
    WindowHooks hooks = desktop_window_hooks();
    // Saved before the assignment below replaces it; the wrapper holds this copy for the commands
    // it does not handle.
    auto real_invoke = hooks.invoke;
    hooks.invoke = [real_invoke](AppInvoke call) {
        if (call.command == "test_report") {
            // One report is one line. Line breaks inside the values are escaped by JSON, so the
            // newline added here is a sure end mark for Child::line.
            std::string line = dump_compact(call.args) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            // Standard output is a pipe here and therefore fully buffered. Without the flush the
            // test would wait for a report still sitting in this process.
            std::fflush(stdout);
            call.reply(true, Json());
            return true;
        }
        if (call.command == "test_mode") {
            // The bridge test sets no mode, and the page then receives null.
            const char* mode = std::getenv("VASHEL_WINDOW_TEST_MODE");
            call.reply(true, mode != nullptr ? Json(mode) : Json());
            return true;
        }
        if (call.command == "test_config") {
            const char* config = std::getenv("VASHEL_WINDOW_TEST_CONFIG");
            // A missing or unreadable configuration is answered as an empty object, so the page
            // gets an object either way.
            auto parsed = parse_json(config != nullptr ? config : "{}");
            call.reply(true, parsed.has_value() ? parsed.value() : Json::object());
            return true;
        }
        // Answered once the test writes a line on our standard input (end of input answers too).
        if (call.command == "test_wait") {
            // getchar blocks until the test writes, so the wait has a thread of its own and the
            // handler can return at once. The thread keeps its own copy of the reply function
            // because the call is gone by then.
            std::thread([reply = call.reply] {
                std::string line;
                int c = 0;
                // Reads exactly up to the newline, so each test_wait uses up one line of
                // Child::send and a line sent early stays in the stream for the next wait.
                while ((c = std::getchar()) != EOF && c != '\n')
                    line.push_back(static_cast<char>(c));
                reply(true, Json(line));
            }).detach();
            return true;
        }
        if (call.command == "test_emit") {
            std::string name = call.args.value("name", "");
            Json payload = call.args.value("payload", Json());
            // Terminal output is a bare text: quotes, backslashes and control bytes included.
            std::thread([name, payload] {
                // Ends with the UTF-8 bytes of é and of U+2028, a line separator that older
                // JavaScript does not accept inside a string literal.
                emit_event(name + "-text", Json("q\"b\\s\n\t\x01\x1f\xc3\xa9\xe2\x80\xa8"));
                // The byte 0xff cannot occur in UTF-8. The test expects the page to see the
                // replacement character U+FFFD in its place.
                emit_event(name + "-text", Json("bad \xff utf8"));
                // Sent last on the same thread, so both texts have been emitted before the named
                // event.
                emit_event(name, payload);
            }).detach();
            call.reply(true, Json());
            return true;
        }
        return real_invoke(std::move(call));
    };
    // The context is the application's own except for the page table, which brings in the test
    // page.
    hooks.build_context = [] { return build_application_context(window_test_page_table()); };
    // GTK derives the window class from this name with a capital first letter, which gives the
    // "Window-test-host" that kHostClass searches for.
    char name[] = "window-test-host";
    char* argv[] = {name, nullptr};
    std::exit(run_window_mode(1, argv, std::move(hooks)));
}

namespace {

// ---- A child process with its standard output read line by line. ----

class Child {
  public:
    // Standard error goes to `stderr_path` when one is given; standard input is a pipe that
    // send() writes.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const std::string& stderr_path = {}) {
        int fds[2];
        // Close-on-exec keeps the original descriptors out of the child and out of processes
        // spawned later. The dup2 actions below make copies without that flag, so the child has
        // just its standard streams.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        m_in = in[1];
        // The extra entries replace the inherited ones of the same name.
        std::vector<std::string> env;
        auto overridden = [&](std::string_view entry) {
            // Compares the names up to the equals sign: an extra "HOME=/tmp/a" drops the inherited
            // "HOME=/root" but not "HOMEPAGE=x".
            std::string_view name = entry.substr(0, entry.find('='));
            return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) {
                return std::string_view(e).substr(0, e.find('=')) == name;
            });
        };
        for (char** e = environ; *e != nullptr; ++e) {
            // Were both entries kept, a lookup in the child could find the inherited one first.
            if (!overridden(*e)) env.emplace_back(*e);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp, args;
        // The pointers refer to the strings in env, which must not grow or change from here until
        // the spawn.
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn takes pointers to non-const characters, hence a copy of the caller's
        // arguments.
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (!stderr_path.empty())
            posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Process group 0 means a new group led by the child. The destructor can then kill the
        // child together with the helper processes that stay in its group.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // posix_spawn gives its error as the return value. Setting -1 makes started() answer false
        // and keeps the destructor from signalling anything.
        if (::posix_spawn(&m_pid, args[0], &actions, &attr, args.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        ::close(in[0]);
        // The parent's copy of the write end is closed by now; as long as it were open, reading
        // could not reach the end of output.
        m_out = fds[0];
    }
    ~Child() {
        // The guard is essential for the negated pid: 0 would address the test's own process
        // group.
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) ::close(m_out);
        if (m_in >= 0) ::close(m_in);
    }
    bool started() const { return m_pid > 0; }

    // The newline completes the line that test_wait reads. After a failed write the pipe is closed
    // and later calls do nothing, so a dead child shows up in the next read and not here. This
    // relies on main ignoring SIGPIPE.
    void send(const std::string& line) {
        std::string text = line + "\n";
        if (m_in >= 0 && ::write(m_in, text.data(), text.size()) < 0) {
            ::close(m_in);
            m_in = -1;
        }
    }

    // The exit status once the process ended by itself within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG keeps the poll from blocking past the deadline.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The process is reaped and its pid may be used again, so the destructor must not
                // signal it any more.
                m_pid = -1;
                // -1 stands for death by a signal, whereas an empty result means the process was
                // still running at the deadline.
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
            // The buffer is looked at before the clock, so a line that has already been read is
            // returned even when no time is left.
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
            // A timeout and an interrupted poll both lead back to the top, where the deadline
            // decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            // At the end of output a last piece without a newline stays in the buffer and is not
            // returned.
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    // Bytes read but not yet returned. One read can bring several lines or half of one, so the
    // rest waits here for the next call.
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
        // xdotool treats the name as a regular expression. The anchors make "Vashel" match that
        // title alone, and a name passed in must not contain pattern characters.
        auto r = test::run_process(
            {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, "", 5s);
        // Several matches come one id per line; the first is taken.
        std::string id = trimmed(r.out.substr(0, r.out.find('\n')));
        if (r.exit_code == 0 && !id.empty()) return id;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

// Answers the raw output, which the tests search for fragments and print when a check fails.
std::string xprop(const std::string& window, const std::string& property) {
    return test::run_process({"/usr/bin/xprop", "-id", window, property}, "", 5s).out;
}

// Points the home, configuration, data, cache and temporary directories into the test's own
// directory, so that a run neither reads nor changes the user's files. Callers append further
// entries, and the directory checks further down rely on exactly these locations.
std::vector<std::string> isolated_env(const test::TempDir& dir) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "config");
    return {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_DATA_HOME=" + (dir / "home/.local/share").string(),
            "XDG_CACHE_HOME=" + (dir / "home/.cache").string(), "TMPDIR=" + dir.path().string()};
}

class WindowSession : public ::testing::Test {
  protected:
    // A skip in SetUp also keeps the test body from running, so without an X display these tests
    // count as skipped and not as failed.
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
    // The window manager may set the state after the window has become visible, so the property is
    // read for up to 50 times 100 ms before the checks.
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
    // The page of the host test ends up at this same size when it restores its window.
    EXPECT_NE(hints.find("minimum size: 1058 by 720"), std::string::npos) << hints;
    EXPECT_NE(xprop(*window, "_NET_WM_NAME").find("\"Vashel\""), std::string::npos);

    // The page's own Close button (the right-most control) ends the process.
    // Clicks until the page has mounted its controls.
    std::optional<int> status;
    // Up to 15 clicks with 2 seconds after each. A click that comes before the button exists does
    // nothing and the next one follows. If the process does not end by itself, status stays empty
    // and the comparison with 0 fails.
    for (int attempt = 0; attempt < 15 && !status; ++attempt) {
        test::run_process({"/usr/bin/xdotool", "mousemove", "1590", "15", "click", "1"}, "", 5s);
        status = app.wait_exit(2s);
    }
    EXPECT_EQ(status, 0);
}

// Position and size in pixels, as xdotool reports them for the screen.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometry(const std::string& window) {
    auto r =
        test::run_process({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}, "", 5s);
    if (r.exit_code != 0) return std::nullopt;
    Geometry g;
    // The output consists of KEY=value lines. For "WIDTH=1058" the equals sign is at index 5 and
    // the number is read from index 6 into width. Lines with other keys are skipped, and a field
    // that does not appear keeps its 0.
    std::map<std::string, int*> fields{
        {"X", &g.x}, {"Y", &g.y}, {"WIDTH", &g.width}, {"HEIGHT", &g.height}};
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end == std::string::npos ? end : end - at);
        // A last line without a newline ends the loop by moving to the end of the text.
        at = end == std::string::npos ? r.out.size() : end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos || fields.count(line.substr(0, eq)) == 0) continue;
        *fields[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return g;
}

// Looks at the horizontal state alone, which is enough to tell a maximized window from a restored
// one here.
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
    // One last try after the deadline, so the condition is tested at least once even when the
    // timeout is zero or a single check took very long.
    return done();
}

// Visible popup menus of the program (the web view's own context menu is one); the test host's
// windows are of the class "Window-test-host".
int program_menus(const std::string& window_class = "Vashel") {
    // A closed menu may keep its window without showing it, so only visible windows are asked for.
    // The class also matches the main window, and the type property below sorts the menus out.
    auto r = test::run_process(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--class", window_class}, "", 5s);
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

// The outcome of the command is dropped on purpose: the tests judge the effect on the window, not
// the tool's exit code.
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
    // The coordinates below are meant for a maximized window, so the clicks must wait for that
    // state.
    ASSERT_TRUE(eventually([&] { return is_maximized(*window); }, 10s));
    // Time for the page to mount its title bar.
    std::this_thread::sleep_for(3s);

    // A right click outside a terminal opens no Back/Forward/Reload menu.
    xdotool({"mousemove", "800", "600", "click", "3"});
    // That something does not appear cannot be polled for, so the menu gets a second in which it
    // could open.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(program_menus(), 0);
    // Closes a menu that did open, since the check above does not stop the test and the double
    // click must reach the page.
    xdotool({"key", "Escape"});

    // A double click on the empty middle of the title strip restores the window, a second one
    // maximizes it.
    xdotool({"mousemove", "800", "15", "click", "--repeat", "2", "--delay", "100", "1"});
    ASSERT_TRUE(eventually([&] { return !is_maximized(*window); }, 10s))
        << xprop(*window, "_NET_WM_STATE");
    // Lets the window settle at its restored geometry before it is measured.
    std::this_thread::sleep_for(1s);

    // The right edge of the restored window resizes it.
    auto before = geometry(*window);
    ASSERT_TRUE(before.has_value());
    // Two pixels inside the right edge, to hit the window's own resize border, and halfway down to
    // stay clear of the corners.
    int edge_x = before->x + before->width - 2, mid_y = before->y + before->height / 2;
    xdotool({"mousemove", std::to_string(edge_x), std::to_string(mid_y), "mousedown", "1"});
    // The pointer moves in 10 steps of 15 pixels, 150 in all, because a resize follows a series of
    // motions. The check below asks for 100 pixels, which leaves room for the start of the drag.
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

    // Measured again because the resize has moved the middle of the title strip. The earlier
    // geometry stands in when the query fails.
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
    // Starts this same binary again; the variable added above makes its main run the host and not
    // the tests.
    Child host({fs::read_symlink("/proc/self/exe").string()}, env);
    ASSERT_TRUE(host.started());
    std::map<std::string, Json> reports;
    // Reads until the page says that it is done or has failed. The 60 seconds apply to each line
    // and not to the whole run.
    while (reports.count("done") == 0 && reports.count("failure") == 0) {
        auto line = host.line(60s);
        ASSERT_TRUE(line.has_value())
            << "the page stopped reporting after " << reports.size() << " reports";
        auto parsed = parse_json(*line);
        // Other output on the same stream, such as text that is not a JSON object, is passed over.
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
    // The whole object is compared, so an answer that carried a result next to the error would
    // fail as well.
    EXPECT_EQ(reports["wrong_key"], Json({{"err", "invalid invoke key or origin"}}));
    EXPECT_EQ(reports["no_key"], Json({{"err", "invalid invoke key or origin"}}));
    // Reports enter the map through test_report alone, so either name here would mean that the
    // host had carried such a call out.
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
    // These are the two texts that test_emit sends, unchanged but for the byte 0xff, which arrives
    // as the three bytes of U+FFFD.
    EXPECT_EQ(reports["texts"],
              Json::array({"q\"b\\s\n\t\x01\x1f\xc3\xa9\xe2\x80\xa8", "bad \xef\xbf\xbd utf8"}));
    EXPECT_EQ(reports["event"]["n"], 42);
    EXPECT_EQ(reports["event"]["text"], "h\xc3\xa9llo\xe2\x80\xa8");
    EXPECT_EQ(reports["frame"]["bridged"], false);
    EXPECT_EQ(reports["frame"]["reply"], Json({{"err", "invalid invoke key or origin"}}));
    EXPECT_EQ(reports["foreign_frame"], "about:blank");
    EXPECT_EQ(reports["reload"], "refused");
    // The page reported success for the new title; this confirms it through the X server.
    EXPECT_TRUE(find_window("Bridge Check", 10s).has_value());

    // A file dragged from another window and dropped on ours.
    fs::path dropped = dir / "dropped file.txt";
    test::write_file(dropped, "x");
    std::vector<std::string> source_env = env;
    // Removes VASHEL_WINDOW_TEST_HOST, the entry added last. main looks at it first, so with both
    // variables set the new process would be a second host.
    source_env.pop_back();
    source_env.push_back("VASHEL_DRAG_SOURCE=" + dropped.string());
    Child source({fs::read_symlink("/proc/self/exe").string()}, source_env);
    auto source_window = find_window("Drag Source", 30s);
    ASSERT_TRUE(source_window.has_value());
    std::this_thread::sleep_for(500ms);
    const std::string xdotool = "/usr/bin/xdotool";
    // The middle of the source window, which is 200 by 200 pixels and placed at 100,100.
    test::run_process({xdotool, "mousemove", "200", "200", "mousedown", "1"}, "", 5s);
    // Twenty steps of 30 by 20 pixels lead from 200,200 to 800,600. A drag starts only after some
    // movement with the button held, so one jump would not do.
    for (int step = 1; step <= 20; ++step) {
        std::string x = std::to_string(200 + step * 30), y = std::to_string(200 + step * 20);
        test::run_process({xdotool, "mousemove", x, y}, "", 5s);
        std::this_thread::sleep_for(50ms);
    }
    // Let the last position reach the window before the drop.
    std::this_thread::sleep_for(1s);
    // One pixel off and back again gives the target fresh motion events, and the pointer ends
    // exactly on the 800,600 that is checked below.
    test::run_process({xdotool, "mousemove", "801", "601"}, "", 5s);
    std::this_thread::sleep_for(1s);
    test::run_process({xdotool, "mousemove", "800", "600"}, "", 5s);
    std::this_thread::sleep_for(1s);
    test::run_process({xdotool, "mouseup", "1"}, "", 5s);
    // The drag_enter report comes in on the way and is stored by the same loop.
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
    // The X clipboard is served by the program that owns it, so this reads from the host while it
    // is still running and proves that the text left the process.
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
    ASSERT_EQ(slow.start({"--trickle", "16384"}, error), test::FtpTestServer::Start::Ok) << error;
    // 4194304 bytes at 16384 a second take 256 seconds, so the download is still going while the
    // checks below are made.
    test::write_file(slow.root() / "slow.bin", std::string(4 * 1024 * 1024, 'x'));
    test::TempDir dir;
    fs::create_directories(dir / "downloads");
    std::vector<std::string> env = isolated_env(dir);
    env.push_back("VASHEL_WINDOW_TEST_HOST=1");
    // A plain shell keeps the terminal independent of the one the tester uses.
    env.push_back("SHELL=/bin/sh");
    const std::string word = "vashelecho";
    // Travels as one JSON text in an environment variable, which the page fetches with
    // test_config.
    Json setup = {{"host", slow.host()},
                  {"port", slow.port()},
                  {"user", slow.user()},
                  {"password", slow.password()},
                  {"remotePath", "/slow.bin"},
                  {"localDir", (dir / "downloads").string()},
                  {"word", word}};
    env.push_back("VASHEL_WINDOW_TEST_MODE=stall");
    env.push_back("VASHEL_WINDOW_TEST_CONFIG=" + dump_compact(setup));
    Child host({fs::read_symlink("/proc/self/exe").string()}, env);
    ASSERT_TRUE(host.started());
    std::map<std::string, Json> reports;
    // Answers at once for a report that has already come, and gives up on a failure report, the
    // end of output, or a silence of `timeout` between two lines. Other reports met on the way are
    // kept for later.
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
    // Typed keys go to the window with the focus, so the call waits until this one is active.
    xdotool({"windowactivate", "--sync", *window});
    // Ten letters, 100 ms apart, so the typing lasts about a second while the download runs.
    xdotool({"type", "--delay", "100", word});
    ASSERT_TRUE(await_report("stall_result", 60s)) << reports["failure"];
    const Json& result = reports["stall_result"];
    EXPECT_EQ(result["echoed"], true) << "typed keys never came back from the terminal";
    EXPECT_EQ(result["configOk"], true);
    EXPECT_LT(result["configMs"].get<double>(), 1000.0);
    // Without this the two results above would prove little, since a finished download holds
    // nothing up.
    EXPECT_EQ(result["downloading"], true) << "the download ended before the checks";
    ASSERT_TRUE(await_report("stall_end", 30s)) << reports["failure"];
    EXPECT_LT(reports["stall_end"]["disconnectMs"].get<double>(), 1000.0);
    // The text shows that the download ended by the cancellation and not by completing or timing
    // out.
    EXPECT_EQ(reports["stall_end"]["download"],
              Json({{"err", "FTP download failed: Connection error: operation cancelled"}}));
    EXPECT_TRUE(await_report("done", 30s)) << reports["failure"];
}

// ---- The plugin commands in the window: menus, tray, images, directories, inspector. ----

// A StatusNotifierWatcher on the session bus (the tray host's side), on a thread of its own.
class TestWatcher {
  public:
    // The thread has a main loop of its own because the test thread blocks in synchronous calls
    // and could not answer the bus. The constructor returns once the name is owned or refused, or
    // after 10 seconds, and the test then asks owned().
    TestWatcher() {
        m_thread = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, 10s, [this] { return m_state != State::Starting; });
    }
    ~TestWatcher() {
        // Without a loop the registration failed and the thread has already run to its end, so
        // joining is enough.
        if (m_loop != nullptr) {
            GMainLoop* loop = m_loop;
            // The quit is handed to the watcher's context and so runs inside its loop. Called
            // directly before the loop had begun, it would be lost when the loop starts.
            g_main_context_invoke(
                m_context,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
        }
        if (m_thread.joinable()) m_thread.join();
    }
    bool owned() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state == State::Owned;
    }
    // The first registered item as (bus name, object path).
    std::optional<std::pair<std::string, std::string>> item(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // An item registered before this call satisfies the condition immediately. At the timeout
        // the list is still empty and nothing is returned.
        m_cv.wait_for(lock, timeout, [this] { return !m_items.empty(); });
        if (m_items.empty()) return std::nullopt;
        return m_items.front();
    }

  private:
    // Starting lasts until the bus has answered the request for the name or the set-up has failed.
    enum class State { Starting, Owned, Failed };

    void set_state(State state) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = state;
        m_cv.notify_all();
    }

    // GLib checks incoming calls against this description, so the handlers below need to deal only
    // with the methods and properties named in it.
    static constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

    // Runs on the watcher's thread. RegisterStatusNotifierItem records an item and wakes item();
    // the other method is acknowledged without any effect.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TestWatcher*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            // The format "&s" lends a pointer into the parameters, so it is not freed here and is
            // copied into strings before the call is answered.
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // The argument is either an object path or a bus name. "/a/b" sent by ":1.7" is stored
            // as (":1.7", "/a/b"), while "org.example" becomes ("org.example",
            // "/StatusNotifierItem").
            std::string name = sender, path = service;
            if (!path.starts_with("/")) {
                name = path;
                path = "/StatusNotifierItem";
            }
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_items.emplace_back(name, path);
            self->m_cv.notify_all();
        }
        // A null value answers with an empty result, which suits both methods since neither
        // declares an output.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<TestWatcher*>(data);
        std::string_view property(name);
        // An item may fall back to another kind of tray icon when no host is present, so the
        // watcher claims that there is one.
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // What is left is the list of items, each written as bus name and path joined into one
        // text. The lock is needed because the test thread reads the same list.
        for (const auto& [bus, path] : self->m_items)
            g_variant_builder_add(&builder, "s", (bus + path).c_str());
        return g_variant_builder_end(&builder);
    }

    void run() {
        m_context = g_main_context_new();
        // Bus callbacks are delivered to the context that is the thread's default when they are
        // registered. Without this line they would go to the global one, which nobody runs in this
        // process.
        g_main_context_push_thread_default(m_context);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
        if (bus == nullptr || info == nullptr ||
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr) == 0) {
            set_state(State::Failed);
        } else {
            g_bus_own_name_on_connection(
                bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer d) {
                    static_cast<TestWatcher*>(d)->set_state(State::Owned);
                },
                [](GDBusConnection*, const gchar*, gpointer d) {
                    static_cast<TestWatcher*>(d)->set_state(State::Failed);
                },
                this, nullptr);
            // The name callbacks run only inside the loop, so m_loop is set before the state can
            // become Owned. The mutex in set_state then makes the pointer visible to the test
            // thread, whose destructor uses it.
            m_loop = g_main_loop_new(m_context, FALSE);
            g_main_loop_run(m_loop);
            g_main_loop_unref(m_loop);
        }
        if (info != nullptr) g_dbus_node_info_unref(info);
        if (bus != nullptr) g_object_unref(bus);
        // Undone on the thread that pushed it, after the loop has ended and the bus objects are
        // released.
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    State m_state = State::Starting;
    // Guarded by m_mutex, like m_state: the watcher's thread writes and the test thread reads.
    std::vector<std::pair<std::string, std::string>> m_items;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
};

// The StatusNotifierItem properties of a registered item, as text.
std::map<std::string, std::string> item_properties(
    const std::pair<std::string, std::string>& item) {
    std::map<std::string, std::string> out;
    // Each call asks the bus anew, so a caller that polls sees the current values.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a{sv})", &iter);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The loop call frees the key and value of the previous round itself, so leaving the body
        // early would leak them.
        while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) {
            // Both types are read by the same call. Properties of other types are left out, and a
            // lookup with [] then gives an empty text, as it does when the whole query failed.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
                out[key] = g_variant_get_string(value, nullptr);
            }
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return out;
}

// Width and height of the PNG a tray item shows (its icon theme path and icon name).
std::optional<std::pair<int, int>> tray_icon_size(const std::map<std::string, std::string>& p) {
    auto dir = p.find("IconThemePath"), name = p.find("IconName");
    if (dir == p.end() || name == p.end()) return std::nullopt;
    // A theme path "/t" and an icon name "a" give the file "/t/a.png".
    fs::path file = fs::path(dir->second) / (name->second + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    // The icon may not be written yet, so an unreadable file counts as no size and the callers ask
    // again.
    if (pixbuf == nullptr) return std::nullopt;
    std::pair<int, int> size{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    g_object_unref(pixbuf);
    return size;
}

// A file that cannot be opened reads as an empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pattern has no anchors here, unlike in find_window, so it also matches a title that merely
// contains it.
bool visible_window_named(const std::string& pattern) {
    auto r = test::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", pattern},
                               "", 5s);
    return r.exit_code == 0 && !trimmed(r.out).empty();
}

const std::string kHostClass = "Window-test-host";

TEST_F(WindowSession, PluginCommandsBuildNativeMenusTrayIconsImagesAndTheInspector) {
    // Comes before the host so that a tray icon finds a watcher when it is created, and outlives
    // the host because it is destroyed after it.
    TestWatcher watcher;
    ASSERT_TRUE(watcher.owned()) << "no StatusNotifierWatcher on the session bus";
    test::TempDir dir;
    std::vector<std::string> env = isolated_env(dir);
    fs::path home = dir / "home";
    fs::create_directories(dir / "run");
    // Only the music and desktop directories are defined. The checks below expect these two places
    // and an error for the document, download, video and template ones.
    test::write_file(dir / "config/user-dirs.dirs",
                     "XDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
    fs::path png = dir / "icon.png";
    {
        // 7 by 6 pixels is all that is checked of this image, so its contents are left as
        // allocated.
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 7, 6);
        ASSERT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr));
        g_object_unref(pixbuf);
    }
    test::write_file(dir / "not-an-image.png", "plain text");
    Json config = {{"png", png.string()},
                   {"notImage", (dir / "not-an-image.png").string()},
                   {"trayDir", (dir / "tray icons").string()}};
    env.push_back("VASHEL_WINDOW_TEST_HOST=1");
    env.push_back("VASHEL_WINDOW_TEST_MODE=plugins");
    env.push_back("VASHEL_WINDOW_TEST_CONFIG=" + dump_compact(config));
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    // Kept apart from the reports so that the lines logged by the menu listener can be compared
    // later.
    fs::path stderr_file = dir / "stderr.txt";
    Child host({fs::read_symlink("/proc/self/exe").string()}, env, stderr_file.string());
    ASSERT_TRUE(host.started());

    std::map<std::string, Json> reports;
    std::vector<Json> events, handled;
    // Reads reports until `name` arrives; events and handler calls are collected on the way.
    auto until = [&](const std::string& name) -> bool {
        // A report that is already stored ends the wait at once. For names that come more than
        // once, such as popped, handler and event, the old entry must be erased first.
        while (reports.count(name) == 0) {
            if (reports.count("failure") != 0) return false;
            auto line = host.line(60s);
            if (!line) return false;
            auto parsed = parse_json(*line);
            if (!parsed.has_value() || !parsed.value().is_object()) continue;
            std::string key = parsed.value().value("name", "");
            Json value = parsed.value().value("value", Json());
            // The map keeps just the latest value of a name, so the two kinds that repeat are also
            // gathered in order.
            if (key == "event") events.push_back(value);
            if (key == "handler") handled.push_back(value);
            reports[key] = value;
        }
        return true;
    };
    // Added to the assertion messages; empty when the wait ended by silence and not by a failure
    // of the page.
    auto failure = [&] { return reports.count("failure") ? dump_compact(reports["failure"]) : ""; };

    // Images.
    ASSERT_TRUE(until("image_close")) << failure();
    // Field by field: the order of keys in a message from the page is not fixed.
    auto size_of = [](const Json& s) {
        return std::make_pair(s.value("width", 0), s.value("height", 0));
    };
    EXPECT_EQ(size_of(reports["image_size"]), std::make_pair(3, 2));
    // 24 values: 3 by 2 pixels with four bytes each, in the order red, green, blue, alpha.
    EXPECT_EQ(reports["image_rgba"], Json::array({255, 0, 0, 255, 0, 255, 0, 128, 0,   0, 255, 0,
                                                  1,   2, 3, 4,   9, 9,   9, 9,   250, 7, 7,   7}));
    EXPECT_EQ(size_of(reports["png_size"]), std::make_pair(5, 4));
    EXPECT_EQ(reports["png_rgba_head"], Json::array({255, 0, 0, 255}));
    EXPECT_EQ(size_of(reports["path_size"]), std::make_pair(7, 6));
    Json& errors = reports["image_errors"];
    // One pixel takes 1 * 1 * 4 bytes, so three bytes are refused before an image exists.
    EXPECT_EQ(errors["mismatch"]["err"], "an image of 1x1 pixels needs 4 bytes of RGBA, got 3");
    EXPECT_EQ(errors["wrong_type"]["err"],
              "invalid args `rgba` for command `new`: invalid type: string \"red\", expected a "
              "sequence of u8");
    for (const char* key : {"not_image", "truncated", "not_image_file"}) {
        EXPECT_TRUE(errors[key].contains("err")) << key << ": " << errors[key];
    }
    EXPECT_TRUE(
        errors["not_image"]["err"].get<std::string>().starts_with("failed to decode the image: "))
        << errors["not_image"];
    EXPECT_TRUE(errors["not_image_file"]["err"].get<std::string>().find("not-an-image.png") !=
                std::string::npos)
        << errors["not_image_file"];
    Json& closed = reports["image_close"];
    EXPECT_EQ(closed["close"], Json({{"ok", nullptr}}));
    // Once closed, the id is unknown both to the image commands and to the general table of
    // resources, each with its own message.
    EXPECT_TRUE(closed["after"]["err"].get<std::string>().starts_with("no image with resource id"))
        << closed["after"];
    EXPECT_TRUE(closed["again"]["err"].get<std::string>().starts_with("no resource with id"))
        << closed["again"];

    // Directories.
    ASSERT_TRUE(until("directories")) << failure();
    Json& dirs = reports["directories"];
    auto ok = [&](int n) { return dirs[std::to_string(n)].value("ok", Json()); };
    const std::string app = "com.vashel.app";
    // Maps the number the page passes to the place it must resolve to, given isolated_env, the
    // user-dirs file and the run directory above. Entry 12 is TMPDIR, 22 is XDG_RUNTIME_DIR and 11
    // the directory of this binary.
    std::map<int, fs::path> expected = {
        {1, home / "Tunes"},
        {2, home / ".cache"},
        {3, dir / "config"},
        {4, home / ".local/share"},
        {5, home / ".local/share"},
        {12, dir.path()},
        {13, dir / "config" / app},
        {14, home / ".local/share" / app},
        {15, home / ".local/share" / app},
        {16, home / ".cache" / app},
        {17, home / ".local/share" / app / "logs"},
        {18, home / "Desk"},
        {19, home / ".local/bin"},
        {20, home / ".local/share/fonts"},
        {21, home},
        {22, dir / "run"},
        {11, fs::read_symlink("/proc/self/exe").parent_path()},
    };
    for (const auto& [n, path] : expected)
        EXPECT_EQ(ok(n), path.string()) << "directory " << n << ": " << dirs[std::to_string(n)];
    for (auto [n, name] : {std::pair{6, "Document"}, std::pair{7, "Download"},
                           std::pair{10, "Video"}, std::pair{23, "Template"}}) {
        EXPECT_EQ(dirs[std::to_string(n)]["err"],
                  fmt::format("the system defines no {} directory", name));
    }
    // 0 and 24 lie directly outside the numbers 1 to 23 used above, so both ends of the range are
    // tested.
    EXPECT_EQ(dirs["0"]["err"], "unknown base directory 0");
    EXPECT_EQ(dirs["24"]["err"], "unknown base directory 24");
    EXPECT_EQ(dirs["joined"]["ok"], (home / ".local/share" / app / "notes/a.md").string());
    EXPECT_EQ(dirs["absolute"]["err"], "the path /etc is not relative");
    EXPECT_EQ(dirs["wrong_type"]["err"],
              "invalid args `directory` for command `resolve_directory`: invalid type: string "
              "\"Home\", expected u32");

    // Menus: the model.
    ASSERT_TRUE(until("menu_trips")) << failure();
    Json items = reports["menu_items"];
    ASSERT_EQ(items.size(), 7u) << items;
    EXPECT_EQ(items[0][1], "MenuItem");
    EXPECT_EQ(items[0][2], "new_tab");
    EXPECT_EQ(items[4][1], "Check");
    EXPECT_EQ(items[5][1], "Predefined");
    // An entry is a list of resource id, kind and item id. The resource id is given out at run
    // time, so it is compared with itself and only the other two are fixed.
    EXPECT_EQ(items[6], Json::array({items[6][0], "Submenu", "more"}));
    EXPECT_EQ(reports["menu_get"]["nested"][2], "off");
    EXPECT_EQ(reports["menu_get"]["missing"], nullptr);
    Json& trips = reports["menu_trips"];
    EXPECT_EQ(trips["checked0"], false);
    EXPECT_EQ(trips["checked1"], true);
    EXPECT_EQ(trips["enabled0"], false);
    EXPECT_EQ(trips["enabled1"], true);
    EXPECT_EQ(trips["text"], "Files…");
    EXPECT_EQ(trips["wrong_type"]["err"],
              "invalid args `checked` for command `set_checked`: invalid type: string \"yes\", "
              "expected a boolean");
    // The message names the item's real kind after an id that varies, so just its end is compared.
    EXPECT_TRUE(
        trips["wrong_kind"]["err"].get<std::string>().ends_with("is a Check, not a MenuItem"))
        << trips["wrong_kind"];
    EXPECT_EQ(trips["no_check"]["err"], "a MenuItem has no checked state");
    EXPECT_TRUE(trips["unknown_kind"]["err"].get<std::string>().starts_with(
        "invalid args `kind` for command `text`: unknown variant `Button`"))
        << trips["unknown_kind"];
    EXPECT_EQ(trips["bad_accel"]["err"], "invalid accelerator \"Ctrl+Nope\": unknown key \"Nope\"");
    EXPECT_TRUE(trips["cycle"].contains("err")) << trips["cycle"];
    // Two menus are made the macOS ones in turn; here both calls succeed with null.
    EXPECT_EQ(trips["nsapp"], Json::array({Json({{"ok", nullptr}}), Json({{"ok", nullptr}})}));
    EXPECT_EQ(trips["inserted"].size(), 2u);
    EXPECT_EQ(trips["inserted"][0][2], "scratch");
    EXPECT_EQ(trips["removed_at"][2], "scratch");
    EXPECT_TRUE(trips["past_end"].contains("err")) << trips["past_end"];
    EXPECT_EQ(trips["icon"][0], Json({{"ok", nullptr}}));
    EXPECT_EQ(trips["icon"][1], Json({{"ok", nullptr}}));
    EXPECT_EQ(trips["icon"][2]["err"],
              "invalid args `icon` for command `set_icon`: invalid type: string \"picture\", "
              "expected u32");

    // Menus: real popups, worked with the keyboard. Item n is reached with n+1 Down presses.
    struct Pick {
        const char* id;
        int downs;
        // For the last two entries no event is expected, so the test settles for the handler call.
        const char* event;  // emitted by the menu listener, or nullptr
    };
    const Pick picks[] = {{"new_tab", 1, "menu-new-tab"},
                          {"new_connection", 2, "menu-new-connection"},
                          {"custom_quit", 3, "app-quit-requested"},
                          {"files", 4, nullptr},
                          {"wrap", 5, nullptr}};
    for (const Pick& pick : picks) {
        ASSERT_TRUE(until("popped")) << failure();
        EXPECT_EQ(reports["popped"], pick.id);
        // Erased so that the next round waits for a new report and does not see this one.
        reports.erase("popped");
        // Keys pressed before the menu is up would go to the page, so the popup must be visible
        // first.
        ASSERT_TRUE(eventually([] { return program_menus(kHostClass) == 1; }, 10s))
            << "no popup menu for " << pick.id;
        for (int i = 0; i < pick.downs; ++i)
            xdotool({"key", "Down"});
        xdotool({"key", "Return"});
        // Handler calls are added only while reports are read, and none is read between the key
        // presses and this line. The current size therefore still excludes the call caused by this
        // pick.
        size_t want_handled = handled.size() + 1;
        while (handled.size() < want_handled) {
            reports.erase("handler");
            ASSERT_TRUE(until("handler")) << "no handler call for " << pick.id << failure();
        }
        EXPECT_EQ(handled.back(), pick.id);
        if (pick.event != nullptr) {
            // The event may have been gathered already while the handler call was awaited, so the
            // list is searched before any further reading.
            while (std::find(events.begin(), events.end(), Json(pick.event)) == events.end()) {
                reports.erase("event");
                ASSERT_TRUE(until("event")) << "no event " << pick.event;
            }
        }
        // The menu must be gone before the page is released, or the count for the next popup could
        // include this one.
        EXPECT_TRUE(eventually([] { return program_menus(kHostClass) == 0; }, 5s));
        host.send(pick.id);
    }
    ASSERT_TRUE(until("wrap_after_click")) << failure();
    EXPECT_EQ(reports["wrap_after_click"], true);
    // Sets the place for the next popup, which opens at the pointer.
    xdotool({"mousemove", "400", "300"});
    ASSERT_TRUE(until("popped_at_pointer")) << failure();
    ASSERT_TRUE(eventually([] { return program_menus(kHostClass) == 1; }, 10s));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(eventually([] { return program_menus(kHostClass) == 0; }, 5s));
    // Taken before the page goes on, and compared after the next report to show that Escape chose
    // nothing.
    size_t handled_before_dismiss = handled.size();
    host.send("dismissed");
    // Three of the five picks name an event; more would mean that one of the others had emitted
    // too.
    EXPECT_EQ(events.size(), 3u) << Json(events);
    std::string errors_text = read_text(stderr_file);
    for (const char* line :
         {"[vashel] New Tab clicked via menu — forwarding to frontend\n",
          "[vashel] New Connection clicked via menu — forwarding to frontend\n",
          "[vashel] Cmd+Q intercepted via custom menu — forwarding to frontend\n"}) {
        EXPECT_NE(errors_text.find(line), std::string::npos) << line << " in:\n" << errors_text;
    }
    EXPECT_EQ(errors_text.find("files"), std::string::npos) << errors_text;

    // The window menu's accelerator fires from the keyboard; once cleared it does not.
    ASSERT_TRUE(until("menubar")) << failure();
    EXPECT_EQ(handled.size(), handled_before_dismiss) << "a dismissed menu activated an item";
    EXPECT_EQ(reports["menubar"], nullptr);
    size_t before = handled.size();
    // A key press is lost while the window has no focus, so it is repeated up to 10 times with 2
    // seconds of reading after each.
    for (int attempt = 0; attempt < 10 && handled.size() == before; ++attempt) {
        xdotool({"key", "ctrl+shift+F7"});
        reports.erase("handler");
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (handled.size() == before && std::chrono::steady_clock::now() < deadline) {
            // Reads lines directly because a lost key press produces no report at all, and until()
            // would then wait for a minute and fail the test.
            auto line = host.line(500ms);
            if (!line) continue;
            auto parsed = parse_json(*line);
            if (parsed.has_value() && parsed.value().value("name", "") == "handler")
                handled.push_back(parsed.value()["value"]);
        }
    }
    ASSERT_GT(handled.size(), before) << "the accelerator did not fire";
    EXPECT_EQ(handled.back(), "accel_item");
    host.send("accelerator");
    ASSERT_TRUE(until("accelerator_cleared")) << failure();
    // No report can prove that a press had no effect. The calls are counted again once the page
    // has reached its next report, and until() would have gathered any handler call on the way.
    before = handled.size();
    xdotool({"key", "ctrl+shift+F7"});
    host.send("accelerator_cleared");
    ASSERT_TRUE(until("default_menu")) << failure();
    EXPECT_EQ(handled.size(), before) << "a cleared accelerator fired";
    // Replacing the window menu answers the one it replaced.
    EXPECT_TRUE(reports["default_menu"]["replaced"].is_array() &&
                reports["default_menu"]["replaced"].size() == 2)
        << reports["default_menu"];
    EXPECT_EQ(reports["default_menu"]["titles"],
              Json::array({"&File", "&Edit", "&View", "&Window", "&Help"}));

    // The tray icon on the bus.
    ASSERT_TRUE(until("tray")) << failure();
    EXPECT_EQ(reports["tray"]["id"], "test-tray");
    // Looking the tray icon up by its name must lead to the same resource id that its creation
    // returned.
    EXPECT_EQ(reports["tray"]["byId"], reports["tray"]["rid"]);
    auto item = watcher.item(20s);
    ASSERT_TRUE(item.has_value()) << "the tray icon did not register";
    std::map<std::string, std::string> props;
    EXPECT_TRUE(eventually(
        [&] {
            // Asked repeatedly, since the item can be registered before its state and its icon
            // file are ready.
            props = item_properties(*item);
            return props["Status"] == "Active" && tray_icon_size(props).has_value();
        },
        10s))
        << props["Status"];
    EXPECT_EQ(tray_icon_size(props), std::make_pair(16, 16));
    EXPECT_EQ(props["IconAccessibleDesc"], "first tip");
    EXPECT_EQ(props["Title"], "Vashel Tray");
    // The page changes the icon only after this line, so the first state could be checked in
    // peace.
    host.send("tray_created");
    ASSERT_TRUE(until("tray_changed")) << failure();
    EXPECT_TRUE(eventually(
        [&] {
            props = item_properties(*item);
            return props["IconAccessibleDesc"] == "second tip";
        },
        10s));
    // The directory name contains a space and comes from the configuration, which shows that a
    // chosen directory is used unchanged.
    EXPECT_EQ(props["IconThemePath"], (dir / "tray icons").string());
    EXPECT_EQ(tray_icon_size(props), std::make_pair(8, 8));
    host.send("tray_changed");
    // Without an image the icon is the window's own.
    ASSERT_TRUE(until("tray_default_icon")) << failure();
    EXPECT_TRUE(eventually(
        [&] {
            props = item_properties(*item);
            auto size = tray_icon_size(props);
            // The image before it was 8 pixels wide, so a wider one shows that the icon has really
            // changed.
            return size && size->first > 8;
        },
        10s))
        << props["IconName"];
    host.send("tray_default_icon");
    ASSERT_TRUE(until("tray_hidden")) << failure();
    // Passive is the status with which a StatusNotifierItem asks not to be shown.
    EXPECT_TRUE(eventually([&] { return item_properties(*item)["Status"] == "Passive"; }, 10s));
    host.send("tray_hidden");
    ASSERT_TRUE(until("tray_rest")) << failure();
    Json& rest = reports["tray_rest"];
    for (const char* key : {"menu", "title", "left", "template", "templateIcon"})
        EXPECT_EQ(rest[key], Json({{"ok", nullptr}})) << key << ": " << rest[key];
    EXPECT_EQ(rest["wrong_type"]["err"],
              "invalid args `visible` for command `set_visible`: invalid type: integer `1`, "
              "expected a boolean");
    EXPECT_EQ(rest["removed"], reports["tray"]["rid"]);
    EXPECT_EQ(rest["gone"], nullptr);
    EXPECT_TRUE(
        rest["after"]["err"].get<std::string>().starts_with("no tray icon with resource id"))
        << rest["after"];

    // The inspector opens in a window of its own and closes again.
    ASSERT_TRUE(until("devtools_open")) << failure();
    EXPECT_EQ(reports["devtools_open"], Json({{"ok", nullptr}}));
    // Looks for the window itself, since the page's success report says only that the command was
    // accepted.
    EXPECT_TRUE(eventually([] { return visible_window_named("Web Inspector"); }, 30s));
    host.send("devtools_open");
    ASSERT_TRUE(until("devtools_closed")) << failure();
    EXPECT_TRUE(eventually([] { return !visible_window_named("Web Inspector"); }, 10s));
    host.send("devtools_closed");

    ASSERT_TRUE(until("every_command")) << failure();
    Json& every = reports["every_command"];
    // Fixes the number of commands the page tries, so adding or dropping one has to be reflected
    // here.
    EXPECT_EQ(every.size(), 41u);
    for (const auto& [name, answer] : every.items()) {
        // An error is acceptable, as many of the calls leave out arguments; what must not occur is
        // the answer that a command is not supported.
        EXPECT_FALSE(answer.contains("err") &&
                     answer["err"].get<std::string>().find("not supported") != std::string::npos)
            << name << ": " << answer;
    }
    // The macOS menus answer null; the rest that need arguments name the missing one.
    EXPECT_EQ(every["menu|set_as_help_menu_for_nsapp"], Json({{"ok", nullptr}}));
    EXPECT_EQ(every["menu|set_as_windows_menu_for_nsapp"], Json({{"ok", nullptr}}));
    EXPECT_EQ(every["menu|text"]["err"],
              "invalid args `rid` for command `text`: command text missing required key rid");
    EXPECT_EQ(every["webview|internal_toggle_devtools"]["err"], "no web view labelled other");
    ASSERT_TRUE(until("done")) << failure();
}

}  // namespace
}  // namespace vashel

// GTK calls this when the drop target asks for the data. The path becomes a file URI, with a space
// written as %20, and the list has to end with a null pointer. The selection keeps its own copy,
// so the URI is freed here.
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
    // The position is part of the test: the pointer is pressed at 200,200, the middle of this
    // window.
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    // The host's window covers the same area, and the press must land on this one.
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    // A plain container gets no button events of its own; the event box does, and so it can start
    // the drag.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    // The handler receives the pointer as it is, so the path must stay valid as long as the loop
    // runs. It comes from the environment, which does.
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uri), const_cast<char*>(path));
    gtk_widget_show_all(window);
    // Nothing in here quits the loop, so the process lasts until the test kills it.
    gtk_main();
    std::exit(0);
}

int main(int argc, char** argv) {
    // Writing to a child that has gone then fails with an error that Child::send handles, where
    // the signal would end the whole test run. Spawned processes inherit the setting.
    signal(SIGPIPE, SIG_IGN);
    // Both special parts come before GoogleTest is set up and do not return. The host variable
    // wins when both are set.
    if (std::getenv("VASHEL_WINDOW_TEST_HOST") != nullptr) vashel::run_host();
    if (const char* path = std::getenv("VASHEL_DRAG_SOURCE")) run_drag_source(path);
    ::testing::InitGoogleTest(&argc, argv);
    // Reached only when neither variable is set, which is the ordinary test run.
    return RUN_ALL_TESTS();
}
