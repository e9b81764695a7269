// SFTP copy benchmark: sftp_copy_to_local and sftp_copy_from_local of one large file through the
// loopback sshd, against OpenSSH's `sftp -b` (get, put) and `scp` of the same file in the same
// run, each with OpenSSH's default cipher and with the cipher our session negotiated. Prints
// MB/s, our ratio to each peer, and how much our peak RSS grew during each copy. Each copy's
// best time of VASHEL_BENCH_ROUNDS (3) interleaved rounds counts; a peer's time is taken less
// the time the same tool needs to start, log in and move nothing, since ours excludes the
// connect.
//
// Run: build/bench/vashel-sftp-bench [megabytes=1024] (as root, for the test user of the sshd
// harness). It starts its own sshd with scripts/sshd-test.sh and a private XDG_CONFIG_HOME.
// Over a link with about 20 ms round trip: bench/sftp_latency.sh [megabytes=256], which runs the
// sshd and this benchmark in two network namespaces joined by scripts/latency-link.sh; the
// benchmark then reads that sshd's environment file, given as its second argument.
#include <libssh2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/measure.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "transfer/internal/sftp_access.h"
#include "transfer/sftp.h"

namespace vashel {
namespace {

using test::peak_rss_kib;
using test::same_bytes;
using test::write_random_file;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Peer {
    std::map<std::string, std::string> vars;
    std::string env(const std::string& key) const {
        auto it = vars.find(key);
        return it == vars.end() ? std::string() : it->second;
    }
    std::vector<std::string> options() const {
        return {"-F", "/dev/null",
                "-i", env("VASHEL_SSHD_KEY_ED25519"),
                "-o", "BatchMode=yes",
                "-o", "IdentitiesOnly=yes",
                "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR"};
    }
    std::string host() const { return env("VASHEL_SSHD_HOST"); }
    std::string login() const { return env("VASHEL_SSHD_USER") + "@" + host(); }
    std::string port() const { return env("VASHEL_SSHD_PORT"); }
};

double seconds_of(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs argv and answers its wall time in seconds, or a negative number when it failed.
double timed_run(const std::vector<std::string>& argv, const std::string& input = "") {
    const auto start = Clock::now();
    const test::ProcessResult result = test::run_process(argv, input, std::chrono::minutes(10));
    if (result.exit_code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
        return -1;
    }
    return seconds_of(start);
}

double openssh_sftp(const Peer& peer, const std::string& batch, const std::string& cipher) {
    std::vector<std::string> argv = {"/usr/bin/sftp", "-q", "-b", "-", "-P", peer.port()};
    for (auto& o : peer.options())
        argv.push_back(o);
    if (!cipher.empty()) argv.insert(argv.end(), {"-c", cipher});
    argv.push_back(peer.login());
    return timed_run(argv, batch);
}

double openssh_scp(const Peer& peer, const std::string& from, const std::string& to,
                   const std::string& cipher) {
    std::vector<std::string> argv = {"/usr/bin/scp", "-q", "-P", peer.port()};
    for (auto& o : peer.options())
        argv.push_back(o);
    if (!cipher.empty()) argv.insert(argv.end(), {"-c", cipher});
    argv.push_back(from);
    argv.push_back(to);
    return timed_run(argv);
}

int bench_main(int argc, char** argv) {
    const uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
    const uint64_t bytes = megabytes << 20;
    if (std::getenv("VASHEL_SOURCE_DIR") == nullptr) {
        ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 1);
    }
    test::TempDir dir;
    test::ScopedEnv home("HOME", (dir / "home").string());
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    test::ScopedEnv agent("SSH_AUTH_SOCK", std::nullopt);
    fs::create_directories(dir / "xdg" / "vashel");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "down");

    Peer peer;
    test::ScriptServer sshd("sshd-test.sh");
    if (argc > 2) {
        std::ifstream in(argv[2]);
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) peer.vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
    } else {
        std::string error;
        if (!sshd.start(error)) {
            std::fprintf(stderr, "sshd: %s\n", error.c_str());
            return 1;
        }
        for (const char* key : {"VASHEL_SSHD_HOST", "VASHEL_SSHD_PORT", "VASHEL_SSHD_USER",
                                "VASHEL_SSHD_KEY_ED25519", "VASHEL_SSHD_HOST_FINGERPRINT"}) {
            peer.vars[key] = sshd.env(key);
        }
    }
    std::ofstream(dir / "xdg" / "vashel" / "config.yaml")
        << fmt::format("version: 2\nknownHosts:\n  - {{host: {}, port: {}, fingerprint: \"{}\"}}\n",
                       peer.host(), peer.port(), peer.env("VASHEL_SSHD_HOST_FINGERPRINT"));

    std::vector<std::string> shell = {"/usr/bin/ssh", "-p", peer.port()};
    for (auto& o : peer.options())
        shell.push_back(o);
    shell.push_back(peer.login());
    auto remote = [&](const std::string& command) {
        std::vector<std::string> argv = shell;
        argv.push_back(command);
        return test::run_process(argv, "", std::chrono::minutes(10));
    };
    const test::ProcessResult made = remote(fmt::format(
        "d=$(mktemp -d \"$HOME/vashel-sftp-bench.XXXXXXXX\") && head -c {} /dev/urandom > "
        "\"$d/src.bin\" && echo \"$d\"",
        bytes));
    if (made.exit_code != 0) {
        std::fprintf(stderr, "remote set-up failed: %s\n", made.err.c_str());
        return 1;
    }
    const std::string rdir = made.out.substr(0, made.out.find('\n'));
    const std::string rsrc = rdir + "/src.bin";

