// What the user sees, in one X session (run by bench/window_terminal.sh), in interleaved rounds
// with medians:
//   output: `cat` of a text file in one local terminal tab of the real window (at its usual,
//   restored size) against the same in gnome-terminal at the same size in columns and rows; the
//   shell times it from before `cat` until the terminal answers a device-attributes query written
//   after the output, that is until the terminal has taken in every byte; memory: the proportional
//   set size of the window's process tree with one idle terminal (the shell itself not counted)
//   against a bare WebKitGTK window; start-up: exec until the shell's first prompt is drawn in the
//   window (its prompt is a run of cells in a colour that nothing else shows, looked for in
//   screen grabs of the terminal's first lines, at half strength or more as the splash fades)
//   against exec until the bare WebKitGTK window's first frame with content (a grab of its middle
//   with more than 20 colours: its text). Our window starts with a terminal (the start-up view
//   "terminal").
//
// Run: bench/window_terminal.sh build [--mib N] [--rounds N] [--maximized]
//   --mib        size of the file that `cat` writes (default 32)
//   --rounds     interleaved rounds (default 5)
//   --maximized  our window stays maximized; gnome-terminal is then asked for the same rows and
//                columns but gets at most what fits the screen (the figures say both sizes)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "window_terminal_bench: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- Processes ----

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    return pid;
}

bool reaped_within(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reaped_within(pid, 5s)) {
        ::kill(pid, SIGKILL);
        reaped_within(pid, 5s);
    }
}

int run_tool(const std::vector<std::string>& argv, const fs::path& log) {
    pid_t pid = spawn(argv, log);
    auto deadline = Clock::now() + 20s;
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(5ms);
    }
    stop(pid);
    return -1;
}

struct ProcInfo {
    int pid;
    int ppid;
    std::string comm;
};

std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        ProcInfo info{pid, 0, {}};
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                info.comm = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("PPid:", 0) == 0) info.ppid = std::atoi(line.c_str() + 5);
        }
        out.push_back(info);
    }
    return out;
}

// PSS, and the private pages alone: PSS also charges a share of the libraries that other
// programs on the machine map, the private part does not depend on them.
struct Memory {
    long pss_kib = 0;
    long private_kib = 0;
};

Memory memory_of(int pid) {
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    Memory m;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0) m.pss_kib = std::atol(line.c_str() + 4);
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
            m.private_kib += std::atol(line.c_str() + line.find(':') + 1);
    }
    return m;
}

// Memory of `root` and its descendants, without the terminal's shells (and what they run).
Memory tree_memory(int root) {
    auto procs = all_processes();
    std::vector<int> tree = {root};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& p : procs) {
            if (p.ppid == tree[i] && p.comm != "bash") tree.push_back(p.pid);
        }
    }
    Memory total;
    std::string parts;
    for (int pid : tree) {
        Memory m = memory_of(pid);
        total.pss_kib += m.pss_kib;
        total.private_kib += m.private_kib;
        for (const auto& p : procs) {
            if (p.pid == pid)
                parts +=
                    fmt::format(" {} {}/{} MiB", p.comm, m.pss_kib / 1024, m.private_kib / 1024);
        }
    }
    if (std::getenv("VASHEL_BENCH_VERBOSE") != nullptr)
        std::printf("  PSS/private:%s\n", parts.c_str());
    return total;
}

// ---- The X screen ----

bool is_prompt_magenta(unsigned long pixel) {
    long r = static_cast<long>((pixel >> 16) & 0xFF), g = static_cast<long>((pixel >> 8) & 0xFF),
         b = static_cast<long>(pixel & 0xFF);
    return r >= 0x80 && b >= 0x80 && g <= 0x40 && std::labs(r - b) <= 0x20;
}

