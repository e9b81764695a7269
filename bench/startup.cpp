// Start-up of every process, ours against another build of the program (the current main, say)
// in interleaved rounds, with medians, each start in a fresh private configuration:
//   vashel          exec until main does its first work in window mode (the active-sessions
//                   file is written before the window is built), and exec until it ends without
//                   a display (the window part loaded, GTK refusing to start)
//   vashel --mcp    exec until the answer to an MCP initialize request
//   vashel-invoke   exec until the answer to one command
// and the shared libraries each maps.
//
// Run: build/bench/vashel_bench_startup --base OTHER_BUILD [--rounds N]
//   (the build directories hold src/app/vashel and src/app/vashel-invoke)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/measure.h"
#include "testing/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child with its standard input and output on pipes, in a private configuration.
struct Child {
    // The value -1 marks a descriptor that is not open; finish() closes only the others and sets
    // them back to -1.
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

// Starts argv[0], which must be a path because PATH is not searched. The caller owns both returned
// pipe ends and hands them back through finish().
Child spawn(const std::vector<std::string>& argv, const fs::path& home, bool with_display) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the original descriptors out of the child; only the copies made by dup2
    // on 0 and 1 survive the exec. If the child inherited the write end of its own input, it would
    // never see end of file after the parent closes that pipe.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        fail("pipe failed");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The inherited entries are dropped before the new ones are added below, so each name
        // occurs once and the child cannot pick up the user's real configuration.
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) continue;
        // The prefix covers every variable that starts with WAYLAND_, not just the one that names
        // the display.
        if (!with_display && (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_")))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    // The pointers are collected only once env is complete: growing the vector moves its strings,
    // and pointers taken earlier could dangle.
    std::vector<char*> envp, args;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // A copy is needed because posix_spawn wants pointers to non-const characters and argv is
    // const.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    // The child's two pipe ends are closed in the parent next. While the parent still held the
    // write end of the output pipe, read_line() would get no end of file from a child that died.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The spawn result is itself the error number, so strerror takes rc and not errno.
    if (rc != 0) fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    child.in = to_child[1];
    child.out = from_child[0];
    return child;
}

// Ends a child in two stages. Closing its input tells a program that serves requests to stop; if
// it is still there after 10 seconds it is killed and then reaped. Callers take their times before
// this call, so a slow shutdown does not enter the figures.
void finish(Child& child) {
    if (child.in >= 0) ::close(child.in);
    if (child.out >= 0) ::close(child.out);
    child.in = child.out = -1;
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        // With WNOHANG the call returns 0 while the child still runs and its pid once it has been
        // reaped.
        if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) return;
        std::this_thread::sleep_for(2ms);
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
}

// Waits for one line of output (bounded).
bool read_line(int fd, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    char c = 0;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in slices of 50 ms lets the loop look at the deadline again even when the child
        // stays silent.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd, &c, 1);
        // End of file or an error before a newline means the child went away without a full
        // answer.
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
    return false;
}

// The shared objects the process maps.
size_t mapped_libraries(pid_t pid) {
    // The process must still be running when its map is read, so callers count before they call
    // finish().
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    // A library usually appears on several lines, one per mapped segment; the set counts each path
    // once.
    std::set<std::string> libs;
    std::string line;
    while (std::getline(maps, line)) {
        // Lines without a slash, such as the heap, the stack and anonymous memory, name no file
        // and are skipped.
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) libs.insert(path);
    }
    return libs.size();
}

struct Build {
    std::string name;
    fs::path vashel;
    fs::path invoke;
};

// One measurement. The library count stays 0 where it is not taken, as in window_mode().
struct Sample {
    double seconds = 0;
    size_t libraries = 0;
};

