// MCP server benchmark against the loopback sshd, in one run:
//   - run_command of `true` through `vashel --mcp` (request written to reply read) against
//     `ssh host true` from OpenSSH; both make a fresh connection per command (goal <= 1.0x);
//   - run_command of `cat` on a 64 MiB file (request written to last reply byte read) against
//     `ssh host cat FILE > /dev/null`, in interleaved rounds: the median of the per-round time
//     ratios with their min-max (goal <= 1.0x), and the peak RSS of the `--mcp` process, which
//     holds the whole reply, against the output's size (goal <= 2x);
//   - tools/list round trips per second over stdio and over the local socket.
//
// Run: build/bench/vashel-mcp-bench [runs=20] [megabytes=64] [round_trips=2000] [cat_rounds=7]
// (as root, for the test user of the sshd harness). It starts its own sshd with
// scripts/sshd-test.sh and uses a private HOME, XDG_CONFIG_HOME and socket name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/json.h"
#include "mcp/internal/socket_name.h"
#include "mcp/mcp.h"
#include "testing/measure.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"

extern char** environ;

namespace vashel {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double smallest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// A child process from an argv vector; stdin and stdout are pipes when asked, else /dev/null.
class Child {
  public:
    Child(const std::vector<std::string>& argv, bool pipes) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) return;
        if (pipes) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            m_in.reset(in[1]);
            m_out.reset(out[0]);
        }
    }
    ~Child() {
        m_in.reset();
        m_out.reset();
        (void)wait();
    }
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    int wait() {
        if (m_pid <= 0) return -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int in() const { return m_in.get(); }
    int out() const { return m_out.get(); }

  private:
    pid_t m_pid = -1;
    ScopedFd m_in;
    ScopedFd m_out;
};

// One request line out, one reply line back, on a pair of descriptors. The reply is read into
// one buffer kept from call to call, as a client reading long replies would.
class LineClient {
  public:
    LineClient(int write_fd, int read_fd) : m_write(write_fd), m_read(read_fd) {}
    std::string call(const std::string& line) { return std::string(call_view(line)); }
    // The reply, valid until the next call.
    std::string_view call_view(const std::string& line) {
        m_buffer.erase(0, m_consumed);
        m_consumed = 0;
        std::string out = line + "\n";
        std::string_view rest = out;
        while (!rest.empty()) {
            ssize_t n = ::send(m_write, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::write(m_write, rest.data(), rest.size());
            if (n <= 0) return "";
            rest.remove_prefix(static_cast<size_t>(n));
        }
        size_t searched = 0;  // only new bytes are searched, so a long reply stays linear
        for (;;) {
            size_t nl = m_buffer.find('\n', searched);
            searched = m_buffer.size();
            if (nl != std::string::npos) {
                m_consumed = nl + 1;
                return std::string_view(m_buffer).substr(0, nl);
            }
            constexpr size_t kChunk = 1 << 20;
            const size_t old_size = m_buffer.size();
            m_buffer.resize(old_size + kChunk);
            ssize_t got = ::read(m_read, m_buffer.data() + old_size, kChunk);
            m_buffer.resize(old_size + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            if (got <= 0) return "";
        }
    }

  private:
    int m_write;
    int m_read;
    std::string m_buffer;
    size_t m_consumed = 0;
};

std::string run_request(const std::string& command) {
    Json request = {{"id", 1},
                    {"method", "tools/call"},
                    {"params",
                     {{"name", "run_command"},
                      {"arguments", {{"session_id", "bench"}, {"command", command}}}}}};
    return dump_compact(request);
}

long peak_rss_kib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void print_row(const char* what, double ours, double theirs, const char* goal) {
    std::printf("%-34s %12.2f %12.2f %8.2f %s\n", what, ours, theirs,
                theirs > 0 ? ours / theirs : 0.0, goal);
}

double tools_list_rate(LineClient& client, int round_trips) {
    const std::string line = R"({"id":1,"method":"tools/list"})";
    const auto start = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
        if (client.call(line).empty()) return 0;
    }
    return round_trips / seconds_since(start);
}

int bench_main(int argc, char** argv) {
    const int runs = argc > 1 ? std::stoi(argv[1]) : 20;
    const size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 64;
    const int round_trips = argc > 3 ? std::stoi(argv[3]) : 2000;
    const int cat_rounds = argc > 4 ? std::stoi(argv[4]) : 7;
    ::signal(SIGPIPE, SIG_IGN);
    if (std::getenv("VASHEL_SOURCE_DIR") == nullptr) {
        ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 1);
    }
    test::TempDir dir;
    test::ScopedEnv home("HOME", (dir / "home").string());
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    test::ScopedEnv agent("SSH_AUTH_SOCK", std::nullopt);
    std::filesystem::create_directories(dir / "xdg" / "vashel");
    std::filesystem::create_directories(dir / "home");