class Screen {
  public:
    Screen() {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr)
            fail("cannot open the X display (run through window_terminal.sh)");
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        m_root = DefaultRootWindow(m_display);
        m_clients = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
        m_wm_pid = XInternAtom(m_display, "_NET_WM_PID", False);
    }
    ~Screen() { XCloseDisplay(m_display); }

    // The managed top-level window of process `pid`.
    std::optional<Window> window_of(pid_t pid) {
        for (Window w : property_list(m_root, m_clients, XA_WINDOW)) {
            auto pids = property_list(w, m_wm_pid, XA_CARDINAL);
            if (!pids.empty() && static_cast<pid_t>(pids[0]) == pid) return w;
        }
        return std::nullopt;
    }

    // Whether the middle of the window shows content: more than 20 distinct colours.
    bool shows_content(Window w) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, w, &attributes) ||
            attributes.map_state != IsViewable) {
            return false;
        }
        int width = std::min(480, attributes.width), height = std::min(320, attributes.height);
        int x = (attributes.width - width) / 2, y = (attributes.height - height) / 2;
        XImage* image = XGetImage(m_display, w, x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        std::unordered_set<unsigned long> colours;
        for (int j = 0; j < height && colours.size() <= 20; j += 2) {
            for (int i = 0; i < width && colours.size() <= 20; i += 2)
                colours.insert(XGetPixel(image, i, j));
        }
        XDestroyImage(image);
        return colours.size() > 20;
    }

    // Whether the top left of the window shows the prompt's magenta in at least `cells` cells'
    // worth of pixels (a cell is at least 6 x 12 pixels), at half strength or more: the
    // start-up splash fades out over the page.
    bool shows_prompt(Window w, int cells) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, w, &attributes) ||
            attributes.map_state != IsViewable) {
            return false;
        }
        int width = std::min(480, attributes.width), height = std::min(160, attributes.height);
        XImage* image = XGetImage(m_display, w, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        int hits = 0;
        for (int j = 0; j < height; ++j) {
            for (int i = 0; i < width; ++i)
                hits += is_prompt_magenta(XGetPixel(image, i, j)) ? 1 : 0;
        }
        XDestroyImage(image);
        return hits >= cells * 6 * 12;
    }

    int width_of(Window w) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(m_display, w, &attributes) ? attributes.width : 0;
    }

  private:
    std::vector<unsigned long> property_list(Window w, Atom property, Atom type) {
        Atom actual;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(m_display, w, property, 0, 4096, False, type, &actual, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                auto* values = reinterpret_cast<unsigned long*>(data);
                out.assign(values, values + count);
            }
            XFree(data);
        }
        return out;
    }

    Display* m_display = nullptr;
    Window m_root = 0;
    Atom m_clients = 0;
    Atom m_wm_pid = 0;
};

bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// ---- The shell's part ----

// The prompt: eight cells with a background colour (magenta) that nothing else shows.
constexpr int kPromptCells = 8;

// The start-up file runs a job when one is waiting: once asked, it notes the terminal's size,
// waits for the go, times `cat` until the terminal's answer to a device-attributes query, and
// leaves. Without a job the shell shows its prompt.
void write_bashrc(const fs::path& home) {
    std::ofstream rc(home / ".bashrc");
    rc << "PS1='\\[\\e[48;2;255;0;255m\\]        \\[\\e[0m\\] $ '\n"
          "if [ -f \"$HOME/bench-job\" ]; then\n"
          "  tag=\"$(cat \"$HOME/bench-job\")\"; file=\"$HOME/bench.txt\"\n"
          "  rm -f \"$HOME/bench-job\"\n"
          "  for i in $(seq 600); do [ -e \"$HOME/$tag.ask\" ] && break; sleep 0.05; done\n"
          "  stty size >\"$HOME/$tag.sz\" && mv \"$HOME/$tag.sz\" \"$HOME/$tag.size\"\n"
          "  for i in $(seq 600); do [ -e \"$HOME/$tag.go\" ] && break; sleep 0.05; done\n"
          "  stty -icanon -echo\n"
          "  s=$(date +%s%N)\n"
          "  cat -- \"$file\"\n"
          "  printf '\\033[c'\n"
          "  IFS= read -r -s -d c -t 300 reply\n"
          "  e=$(date +%s%N)\n"
          "  stty sane\n"
          "  echo $(( (e - s) / 1000 )) >\"$HOME/$tag.tmp\" && mv \"$HOME/$tag.tmp\" "
          "\"$HOME/$tag.us\"\n"
          "  exit\n"
          "fi\n";
}

