// Port-forward benchmark: bulk throughput and round-trip latency of a local forward and of a
// SOCKS5 (dynamic) forward through the loopback sshd, against `ssh -N -L` and `ssh -N -D` in
// the same run, to a sink and an echo server on 127.0.0.1.
//
// Run: build/bench/vashel-tunnel-bench [megabytes=128] [round_trips=2000] (as root, for the
// test user of the sshd harness)
// It starts its own sshd with scripts/sshd-test.sh and a private XDG_CONFIG_HOME.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/events.h"
#include "core/fd.h"
#include "testing/measure.h"
#include "testing/test_net.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "tunnel/tunnel_registry.h"

// Measures the product's tunnels and the OpenSSH client's side by side and prints the medians with
// their ratios. bench_main builds a private home and configuration, brings up sshd, the two target
// servers, the product's three tunnels and then two ssh children, and goes on to measure once they
// accept connections. Each measurement opens a new connection through open_path, so local and
// SOCKS5 forwards share the same timing code. The order of setup matters: the configuration needs
// the ports of the servers, and the ssh children need the credentials that the sshd script
// exports.
extern char** environ;

namespace vashel {
namespace {

using Clock = std::chrono::steady_clock;

using test::free_port;

ScopedFd connect_loopback(uint16_t port) {
    return test::connect_to(port, 30);
}

bool send_buffer(int fd, const char* data, size_t size) {
    return test::send_all(fd, std::string_view(data, size));
}

// test::read_exactly into the caller's buffer; false when fewer bytes came.
bool recv_exact(int fd, char* data, size_t size) {
    const std::string got = test::read_exactly(fd, size);
    // Copies what arrived even on a short read, so the tail of `data` is then left as it was and
    // the caller has to look at the result.
    std::memcpy(data, got.data(), got.size());
    return got.size() == size;
}

using TargetServer = test::LoopbackServer;

// Opens a connection to `target_port` through the forward: directly to a local forward's
// port, or with a SOCKS5 CONNECT to 127.0.0.1 through a proxy port.
ScopedFd open_path(uint16_t entry_port, std::optional<uint16_t> socks_target) {
    ScopedFd fd = connect_loopback(entry_port);
    if (!fd.valid() || !socks_target) return fd;
    char reply[10];
    // Protocol version 5, one authentication method offered, method 0 (no authentication). The
    // server answers with two bytes.
    const char greeting[] = {5, 1, 0};
    if (!send_buffer(fd.get(), greeting, 3) || !recv_exact(fd.get(), reply, 2)) return {};
    // Version 5, CONNECT, a reserved zero, address type 1 (IPv4), the four address bytes, then the
    // port in network byte order. Port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
    char request[10] = {5,
                        1,
                        0,
                        1,
                        127,
                        0,
                        0,
                        1,
                        static_cast<char>(*socks_target >> 8),
                        static_cast<char>(*socks_target & 0xff)};
    if (!send_buffer(fd.get(), request, 10) || !recv_exact(fd.get(), reply, 10)) return {};
    // The second byte of the reply is the status, and anything but 0 means that the proxy refused
    // the connection. A success reply with an IPv4 address is 10 bytes long; all of them must be
    // consumed here, or the rest would be taken for the target's data.
    if (reply[1] != 0) return {};
    return fd;
}

// MB/s of `megabytes` sent through an established connection until the sink confirmed them.
double throughput(uint16_t entry, std::optional<uint16_t> socks_target, size_t megabytes) {
    // One byte goes to the target and one comes back before the clock starts, so the time to
    // connect and to open the forwarded channel stays out of the figure.
    ScopedFd fd = open_path(entry, socks_target);
    char ack[4];
    if (!fd.valid() || !send_buffer(fd.get(), "p", 1) || !recv_exact(fd.get(), ack, 1)) return 0;
    std::vector<char> chunk(1 << 16, 'x');
    // One MiB is exactly 16 chunks of 64 KiB, so the loop never sends more than `total`: 128 gives
    // 134217728 bytes in 2048 chunks.
    size_t total = megabytes << 20;
    auto start = Clock::now();
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!send_buffer(fd.get(), chunk.data(), chunk.size())) return 0;
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Sending returns once the data is in socket buffers, well before it has crossed the tunnel,
    // so the clock runs on until the sink's four bytes are back. Closing just the write side tells
    // the sink that the data is over and keeps the way back open for them.
    if (!recv_exact(fd.get(), ack, 4)) return 0;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(megabytes) / seconds;
}

struct Latency {
    double median_us = 0;
    double mean_us = 0;
};

// Sends one 64-byte message at a time and waits for its echo, so there is never more than one in
// flight. Both figures stay 0 when the path cannot be opened or a round trip breaks off.
Latency latency(uint16_t entry, std::optional<uint16_t> socks_target, int round_trips) {
    ScopedFd fd = open_path(entry, socks_target);
    if (!fd.valid()) return {};
    char message[64] = {};
    char back[64];
    for (int i = 0; i < 20; ++i) {  // warm-up
        if (!send_buffer(fd.get(), message, 64) || !recv_exact(fd.get(), back, 64)) return {};
    }
    std::vector<double> samples;
    for (int i = 0; i < round_trips; ++i) {
        auto start = Clock::now();
        if (!send_buffer(fd.get(), message, 64) || !recv_exact(fd.get(), back, 64)) return {};
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    Latency out;
    // With an even count this takes the upper of the two middle samples: of 2000 sorted samples,
    // index 1000, the 1001st smallest.
    out.median_us = samples[samples.size() / 2];
    for (double s : samples)
        out.mean_us += s;
    out.mean_us /= static_cast<double>(samples.size());
    return out;
}

// Polls until something accepts on the port. The limit decides when the last attempt may begin,
// not how long that attempt takes.
bool wait_connectable(uint16_t port, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (connect_loopback(port).valid()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Owns a spawned process for the length of a scope: the destructor asks it to end and then blocks
// until it has been reaped, so no zombie stays behind.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        // The pointers borrow the strings of `argv`, which need to live just until posix_spawnp
        // returns. The array must end with a null pointer.
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
    }
    ~Child() {
        // A pid of -1 must not reach kill, which would then signal every process that the caller
        // may signal, and this program is meant to run as root.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    // Tells that the spawn succeeded, not that the process is still alive; the callers therefore
    // also probe its ports.
    bool running() const { return m_pid > 0; }

  private:
    pid_t m_pid = -1;
};

// The first status event decides: a tunnel that reports anything but "active" counts as failed,
// and its payload goes to stderr. The port has to come from the event because the configuration
// asks for listenPort 0, which leaves the choice to the system.
std::optional<uint16_t> wait_active_port(RecordingEventSink& sink, const std::string& id) {
    if (!sink.wait_for("tunnel-status:" + id, 1, std::chrono::seconds(30))) return std::nullopt;
    auto events = sink.events_named("tunnel-status:" + id);
    if (events.empty() || events[0].payload["status"] != "active") {
        if (!events.empty()) std::fprintf(stderr, "%s\n", events[0].payload.dump().c_str());
        return std::nullopt;
    }
    return events[0].payload["localPort"].get<uint16_t>();
}

struct Figures {
    double local_mbps = 0;
    Latency local_latency;
    double socks_mbps = 0;
    Latency socks_latency;
};

void print_row(const char* what, double ours, double theirs, const char* unit) {
    std::printf("%-28s %12.1f %12.1f %8.2f  %s\n", what, ours, theirs,
                theirs > 0 ? ours / theirs : 0.0, unit);
}

}  // namespace

int bench_main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 128;
    int round_trips = argc > 2 ? std::stoi(argv[2]) : 2000;
    constexpr int kRounds = 5;
    ::signal(SIGPIPE, SIG_IGN);
    if (std::getenv("VASHEL_SOURCE_DIR") == nullptr) {
        ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 1);
    }