    test::ScriptServer sshd("sshd-test.sh");
    std::string error;
    if (!sshd.start(error)) {
        std::fprintf(stderr, "sshd: %s\n", error.c_str());
        return 1;
    }
    const std::string port = sshd.env("VASHEL_SSHD_PORT");
    const std::string user = sshd.env("VASHEL_SSHD_USER");
    const std::string key = sshd.env("VASHEL_SSHD_KEY_ED25519");
    std::ofstream(dir / "xdg" / "vashel" / "config.yaml") << fmt::format(
        R"(version: 2
connections:
  - {{id: bench, name: bench, host: 127.0.0.1, port: {0}, user: {1}, securityType: key, keyPath: "{2}", allowMcpHeadless: true}}
knownHosts:
  - {{host: 127.0.0.1, port: {0}, fingerprint: "{3}"}}
)",
        port, user, key, sshd.env("VASHEL_SSHD_HOST_FINGERPRINT"));

    const std::vector<std::string> ssh_base = {"/usr/bin/ssh",
                                               "-F",
                                               "/dev/null",
                                               "-o",
                                               "BatchMode=yes",
                                               "-o",
                                               "StrictHostKeyChecking=no",
                                               "-o",
                                               "UserKnownHostsFile=/dev/null",
                                               "-o",
                                               "LogLevel=ERROR",
                                               "-o",
                                               "IdentitiesOnly=yes",
                                               "-i",
                                               key,
                                               "-p",
                                               port,
                                               user + "@127.0.0.1"};
    auto ssh_time = [&](const std::string& command) {
        std::vector<std::string> argv = ssh_base;
        argv.push_back(command);
        const auto start = Clock::now();
        Child ssh(argv, false);
        int code = ssh.wait();
        const double took = seconds_since(start);
        return code == 0 ? took : -1.0;
    };

    Child server({VASHEL_BENCH_EXE, "--mcp"}, true);
    if (!server.running()) {
        std::fprintf(stderr, "could not start %s --mcp\n", VASHEL_BENCH_EXE);
        return 1;
    }
    LineClient stdio(server.in(), server.out());

    // A 64 MiB file of UTF-8 text lines in the test user's home directory.
    const std::string file = fmt::format("vashel-mcp-bench-{}.txt", ::getpid());
    if (ssh_time(fmt::format("yes 'the quick brown fox jumps over the lazy dog' | head -c {} > {}",
                             megabytes << 20, file)) < 0) {
        std::fprintf(stderr, "could not create the remote file\n");
        return 1;
    }

    // Rounds alternate between the two, so that a busy machine hurts both alike.
    std::vector<double> ours_true, theirs_true;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const std::string reply = stdio.call(run_request("true"));
        if (reply.find(R"(\"exitStatus\":0)") == std::string::npos) {
            std::fprintf(stderr, "run_command true: %s\n", reply.c_str());
            return 1;
        }
        ours_true.push_back(seconds_since(start) * 1000);
        theirs_true.push_back(ssh_time("true") * 1000);
    }
    // The two sides of a round run one after the other, the order alternating.
    std::vector<double> ours_cat, theirs_cat, cat_ratios;
    const std::string cat_request = run_request("cat " + file);
    for (int i = 0; i < cat_rounds; ++i) {
        double ours = 0;
        double theirs = 0;
        auto run_ours = [&] {
            const auto start = Clock::now();
            const std::string_view reply = stdio.call_view(cat_request);
            ours = seconds_since(start);
            if (reply.size() < (megabytes << 20) ||
                reply.find(R"(\"exitStatus\":0})") == std::string_view::npos) {
                std::fprintf(stderr, "run_command cat: %.200s\n", std::string(reply).c_str());
                return false;
            }
            return true;
        };
        if (i % 2 == 0 && !run_ours()) return 1;
        theirs = ssh_time("cat " + file);
        if (i % 2 == 1 && !run_ours()) return 1;
        if (theirs <= 0) return 1;
        ours_cat.push_back(ours * 1000);
        theirs_cat.push_back(theirs * 1000);
        cat_ratios.push_back(ours / theirs);
    }
    const long rss = peak_rss_kib(server.pid());
    (void)ssh_time("rm -f -- " + file);

    const double stdio_rate = tools_list_rate(stdio, round_trips);

    set_mcp_socket_name_for_tests(fmt::format("vashel_mcp_bench_{}", ::getpid()));
    double socket_rate = 0;
    if (auto started = mcp_server_start(); started.has_value()) {
        // Nothing is sent unless the listener runs under this user.
        auto fd = connect_mcp_socket(fmt::format("vashel_mcp_bench_{}", ::getpid()));
        if (fd.has_value()) {
            LineClient socket_client(fd->get(), fd->get());
            socket_rate = tools_list_rate(socket_client, round_trips);
        } else {
            std::fprintf(stderr, "socket: %s\n", fd.error().c_str());
        }
        (void)mcp_server_stop();
    }

    std::printf("median of %d runs of `true`; %d interleaved rounds of `cat` on %zu MiB\n", runs,
                cat_rounds, megabytes);
    std::printf("%-34s %12s %12s %8s\n", "", "vashel", "openssh", "ratio");
    print_row("run_command true, ms", test::median_of(ours_true), test::median_of(theirs_true),
              "(goal <= 1.0)");
    print_row("run_command cat, ms (medians)", test::median_of(ours_cat),
              test::median_of(theirs_cat), "");
    std::printf("%-34s %12.2f (min %.2f, max %.2f) (goal <= 1.0)\n",
                "cat time ratio, median of rounds", test::median_of(cat_ratios),
                smallest(cat_ratios), largest(cat_ratios));
    std::printf("%-34s %12ld KiB = %.2fx the %zu MiB output (goal <= 2.0)\n",
                "peak RSS of vashel --mcp", rss,
                static_cast<double>(rss) / static_cast<double>(megabytes << 10), megabytes);
    std::printf("%-34s %12.0f\n", "tools/list round trips/s, stdio", stdio_rate);
    std::printf("%-34s %12.0f\n", "tools/list round trips/s, socket", socket_rate);
    return 0;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    return vashel::bench_main(argc, argv);
}