// Our window starts with a local terminal.
void write_config(const fs::path& home) {
    fs::create_directories(home / ".config" / "vashel");
    std::ofstream config(home / ".config" / "vashel" / "config.yaml");
    config << "version: 2\ngeneralSettings:\n  startupView: terminal\n";
}

void write_text_file(const fs::path& path, long mib) {
    std::string line =
        "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 \xE2\x82\xAC 12345 "
        "\xF0\x9F\x98\x80 ls -la /var/log\n";
    std::string block;
    while (block.size() < (1u << 20))
        block += line;
    block.resize(1u << 20);
    block.back() = '\n';
    std::ofstream out(path, std::ios::binary);
    for (long i = 0; i < mib; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Paths {
    fs::path home;
    fs::path log;
    std::string vashel;
    std::string bare;
    bool maximized = false;
};

// Exec until the window's first frame with content; nullopt when it never comes.
std::optional<double> first_paint(Screen& screen, pid_t pid, Clock::time_point started,
                                  Window* window) {
    bool painted = wait_until(30s, [&] {
        auto w = screen.window_of(pid);
        if (!w || !screen.shows_content(*w)) return false;
        *window = *w;
        return true;
    });
    if (!painted) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Exec until the shell's first prompt is drawn; nullopt when it never comes.
std::optional<double> first_prompt(Screen& screen, pid_t pid, Clock::time_point started) {
    bool drawn = wait_until(30s, [&] {
        auto w = screen.window_of(pid);
        return w && screen.shows_prompt(*w, kPromptCells);
    });
    if (!drawn) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - started).count();
}

struct PromptRound {
    double prompt_s = 0;
    Memory one;  // with the first terminal idle
    Memory two;  // and a second one opened beside it
};

// A start without a job: exec until the prompt; then what a second idle terminal costs.
PromptRound ours_prompt_round(Screen& screen, const Paths& p) {
    fs::remove(p.home / "bench-job");
    PromptRound r;
    auto started = Clock::now();
    pid_t pid = spawn({p.vashel}, p.log);
    auto prompt = first_prompt(screen, pid, started);
    if (!prompt) fail("the window did not show the shell's prompt");
    r.prompt_s = *prompt;
    std::this_thread::sleep_for(3s);
    r.one = tree_memory(pid);
    if (auto window = screen.window_of(pid))
        run_tool({"xdotool", "windowactivate", "--sync", std::to_string(*window)}, p.log);
    run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+t"}, p.log);
    std::this_thread::sleep_for(3s);
    r.two = tree_memory(pid);
    stop(pid);
    return r;
}

struct OursRound {
    Memory idle;
    Memory after;  // after the cat: the scrollback full
    double cat_s = 0;
    std::string size;
};

OursRound ours_round(Screen& screen, const Paths& p, int round) {
    const std::string tag = fmt::format("ours-{}", round);
    { std::ofstream(p.home / "bench-job") << tag; }
    OursRound r;
    pid_t pid = spawn({p.vashel}, p.log);
    Window window = 0;
    if (!first_paint(screen, pid, Clock::now(), &window)) fail("the window did not paint");
    std::this_thread::sleep_for(1s);
    run_tool({"xdotool", "windowactivate", "--sync", std::to_string(window)}, p.log);
    // Restore (the title bar's second button from the right) to the window's usual size, at
    // which gnome-terminal's cells fit the screen too, so both show the same rows and columns.
    int width = p.maximized ? 0 : screen.width_of(window);
    if (width > 0)
        run_tool({"xdotool", "mousemove", "--window", std::to_string(window),
                  std::to_string(width - 66), "15", "click", "1"},
                 p.log);
    std::this_thread::sleep_for(1s);
    { std::ofstream(p.home / (tag + ".ask")) << "size"; }
    if (!wait_until(30s, [&] { return fs::exists(p.home / (tag + ".size")); }))
        fail("the window's terminal did not start its shell");
    std::this_thread::sleep_for(3s);
    r.idle = tree_memory(pid);
    r.size = read_text(p.home / (tag + ".size"));
    { std::ofstream(p.home / (tag + ".go")) << "go"; }
    if (!wait_until(600s, [&] { return fs::exists(p.home / (tag + ".us")); }))
        fail("the window's cat did not finish");
    r.cat_s = std::atof(read_text(p.home / (tag + ".us")).c_str()) / 1e6;
    std::this_thread::sleep_for(1s);
    r.after = tree_memory(pid);
    stop(pid);
    return r;
}

struct BareRound {
    double paint_s = 0;
    Memory memory;
};

BareRound bare_round(Screen& screen, const Paths& p) {
    BareRound r;
    auto started = Clock::now();
    pid_t pid = spawn({p.bare}, p.log);
    Window window = 0;
    auto paint = first_paint(screen, pid, started, &window);
    if (!paint) fail("the bare web view did not paint");
    r.paint_s = *paint;
    std::this_thread::sleep_for(5s);  // as long as ours waits before its measure
    r.memory = tree_memory(pid);
    stop(pid);
    return r;
}

// gnome-terminal at our terminal's size; nullopt when it did not run.
std::optional<double> gnome_round(const Paths& p, int round, const std::string& size) {
    const std::string tag = fmt::format("gnome-{}", round);
    { std::ofstream(p.home / "bench-job") << tag; }
    int rows = 0, cols = 0;
    if (std::sscanf(size.c_str(), "%d %d", &rows, &cols) != 2) return std::nullopt;
    pid_t pid = spawn({"gnome-terminal", "--wait", fmt::format("--geometry={}x{}", cols, rows),
                       "--", "bash", "-i"},
                      p.log);
    { std::ofstream(p.home / (tag + ".ask")) << "size"; }
    if (!wait_until(30s, [&] { return fs::exists(p.home / (tag + ".size")); })) {
        stop(pid);
        return std::nullopt;
    }
    std::string got = read_text(p.home / (tag + ".size"));
    while (!got.empty() && got.back() == '\n')
        got.pop_back();
    if (got != size)
        std::printf("  note: gnome-terminal is %s rows x cols, ours %s\n", got.c_str(),
                    size.c_str());
    std::this_thread::sleep_for(3s);
    { std::ofstream(p.home / (tag + ".go")) << "go"; }
    if (!wait_until(600s, [&] { return fs::exists(p.home / (tag + ".us")); })) {
        stop(pid);
        return std::nullopt;
    }
    double seconds = std::atof(read_text(p.home / (tag + ".us")).c_str()) / 1e6;
    if (!reaped_within(pid, 10s)) stop(pid);
    return seconds;
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

int run(int argc, char** argv) {
    long mib = 32;
    int rounds = 5;
    Paths p;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--maximized") {
            p.maximized = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const char* value = argv[++i];
        if (flag == "--mib") mib = std::atol(value);
        if (flag == "--rounds") rounds = std::max(1, std::atoi(value));
        if (flag == "--vashel") p.vashel = value;
        if (flag == "--bare") p.bare = value;
    }
    if (p.vashel.empty() || p.bare.empty()) fail("--vashel and --bare are needed");
    const char* home = std::getenv("HOME");
    if (home == nullptr) fail("no HOME");
    p.home = home;
    p.log = p.home / "bench.log";
    write_bashrc(p.home);
    write_config(p.home);
    write_text_file(p.home / "bench.txt", mib);

    Screen screen;
    std::vector<double> ours_prompt, bare_paint, ours_cat, gnome_cat, cat_ratios;
    std::vector<double> ours_pss, ours_pss_after, ours_pss_second, bare_pss, ours_private,
        bare_private;
    std::string size;
    auto trim = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    };
    for (int round = 0; round < rounds; ++round) {
        BareRound bare = bare_round(screen, p);
        PromptRound prompt = ours_prompt_round(screen, p);
        OursRound ours = ours_round(screen, p, round);
        ours.size = trim(ours.size);
        size = ours.size;
        auto gnome = gnome_round(p, round, ours.size);
        bare_paint.push_back(bare.paint_s);
        bare_pss.push_back(static_cast<double>(bare.memory.pss_kib));
        bare_private.push_back(static_cast<double>(bare.memory.private_kib));
        ours_private.push_back(static_cast<double>(ours.idle.private_kib));
        ours_prompt.push_back(prompt.prompt_s);
        ours_pss_second.push_back(static_cast<double>(prompt.two.pss_kib - prompt.one.pss_kib));
        ours_pss.push_back(static_cast<double>(ours.idle.pss_kib));
        ours_pss_after.push_back(static_cast<double>(ours.after.pss_kib));
        ours_cat.push_back(ours.cat_s);
        if (gnome) {
            gnome_cat.push_back(*gnome);
            cat_ratios.push_back(*gnome / ours.cat_s);
        }
        std::printf(
            "round %d: cat ours %.2f s, gnome-terminal %s; prompt ours %.0f ms, bare first "
            "paint %.0f ms; PSS ours %ld KiB (after cat %ld), bare %ld KiB\n",
            round + 1, ours.cat_s, gnome ? fmt::format("{:.2f} s", *gnome).c_str() : "-",
            prompt.prompt_s * 1000, bare.paint_s * 1000, ours.idle.pss_kib, ours.after.pss_kib,
            bare.memory.pss_kib);
        std::fflush(stdout);
    }

    const double mibs = static_cast<double>(mib);
    std::printf(
        "\nwhat the user sees, medians of %d interleaved rounds (terminal %s rows x cols)\n",
        rounds, size.c_str());
    std::printf("cat %ld MiB   ours %6.1f MiB/s (%.2f s)", mib, mibs / median(ours_cat),
                median(ours_cat));
    if (!gnome_cat.empty()) {
        double ratio = median(gnome_cat) / median(ours_cat);
        std::printf(
            " | gnome-terminal %6.1f MiB/s (%.2f s) | ratio %.2f (goal >= 1.0: %s), "
            "per-round median %.2f (%.2f-%.2f)\n",
            mibs / median(gnome_cat), median(gnome_cat), ratio, verdict(ratio >= 1.0),
            median(cat_ratios), *std::min_element(cat_ratios.begin(), cat_ratios.end()),
            *std::max_element(cat_ratios.begin(), cat_ratios.end()));
    } else {
        std::printf(" | gnome-terminal did not run (see %s)\n", p.log.c_str());
    }
    double pss_ratio = median(ours_pss) / median(bare_pss);
    std::printf(
        "PSS          ours + one terminal %.1f MiB (after the cat %.1f MiB) | bare web view "
        "%.1f MiB | ratio %.2f (goal <= 1.25: %s)\n",
        median(ours_pss) / 1024, median(ours_pss_after) / 1024, median(bare_pss) / 1024, pss_ratio,
        verdict(pss_ratio <= 1.25));
    std::printf(
        "per terminal a full scrollback (after the cat) %+.1f MiB, a second idle "
        "terminal %+.1f MiB\n",
        (median(ours_pss_after) - median(ours_pss)) / 1024, median(ours_pss_second) / 1024);
    std::printf("private      ours + one terminal %.1f MiB | bare web view %.1f MiB | ratio %.2f\n",
                median(ours_private) / 1024, median(bare_private) / 1024,
                median(ours_private) / median(bare_private));
    double prompt_ratio = median(ours_prompt) / median(bare_paint);
    std::printf(
        "start-up     ours exec -> prompt %.0f ms | bare web view exec -> first paint %.0f ms | "
        "ratio %.2f (goal <= 1.5: %s)\n",
        median(ours_prompt) * 1000, median(bare_paint) * 1000, prompt_ratio,
        verdict(prompt_ratio <= 1.5));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