    // Declared before the servers, tunnels and children, so it is destroyed after them, when
    // nothing uses its files any more.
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
    std::string port = sshd.env("VASHEL_SSHD_PORT");
    std::string user = sshd.env("VASHEL_SSHD_USER");
    std::string key = sshd.env("VASHEL_SSHD_KEY_ED25519");

    TargetServer sink(TargetServer::Kind::Sink);
    TargetServer echo(TargetServer::Kind::Echo);
    // The stream is a temporary that closes at the end of this statement, so the whole file is
    // written before tunnel_start is called. Doubled braces are fmt's escape for literal ones. The
    // host key's fingerprint is entered as already known.
    std::ofstream(dir / "xdg" / "vashel" / "config.yaml") << fmt::format(
        R"(version: 2
connections:
  - {{id: c1, name: bench, host: 127.0.0.1, port: {0}, user: {1}, securityType: key, keyPath: "{2}"}}
knownHosts:
  - {{host: 127.0.0.1, port: {0}, fingerprint: "{3}"}}
portForwards:
  - {{id: bench-sink, label: sink, connectionId: c1, kind: local, listenPort: 0, remoteHost: 127.0.0.1, remotePort: {4}}}
  - {{id: bench-echo, label: echo, connectionId: c1, kind: local, listenPort: 0, remoteHost: 127.0.0.1, remotePort: {5}}}
  - {{id: bench-socks, label: socks, connectionId: c1, kind: dynamic, listenPort: 0}}
)",
        port, user, key, sshd.env("VASHEL_SSHD_HOST_FINGERPRINT"), sink.port(), echo.port());

    // In place before the first tunnel starts, so that no early status event is missed.
    RecordingEventSink events;
    ScopedEventSink scoped(&events);
    for (const char* id : {"bench-sink", "bench-echo", "bench-socks"}) {
        auto started = tunnel_start(id, std::nullopt, std::nullopt);
        if (!started.has_value()) {
            std::fprintf(stderr, "tunnel_start %s: %s\n", id, started.error().c_str());
            return 1;
        }
    }
    auto our_sink = wait_active_port(events, "bench-sink");
    auto our_echo = wait_active_port(events, "bench-echo");
    auto our_socks = wait_active_port(events, "bench-socks");
    if (!our_sink || !our_echo || !our_socks) return 1;

    // ssh gets explicit port numbers because the benchmark has to know where to connect.
    uint16_t ssh_sink = free_port();
    uint16_t ssh_echo = free_port();
    uint16_t ssh_socks = free_port();
    // A single ssh process carries all three forwards over one connection to sshd.
    Child ssh(test::openssh_client_argv(
        {"-N", "-i", key, "-p", port, "-L", fmt::format("{}:127.0.0.1:{}", ssh_sink, sink.port()),
         "-L", fmt::format("{}:127.0.0.1:{}", ssh_echo, echo.port()), "-D",
         fmt::format("127.0.0.1:{}", ssh_socks), fmt::format("{}@127.0.0.1", user)}));
    if (!ssh.running() || !wait_connectable(ssh_sink, std::chrono::seconds(15)) ||
        !wait_connectable(ssh_socks, std::chrono::seconds(15))) {
        std::fprintf(stderr, "ssh -N -L/-D did not come up\n");
        return 1;
    }

    // OpenSSH again, with the cipher and MAC that libssh2 negotiates, to tell the cost of the
    // algorithm from the cost of the implementation.
    uint16_t ssh_same_cipher = free_port();
    Child ssh_same(test::openssh_client_argv(
        {"-N", "-c", "aes128-ctr", "-m", "hmac-sha2-256", "-i", key, "-p", port, "-L",
         fmt::format("{}:127.0.0.1:{}", ssh_same_cipher, sink.port()),
         fmt::format("{}@127.0.0.1", user)}));
    if (!ssh_same.running() || !wait_connectable(ssh_same_cipher, std::chrono::seconds(15))) {
        std::fprintf(stderr, "ssh -c aes128-ctr -N -L did not come up\n");
        return 1;
    }

    // Rounds alternate between the two, so that a busy machine hurts both alike.
    std::vector<double> ours_local, theirs_local, ours_socks, theirs_socks, theirs_same;
    std::vector<double> ours_local_rtt, theirs_local_rtt, ours_socks_rtt, theirs_socks_rtt;
    // Each pass adds one entry to every vector, so equal indexes belong to the same round, which
    // print_rounds relies on. With the defaults, 5 transfers of 128 MiB in 5 rounds come to 3200
    // MiB.
    for (int round = 0; round < kRounds; ++round) {
        ours_local.push_back(throughput(*our_sink, std::nullopt, megabytes));
        theirs_local.push_back(throughput(ssh_sink, std::nullopt, megabytes));
        theirs_same.push_back(throughput(ssh_same_cipher, std::nullopt, megabytes));
        // A SOCKS5 entry needs the target's port with each connection, while a local forward has
        // its target fixed and gets nullopt.
        ours_socks.push_back(throughput(*our_socks, sink.port(), megabytes));
        theirs_socks.push_back(throughput(ssh_socks, sink.port(), megabytes));
        ours_local_rtt.push_back(latency(*our_echo, std::nullopt, round_trips).median_us);
        theirs_local_rtt.push_back(latency(ssh_echo, std::nullopt, round_trips).median_us);
        ours_socks_rtt.push_back(latency(*our_socks, echo.port(), round_trips).median_us);
        theirs_socks_rtt.push_back(latency(ssh_socks, echo.port(), round_trips).median_us);
    }
    std::printf("%zu MiB per transfer, %d round trips of 64 bytes, median of %d rounds\n",
                megabytes, round_trips, kRounds);
    std::printf("%-28s %12s %12s %8s\n", "", "vashel", "openssh", "ratio");
    print_row("local forward MB/s", test::median_of(ours_local), test::median_of(theirs_local),
              "(goal >= 0.9)");
    print_row("socks5 forward MB/s", test::median_of(ours_socks), test::median_of(theirs_socks),
              "(goal >= 0.9)");
    print_row("local, openssh aes128-ctr", test::median_of(ours_local),
              test::median_of(theirs_same), "(same cipher and MAC as libssh2)");
    print_row("local forward rtt us", test::median_of(ours_local_rtt),
              test::median_of(theirs_local_rtt), "(goal <= 1.5)");
    print_row("socks5 forward rtt us", test::median_of(ours_socks_rtt),
              test::median_of(theirs_socks_rtt), "(goal <= 1.5)");
    // Pairs the two sides round by round, which shows the spread that the ratio of medians in the
    // table hides.
    auto print_rounds = [](const char* what, const std::vector<double>& ours,
                           const std::vector<double>& theirs) {
        std::printf("%-28s", what);
        for (size_t i = 0; i < ours.size(); ++i) {
            std::printf(" %.2f", theirs[i] > 0 ? ours[i] / theirs[i] : 0.0);
        }
        std::printf("\n");
    };
    std::printf("ratio of each round:\n");
    print_rounds("  local forward MB/s", ours_local, theirs_local);
    print_rounds("  socks5 forward MB/s", ours_socks, theirs_socks);
    std::fflush(stdout);
    // Stopped while the event sink, the target servers and sshd still exist, as these locals go
    // away on return. The results are already printed, so a failed stop is ignored.
    for (const char* id : {"bench-sink", "bench-echo", "bench-socks"})
        (void)tunnel_stop(id);
    return 0;
}

}  // namespace vashel

int main(int argc, char** argv) {
    return vashel::bench_main(argc, argv);
}