    SftpConnectArgs args;
    args.sftp_id = "bench";
    args.host = peer.host();
    args.port = static_cast<uint16_t>(std::stoi(peer.port()));
    args.username = peer.env("VASHEL_SSHD_USER");
    args.security_type = SshAuthMethod::Key;
    args.key_path = peer.env("VASHEL_SSHD_KEY_ED25519");
    if (auto connected = sftp_connect(args); !connected.has_value()) {
        std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
        return 1;
    }
    std::string cipher;
    {
        auto session = find_sftp_session("bench", "missing").value();
        auto guard = session->lock();
        const char* method = libssh2_session_methods(session->raw(), LIBSSH2_METHOD_CRYPT_CS);
        cipher = method != nullptr ? method : "";
    }

    const double mb = static_cast<double>(bytes) / 1e6;
    const char* rounds_text = std::getenv("VASHEL_BENCH_ROUNDS");
    const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 3;
    std::printf("file: %llu MiB; our session's cipher: %s; best of %d rounds\n",
                static_cast<unsigned long long>(megabytes), cipher.c_str(), rounds);

    // Every copy runs `rounds` times, interleaved, and its best time counts: the machine is
    // shared, so single runs vary by a third either way (VASHEL_BENCH_ROUNDS, default 3).
    const fs::path local = dir / "down" / "src.bin";
    const fs::path got = dir / "down" / "peer.bin";
    struct Row {
        std::string name;
        std::function<double()> down;
        std::function<double()> up;
        std::function<double()> connect;  // the same tool moving nothing: its start-up and login
        double best_down = 1e300;
        double best_up = 1e300;
        double best_connect = 1e300;
    };
    const fs::path empty = dir / "empty";
    std::ofstream(empty).close();
    std::vector<Row> peers;
    for (const std::string& c : {std::string(), cipher}) {
        const std::string label = c.empty() ? "default cipher" : c;
        peers.push_back(
            {"sftp -b (" + label + ")",
             [=, &peer] {
                 return openssh_sftp(peer, fmt::format("get {} {}\n", rsrc, got.string()), c);
             },
             [=, &peer] {
                 return openssh_sftp(peer,
                                     fmt::format("put {} {}/peer.bin\n", local.string(), rdir), c);
             },
             [=, &peer] { return openssh_sftp(peer, "pwd\n", c); }});
        peers.push_back(
            {"scp (" + label + ")",
             [=, &peer] { return openssh_scp(peer, peer.login() + ":" + rsrc, got.string(), c); },
             [=, &peer] {
                 return openssh_scp(peer, local.string(), peer.login() + ":" + rdir + "/peer.bin",
                                    c);
             },
             [=, &peer] {
                 return openssh_scp(peer, empty.string(), peer.login() + ":" + rdir + "/empty", c);
             }});
    }

    double our_down = 1e300;
    double our_up = 1e300;
    uint64_t rss_down = 0;
    uint64_t rss_up = 0;
    for (int round = 0; round < rounds; ++round) {
        // Ours, downloading then uploading, with the peak RSS growth of each copy.
        uint64_t rss_before = peak_rss_kib();
        auto start = Clock::now();
        auto down = sftp_copy_to_local("bench", rsrc, (dir / "down").string(), std::nullopt);
        our_down = std::min(our_down, seconds_of(start));
        rss_down = std::max(rss_down, peak_rss_kib() - rss_before);
        if (!down.has_value() || fs::file_size(local) != bytes) {
            std::fprintf(stderr, "download: %s\n",
                         down.has_value() ? "short" : down.error().c_str());
            return 1;
        }
        rss_before = peak_rss_kib();
        start = Clock::now();
        auto up = sftp_copy_from_local("bench", local.string(), rdir, std::string("up.bin"));
        our_up = std::min(our_up, seconds_of(start));
        rss_up = std::max(rss_up, peak_rss_kib() - rss_before);
        if (!up.has_value()) {
            std::fprintf(stderr, "upload: %s\n", up.error().c_str());
            return 1;
        }
        for (Row& row : peers) {
            const double d = row.down();
            const double u = row.up();
            if (d < 0 || u < 0) return 1;
            row.best_down = std::min(row.best_down, d);
            row.best_up = std::min(row.best_up, u);
            row.best_connect = std::min(row.best_connect, row.connect());
        }
    }
    sftp_disconnect("bench");
    auto sha256 = [](const fs::path& path) {
        return test::run_process({"/usr/bin/sha256sum", "--", path.string()}, "",
                                 std::chrono::minutes(5))
            .out.substr(0, 64);
    };
    if (sha256(local) != sha256(got)) {
        std::fprintf(stderr, "the copies differ\n");
        return 1;
    }
    (void)remote(fmt::format("rm -rf -- '{}'", rdir));

    std::printf("%-36s %12s %12s\n", "", "download", "upload");
    std::printf("%-36s %9.1f MB/s %7.1f MB/s   (peak RSS +%llu / +%llu KiB)\n", "vashel",
                mb / our_down, mb / our_up, static_cast<unsigned long long>(rss_down),
                static_cast<unsigned long long>(rss_up));
    // The peers' times less their own start-up and login, which ours leaves out.
    for (Row& row : peers) {
        row.best_down -= row.best_connect;
        row.best_up -= row.best_connect;
    }
    for (const Row& row : peers) {
        std::printf("%-36s %9.1f MB/s %7.1f MB/s   ratio ours/theirs %.2f / %.2f\n",
                    row.name.c_str(), mb / row.best_down, mb / row.best_up,
                    row.best_down / our_down, row.best_up / our_up);
    }
    return 0;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    return vashel::bench_main(argc, argv);
}
