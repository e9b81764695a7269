// SFTP copy benchmark: sftp_copy_to_local and sftp_copy_from_local of one large file through the
// loopback sshd, against OpenSSH's `sftp -b` (get, put) and `scp` of the same file in the same
// run, each with OpenSSH's default cipher and with the cipher our session negotiated. Every side
// is timed whole, as a user sees it: ours from sftp_connect to sftp_disconnect, each peer as its
// whole process. Ours also runs as a whole process of its own (this program with --once), and
// the two figures of ours are compared (they should agree within 5 %). The sides run
// interleaved over VASHEL_BENCH_ROUNDS (5) rounds, the first side alternating; it prints the
// cipher and MAC our session negotiated, MB/s of the median times, the median of the per-round
// peer/ours time ratios with min-max against each of ours, and how much our peak RSS grew
// during each copy.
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

// Connection facts of the sshd under test, keyed by the names of its environment variables.
// bench_main fills it from the started server or from an environment file, once_main from its
// arguments, and the copies then read it through the accessors below.
struct Peer {
    std::map<std::string, std::string> vars;
    // An absent key answers an empty string, so a missing variable shows up later, as an empty
    // argument to a client or as an exception from std::stoi in connect_args.
    std::string env(const std::string& key) const {
        auto it = vars.find(key);
        return it == vars.end() ? std::string() : it->second;
    }
    // Options shared by ssh, sftp and scp. -F /dev/null keeps the user's and the system's client
    // configuration out of the timing. BatchMode makes a client fail where it would otherwise wait
    // for a password. IdentitiesOnly limits it to the given key. The host key is accepted and
    // written nowhere, and LogLevel=ERROR drops the notice about that.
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
    // The clock starts before the process is spawned, so start-up, connect, authentication and
    // exit all count. The ten-minute limit bounds a hung client.
    const auto start = Clock::now();
    const test::ProcessResult result = test::run_process(argv, input, std::chrono::minutes(10));
    if (result.exit_code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
        return -1;
    }
    return seconds_of(start);
}

// `-b -` makes sftp read its commands from standard input, which is where timed_run sends `batch`.
// In batch mode sftp stops with a non-zero exit code when a get or put fails, and that becomes the
// negative result. An empty `cipher` leaves out -c, so OpenSSH negotiates its own default.
double openssh_sftp(const Peer& peer, const std::string& batch, const std::string& cipher) {
    std::vector<std::string> argv = {"/usr/bin/sftp", "-q", "-b", "-", "-P", peer.port()};
    for (auto& o : peer.options())
        argv.push_back(o);
    if (!cipher.empty()) argv.insert(argv.end(), {"-c", cipher});
    argv.push_back(peer.login());
    return timed_run(argv, batch);
}

// One of `from` and `to` is a plain local path and the other has the form login:path, which
// decides the direction. Both follow the options, as scp expects; an empty `cipher` again means
// the default.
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

// Takes a copy because it sorts, and callers still need the round order for ratios_of. {3, 1, 2}
// gives values[1] = 2 of the sorted list; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5; an empty list
// gives 0.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Ratios {
    double median = 0, min = 0, max = 0;
};

// Divides round by round, so that a disturbance lasting a whole round hits both times of a pair.
// Peer times {6, 4} against ours {3, 4} give ratios {2, 1}: median 1.5, min 1, max 2. A ratio
// above 1 means the peer took longer. Both lists must hold their rounds in the same order; surplus
// entries of the longer one are ignored.
Ratios ratios_of(const std::vector<double>& peer, const std::vector<double>& ours) {
    std::vector<double> r;
    for (size_t i = 0; i < peer.size() && i < ours.size(); ++i)
        r.push_back(peer[i] / ours[i]);
    if (r.empty()) return {};
    return {median_of(r), *std::min_element(r.begin(), r.end()),
            *std::max_element(r.begin(), r.end())};
}

// The id "bench" is the handle that our_copy and the cipher query use afterwards, so it must stay
// the same in all three. The port has to be present, since std::stoi throws on an empty string.
SftpConnectArgs connect_args(const Peer& peer) {
    SftpConnectArgs args;
    args.sftp_id = "bench";
    args.host = peer.host();
    args.port = static_cast<uint16_t>(std::stoi(peer.port()));
    args.username = peer.env("VASHEL_SSHD_USER");
    args.security_type = SshAuthMethod::Key;
    args.key_path = peer.env("VASHEL_SSHD_KEY_ED25519");
    return args;
}

enum class Direction { Down, Up };