// A request on standard input and exec until its answer.
Sample until_answer(const std::vector<std::string>& argv, const std::string& request) {
    vashel::test::TempDir home;
    // The clock starts before spawn(), so building the environment and creating the process count
    // as part of the start, equally for both builds.
    auto started = Clock::now();
    Child child = spawn(argv, home.path(), true);
    std::string line = request + "\n";
    // The request is far smaller than a pipe's buffer, so one write takes it whole even before the
    // child reads. The input stays open afterwards, so the child does not see end of input while
    // it is still preparing the answer.
    if (::write(child.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fail("cannot write the request");
    if (!read_line(child.out, 20s)) fail(fmt::format("{} did not answer", argv[0]));
    // Members in a braced list are evaluated from left to right, so the time is taken before the
    // map is read and does not include that work.
    Sample s{seconds_since(started), mapped_libraries(child.pid)};
    finish(child);
    return s;
}

// Window mode without a display: exec until the active-sessions file appears, and until exit.
std::pair<Sample, Sample> window_mode(const Build& build) {
    vashel::test::TempDir home;
    fs::path config = home.path() / ".config" / "vashel";
    // The order matters: a watch needs an existing directory, and it must be in place before the
    // child starts, or a quick write could go unnoticed.
    fs::create_directories(config);
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // IN_CLOSE_WRITE reports a file written in place, IN_MOVED_TO one that is written under
    // another name and then renamed.
    if (watch < 0 || ::inotify_add_watch(watch, config.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        fail("inotify failed");
    auto started = Clock::now();
    Child child = spawn({build.vashel.string()}, home.path(), false);
    std::optional<double> working;
    int status = 0;
    bool ended = false;
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !ended) {
        pollfd p{watch, POLLIN, 0};
        // Until the file has been seen, the 1 ms poll also paces the loop; afterwards polling
        // stops and the sleep at the end of the loop takes over.
        if (!working && ::poll(&p, 1, 1) > 0) {
            alignas(inotify_event) char buffer[4096];
            ssize_t n = ::read(watch, buffer, sizeof buffer);
            // Events have variable length: a header followed by len bytes of padded name. For
            // active-sessions.json, 20 characters and a terminator are padded to 32, so the step
            // is 16 + 32 = 48 bytes. A failed read gives a negative n and the loop is not entered.
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name) == "active-sessions.json")
                    working = seconds_since(started);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // This call also reaps the child as soon as it has ended, so the exit time is exact to
        // about the 1 ms pace of the loop.
        ended = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
        if (working && !ended) std::this_thread::sleep_for(1ms);
    }
    double exited = seconds_since(started);
    ::close(watch);
    if (!ended) finish(child);
    if (!working) fail(fmt::format("{} wrote no active-sessions file", build.vashel.string()));
    return {Sample{*working, 0}, Sample{exited, 0}};
}

// The adjacent raw strings join into one line. The text must not contain a newline, because
// until_answer() adds the one that ends the request.
constexpr const char* kMcpInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
constexpr const char* kInvokeRequest = R"({"id":1,"cmd":"get_local_shells"})";

// Each vector gets one value in seconds per round, while the library counts are overwritten and
// keep those of the last round.
struct Figures {
    std::vector<double> main_work, window_exit, mcp, invoke;
    size_t mcp_libraries = 0, invoke_libraries = 0;
};

void print_line(const char* what, const std::vector<double>& ours, const std::vector<double>& base,
                bool goal) {
    // A ratio below 1 means ours is faster: medians of 40 ms against 100 ms give 0.40 and meet the
    // goal, 60 ms against 100 ms give 0.60 and do not.
    double ratio = vashel::test::median_of(ours) / vashel::test::median_of(base);
    std::printf("%-34s ours %6.1f ms | base %6.1f ms | ratio %.2f%s\n", what,
                vashel::test::median_of(ours) * 1000, vashel::test::median_of(base) * 1000, ratio,
                goal ? (ratio <= 0.5 ? " (goal <= 0.5: met)" : " (goal <= 0.5: NOT met)") : "");
}

int run(int argc, char** argv) {
    int rounds = 15;
    fs::path base_dir;
    // Options come in pairs of flag and value. A last flag without a value is not looked at, and
    // an unknown pair is skipped.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        // atoi gives 0 for text that is no number; the lower bound of 1 ensures that every median
        // has at least one value.
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--base") base_dir = argv[i + 1];
    }
    if (base_dir.empty()) fail("--base BUILD_DIR is needed");
    std::error_code ec;
    // Going up twice from the executable leads from BUILD/bench/program to BUILD, the root under
    // which our two programs are looked up.
    fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    std::vector<Build> builds = {
        {"ours", here / "src/app/vashel", here / "src/app/vashel-invoke"},
        {"base", base_dir / "src/app/vashel", base_dir / "src/app/vashel-invoke"},
    };
    // Both builds are checked before the first round, so a wrong path is reported at once and not
    // after some measuring.
    for (const Build& b : builds) {
        if (!fs::exists(b.vashel) || !fs::exists(b.invoke))
            fail(fmt::format("no vashel and vashel-invoke in {}", b.vashel.parent_path().string()));
    }
    // Indexed like builds: 0 is ours and 1 is the base. The printing below relies on that order.
    Figures figures[2];
    // Each round measures both builds one after the other, so a slow change in the machine's load
    // falls on both and not on one alone.
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < builds.size(); ++i) {
            const Build& b = builds[i];
            Figures& f = figures[i];
            auto [working, exited] = window_mode(b);
            f.main_work.push_back(working.seconds);
            f.window_exit.push_back(exited.seconds);
            Sample mcp = until_answer({b.vashel.string(), "--mcp"}, kMcpInitialize);
            f.mcp.push_back(mcp.seconds);
            f.mcp_libraries = mcp.libraries;
            Sample invoke = until_answer({b.invoke.string()}, kInvokeRequest);
            f.invoke.push_back(invoke.seconds);
            f.invoke_libraries = invoke.libraries;
        }
    }
    std::printf("start-up, medians of %d interleaved rounds (base: %s)\n", rounds,
                base_dir.string().c_str());
    print_line("vashel: exec -> main at work", figures[0].main_work, figures[1].main_work, true);
    print_line("vashel --mcp: exec -> answer", figures[0].mcp, figures[1].mcp, true);
    print_line("vashel-invoke: exec -> answer", figures[0].invoke, figures[1].invoke, true);
    print_line("vashel, no display: exec -> exit", figures[0].window_exit, figures[1].window_exit,
               false);
    std::printf(
        "shared libraries mapped: vashel --mcp ours %zu, base %zu; vashel-invoke ours %zu, "
        "base %zu\n",
        figures[0].mcp_libraries, figures[1].mcp_libraries, figures[0].invoke_libraries,
        figures[1].invoke_libraries);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