// Our whole side: connect, copy, disconnect. False with the error printed when it failed.
bool our_copy(const Peer& peer, Direction direction, const std::string& remote,
              const std::string& local_dir, const std::string& local_file) {
    // A failed connect returns before sftp_disconnect, while a failed copy still passes through
    // it, so the session id is free for the next round.
    if (auto connected = sftp_connect(connect_args(peer)); !connected.has_value()) {
        std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
        return false;
    }
    // `remote` means a file for Down and a directory for Up. `local_dir` is read only when
    // downloading and `local_file` only when uploading. The upload gets the fixed name up.bin,
    // which keeps it apart from the peers' peer.bin in the same remote directory.
    auto copied = direction == Direction::Down
                      ? sftp_copy_to_local("bench", remote, local_dir, std::nullopt)
                      : sftp_copy_from_local("bench", local_file, remote, std::string("up.bin"));
    sftp_disconnect("bench");
    if (!copied.has_value()) std::fprintf(stderr, "copy: %s\n", copied.error().c_str());
    return copied.has_value();
}

// The child of --once: `--once down|up HOST PORT USER KEY REMOTE LOCAL_DIR LOCAL_FILE`.
int once_main(int argc, char** argv) {
    // Program name, --once and eight values make ten entries, so argv[9] is the last one read.
    // Exit code 2 marks a short command line and 1 a failed copy; timed_run treats both as
    // failure.
    if (argc < 10) return 2;
    Peer peer;
    // The fingerprint isn't passed on, because connect_args doesn't read it; it reaches our side
    // through config.yaml instead.
    peer.vars = {{"VASHEL_SSHD_HOST", argv[3]},
                 {"VASHEL_SSHD_PORT", argv[4]},
                 {"VASHEL_SSHD_USER", argv[5]},
                 {"VASHEL_SSHD_KEY_ED25519", argv[6]}};
    const Direction direction = std::string(argv[2]) == "down" ? Direction::Down : Direction::Up;
    return our_copy(peer, direction, argv[7], argv[8], argv[9]) ? 0 : 1;
}

int bench_main(int argc, char** argv) {
    // Has to come before argv[1] is parsed as a size, because std::stoull throws on "--once".
    if (argc > 1 && std::string(argv[1]) == "--once") return once_main(argc, argv);
    const uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
    // Shifting by 20 multiplies by 1048576, so the default 1024 becomes 1073741824 bytes.
    const uint64_t bytes = megabytes << 20;
    if (std::getenv("VASHEL_SOURCE_DIR") == nullptr) {
        ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 1);
    }
    // Declared before the environment overrides and the server: locals are destroyed in reverse
    // order, so the directory goes after everything that points into it.
    test::TempDir dir;
    test::ScopedEnv home("HOME", (dir / "home").string());
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    test::ScopedEnv agent("SSH_AUTH_SOCK", std::nullopt);
    fs::create_directories(dir / "xdg" / "vashel");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "down");

    Peer peer;
    test::ScriptServer sshd("sshd-test.sh");
    // With an environment file the server object above stays unstarted, and the sshd named in the
    // file is used.
    if (argc > 2) {
        std::ifstream in(argv[2]);
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=' only, so a value may contain more of them: "A=b=c" stores
            // "b=c" under A. Lines without '=' are skipped, and a repeated key keeps its last
            // value. Quotes would stay part of the value.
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
    // The temporary stream is flushed and closed at the end of this statement, which has to happen
    // before the first sftp_connect below. Doubled braces are fmt's escape for the literal braces
    // of the YAML entry.
    std::ofstream(dir / "xdg" / "vashel" / "config.yaml")
        << fmt::format("version: 2\nknownHosts:\n  - {{host: {}, port: {}, fingerprint: \"{}\"}}\n",
                       peer.host(), peer.port(), peer.env("VASHEL_SSHD_HOST_FINGERPRINT"));

    std::vector<std::string> shell = {"/usr/bin/ssh", "-p", peer.port()};
    for (auto& o : peer.options())
        shell.push_back(o);
    shell.push_back(peer.login());
    // ssh hands the command to the remote user's shell, so $HOME and $(...) in it are expanded
    // over there. Set-up, checksum and clean-up go this way, outside the timings.
    auto remote = [&](const std::string& command) {
        std::vector<std::string> argv = shell;
        argv.push_back(command);
        return test::run_process(argv, "", std::chrono::minutes(10));
    };
    // Random content leaves nothing for compression to gain. The steps are joined with && so that
    // the exit code covers them all, and only the final echo prints, which makes the output the
    // new directory's path.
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

    // An untimed session, opened only to learn the negotiated methods before the list of sides is
    // built, since the peers' second pass needs the cipher's name.
    if (auto connected = sftp_connect(connect_args(peer)); !connected.has_value()) {
        std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
        return 1;
    }
    std::string cipher;
    std::string mac;
    {
        // The enclosing block releases the lock and the session handle before sftp_disconnect is
        // called.
        auto session = find_sftp_session("bench", "missing").value();
        auto guard = session->lock();
        auto method = [&](int kind) {
            // libssh2 answers a null pointer when it has no method to report, and a std::string
            // can't be built from one.
            const char* name = libssh2_session_methods(session->raw(), kind);
            return std::string(name != nullptr ? name : "");
        };
        // CS is the client-to-server direction, the one an upload's data takes.
        cipher = method(LIBSSH2_METHOD_CRYPT_CS);
        mac = method(LIBSSH2_METHOD_MAC_CS);
    }
    sftp_disconnect("bench");

    // Decimal megabytes for the MB/s figures, unlike the MiB in the heading: 1024 MiB is about
    // 1073.7 MB.
    const double mb = static_cast<double>(bytes) / 1e6;
    const char* rounds_text = std::getenv("VASHEL_BENCH_ROUNDS");
    // std::atoi gives 0 for text that isn't a number, and std::max turns that and negative values
    // into one round.
    const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 5;
    std::printf(
        "file: %llu MiB; our session's cipher: %s, MAC: %s; medians of %d interleaved rounds, "
        "every side whole (connect to disconnect, or the whole process)\n",
        static_cast<unsigned long long>(megabytes), cipher.c_str(), mac.c_str(), rounds);

    // Both of our downloads land here, and all sides upload this file. Peers download to `got`, so
    // they don't replace the upload source and the two results can be compared at the end.
    const fs::path local = dir / "down" / "src.bin";
    const fs::path got = dir / "down" / "peer.bin";
    // One competitor. `down` and `up` run a whole copy and answer seconds, or a negative number on
    // failure. Each round adds one entry to down_s and one to up_s, which lets ratios_of pair two
    // sides by index.
    struct Side {
        std::string name;
        std::function<double()> down;
        std::function<double()> up;
        std::vector<double> down_s, up_s;
    };
    // The link gives the path of the running program whatever argv[0] or the working directory
    // says.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Argument order must match what once_main reads. `self` is captured by value and the rest by
    // reference, so the closure can be copied into a Side as long as it runs inside bench_main.
    auto once = [&, self](const char* direction) {
        return timed_run({self, "--once", direction, peer.host(), peer.port(),
                          peer.env("VASHEL_SSHD_USER"), peer.env("VASHEL_SSHD_KEY_ED25519"),
                          std::string(direction) == "down" ? rsrc : rdir, (dir / "down").string(),
                          local.string()});
    };
    uint64_t rss_down = 0;
    uint64_t rss_up = 0;
    auto in_process = [&](Direction direction) {
        const uint64_t rss_before = peak_rss_kib();
        const auto start = Clock::now();
        const bool ok = our_copy(peer, direction, direction == Direction::Down ? rsrc : rdir,
                                 (dir / "down").string(), local.string());
        const double seconds = seconds_of(start);
        uint64_t& rss = direction == Direction::Down ? rss_down : rss_up;
        // A peak doesn't fall back after a copy, so later rounds tend to show no growth. From
        // 20000 to 26000 KiB the first round gives 6000 and an equal second one gives 0; taking
        // the maximum keeps the 6000.
        rss = std::max(rss, peak_rss_kib() - rss_before);
        // A short download counts as a failure even when the copy reported success. Contents are
        // compared once, after the rounds.
        if (ok && direction == Direction::Down && fs::file_size(local) != bytes) return -1.0;
        return ok ? seconds : -1.0;
    };
    std::vector<Side> sides;
    auto add = [&](std::string name, std::function<double()> down, std::function<double()> up) {
        Side side;
        side.name = std::move(name);
        side.down = std::move(down);
        side.up = std::move(up);
        sides.push_back(std::move(side));
    };
    // Order of registration matters: the report and the first round rely on index 0 being this
    // process and index 1 the whole process.
    add(
        "vashel (in this process)", [&] { return in_process(Direction::Down); },
        [&] { return in_process(Direction::Up); });
    add(
        "vashel (whole process)", [=] { return once("down"); }, [=] { return once("up"); });
    // The empty string stands for OpenSSH's default. `c` refers into a list that ends with the
    // loop, but [=] copies the string itself into each closure, so the closures can run later.
    for (const std::string& c : {std::string(), cipher}) {
        const std::string label = c.empty() ? "default cipher" : c;
        add(
            "sftp -b (" + label + ")",
            [=, &peer] {
                return openssh_sftp(peer, fmt::format("get {} {}\n", rsrc, got.string()), c);
            },
            [=, &peer] {
                return openssh_sftp(peer, fmt::format("put {} {}/peer.bin\n", local.string(), rdir),
                                    c);
            });
        add(
            "scp (" + label + ")",
            [=, &peer] { return openssh_scp(peer, peer.login() + ":" + rsrc, got.string(), c); },
            [=, &peer] {
                return openssh_scp(peer, local.string(), peer.login() + ":" + rdir + "/peer.bin",
                                   c);
            });
    }

    // Our download first in the first round, so that the uploads have a local file to send.
    for (int round = 0; round < rounds; ++round) {
        std::vector<size_t> order(sides.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Even rounds run 0 to 5 and odd rounds 5 to 0, so no side keeps the advantage or the cost
        // of a fixed place.
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        if (round == 0) {
            Side& ours = sides[0];
            ours.down_s.push_back(ours.down());
            if (ours.down_s.back() < 0) return 1;
        }
        for (size_t i : order) {
            Side& side = sides[i];
            // This one was already timed above; running it again would give side 0 an extra entry
            // and shift its pairs in ratios_of.
            if (!(round == 0 && i == 0)) {
                const double d = side.down();
                if (d < 0) return 1;
                side.down_s.push_back(d);
            }
        }
        // Uploads start once all downloads of the round are done, so the upload source isn't
        // rewritten between them.
        for (size_t i : order) {
            const double u = sides[i].up();
            if (u < 0) return 1;
            sides[i].up_s.push_back(u);
        }
    }
    // The first 64 characters of sha256sum's output are the hex digest; cutting there drops the
    // file name, which differs between the copies.
    auto sha256 = [](const fs::path& path) {
        return test::run_process({"/usr/bin/sha256sum", "--", path.string()}, "",
                                 std::chrono::minutes(5))
            .out.substr(0, 64);
    };
    // Each name was overwritten in every round, so this compares the last download of ours with
    // the last one of a peer.
    if (sha256(local) != sha256(got)) {
        std::fprintf(stderr, "the copies differ\n");
        return 1;
    }
    // up.bin is written by both of our sides, so this covers whichever of them uploaded last.
    const std::string up_sum = remote(fmt::format("sha256sum -- '{}/up.bin'", rdir)).out;
    if (up_sum.substr(0, 64) != sha256(local)) {
        std::fprintf(stderr, "our upload differs\n");
        return 1;
    }
    (void)remote(fmt::format("rm -rf -- '{}'", rdir));

    // Every peer against both of ours: this process's figure and the whole process's.
    const Side& ours = sides[0];
    const Side& whole = sides[1];
    std::printf("%-32s %12s %12s\n", "", "download", "upload");
    std::printf("%-32s %7.1f MB/s %7.1f MB/s   (peak RSS +%llu / +%llu KiB)\n", ours.name.c_str(),
                mb / median_of(ours.down_s), mb / median_of(ours.up_s),
                static_cast<unsigned long long>(rss_down), static_cast<unsigned long long>(rss_up));
    // `against` is the divisor, so 2.00 means that `side` needed twice its time.
    auto print_ratios = [&](const char* label, const Side& side, const Side& against) {
        const Ratios down = ratios_of(side.down_s, against.down_s);
        const Ratios up = ratios_of(side.up_s, against.up_s);
        std::printf("%-32s %12s time theirs/%s: down %.2f (%.2f-%.2f), up %.2f (%.2f-%.2f)\n", "",
                    "", label, down.median, down.min, down.max, up.median, up.min, up.max);
    };
    // Starts at 1, so the whole-process figure is itself set against the in-process one; that line
    // shows how well the two agree. From index 2 on, the peers get a second line against the whole
    // process.
    for (size_t i = 1; i < sides.size(); ++i) {
        const Side& side = sides[i];
        std::printf("%-32s %7.1f MB/s %7.1f MB/s\n", side.name.c_str(), mb / median_of(side.down_s),
                    mb / median_of(side.up_s));
        print_ratios("ours in this process", side, ours);
        if (i > 1) print_ratios("ours as a whole process", side, whole);
    }
    return 0;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    return vashel::bench_main(argc, argv);
}
