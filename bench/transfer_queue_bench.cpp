// Transfer queue benchmark: one job of each kind on a large file, each against its peer in the
// same run: LocalCopy against cp; a LocalCopy of a tree of 10,000 small files against cp -r;
// SftpDownload and SftpUpload against OpenSSH `sftp -b` get and put through the loopback sshd of
// scripts/sshd-test.sh; S3Download and S3Upload against `aws s3 cp` on the s3rver of
// scripts/s3-test.sh (no checking proxy). Each pair runs interleaved over several rounds (the
// side that goes first alternates); it prints the median of the per-round peer/ours time ratios
// with their min-max (goal 0.8 or more; 0.9 for the tree), MB/s of the medians, the growth of our
// peak RSS during a job and the number of progress events per job (at most 100). Checks bytes.
//
// Run (as root, for the test sshd): build/bench/vashel-transfer-bench [megabytes=1024]
// VASHEL_BENCH_ROUNDS sets the rounds (default 5).
#include <libssh2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/events.h"
#include "ssh/sftp_sessions.h"
#include "ssh/ssh_connect.h"
#include "testing/measure.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "transfer/transfer_job.h"
#include "transfer/transfer_queue.h"

namespace vashel {
namespace {

using test::peak_rss_kib;
using test::same_bytes;
using test::write_random_file;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Times any callable by the steady clock, which changes to the system time do not affect.
template <typename F>
double seconds_of(F f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The result of one job. The flag ok stays false unless the job reports "completed", so a refused
// job and an expired deadline both count as failures.
struct JobFigures {
    double seconds = 0;
    long rss_growth_kib = 0;
    size_t progress_events = 0;
    bool ok = false;
};

// Runs one job on a queue of its own and waits for its end.
JobFigures run_job(TransferJobKind kind) {
    RecordingEventSink sink;
    // The sink is installed before the queue is built and, as locals go in reverse order, outlives
    // it, so events sent while the queue shuts down still find their receiver.
    ScopedEventSink scoped(&sink);
    TransferQueue queue([](const TransferJob& job, TransferProgress& progress) {
        return run_transfer_job(job, progress);
    });
    JobFigures figures;
    const long rss_before = peak_rss_kib();
    std::string id;
    // Only the work inside the lambda is timed, and a return in it ends the timed part and not
    // run_job(). Building the queue before and counting the events after stay outside the figure.
    figures.seconds = seconds_of([&] {
        auto enqueued = queue.enqueue(std::move(kind), 1);
        if (!enqueued.has_value()) {
            std::fprintf(stderr, "enqueue: %s\n", enqueued.error().c_str());
            return;
        }
        id = enqueued.value();
        // The limit of 20 minutes is the same one that run_peer() gives the peer's process.
        const auto deadline = Clock::now() + std::chrono::minutes(20);
        while (Clock::now() < deadline) {
            // The queue holds a single job, so the first final status found belongs to it and the
            // events need no matching by id.
            for (const auto& e : sink.events()) {
                const std::string status = e.payload.value("status", "");
                if (status == "completed" || status == "error" || status == "cancelled") {
                    figures.ok = status == "completed";
                    if (!figures.ok) {
                        std::fprintf(stderr, "job: %s\n", e.payload.value("message", "").c_str());
                    }
                    return;
                }
            }
            // The wait between two looks at the events can add up to about 5 ms to the measured
            // time, which matters only for very short jobs.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    figures.rss_growth_kib = peak_rss_kib() - rss_before;
    for (const auto& e : sink.events()) {
        // An event that has the status "copying" but carries a message is not counted as progress.
        if (e.payload.value("status", "") == "copying" && e.payload["message"].is_null())
            ++figures.progress_events;
    }
    return figures;
}

bool run_peer(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env = {}) {
    auto r = test::run_process(argv, input, std::chrono::minutes(20), env);
    // The peer's output is captured and shown only on failure, which keeps the report readable.
    if (r.exit_code != 0)
        std::fprintf(stderr, "%s failed: %s%s\n", argv[0].c_str(), r.out.c_str(), r.err.c_str());
    return r.exit_code == 0;
}

int bench_rounds() {
    const char* text = std::getenv("VASHEL_BENCH_ROUNDS");
    // Text that is no number becomes 0 and is raised to 1, so medians, minimum and maximum never
    // work on an empty list.
    return text != nullptr ? std::max(1, std::atoi(text)) : 5;
}

// One pair measured over interleaved rounds: our job's figures and the peer's seconds.
struct PairRun {
    // The three lists run in parallel, one entry per round.
    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<double> ratios;  // peer / ours per round
    // Figures of the last round only; the report takes memory growth and progress events from
    // here.
    JobFigures last;
    bool ok = true;
};

// Runs `ours` and `peer` `rounds` times, alternating which goes first; each side's reset runs
// before it to remove what it wrote the round before.
PairRun run_pair(const std::function<JobFigures()>& ours, const std::function<double()>& peer,
                 const std::function<void(const char* side)>& reset) {
    PairRun run;
    const int rounds = bench_rounds();
    for (int round = 0; round < rounds; ++round) {
        double peer_seconds = 0;
        auto run_ours = [&] {
            // The reset runs before ours() starts its own clock, so clearing old output is not
            // part of the time. The same holds for the peer below.
            reset("ours");
            run.last = ours();
            // One failed round marks the whole pair as failed, whatever the later rounds do.
            run.ok = run.ok && run.last.ok;
        };
        auto run_peer_side = [&] {
            reset("peer");
            peer_seconds = peer();
            // A peer that failed reports -1 seconds, which this test turns into a failed pair.
            run.ok = run.ok && peer_seconds > 0;
        };
        // Ours goes first in rounds 0, 2 and 4, the peer in 1 and 3, so neither side always
        // profits from file data the other has just brought into the cache.
        if (round % 2 == 0) {
            run_ours();
            run_peer_side();
        } else {
            run_peer_side();
            run_ours();
        }
        run.ours.push_back(run.last.seconds);
        run.peer.push_back(peer_seconds);
        // Above 1 means ours was faster: 1.2 s for the peer against 1.0 s for ours gives 1.20.
        run.ratios.push_back(peer_seconds / run.last.seconds);
    }
    return run;
}

void report(const char* what, double mb, const PairRun& run, const char* peer_name, bool exact) {
    const double ours = test::median_of(run.ours);
    const double peer = test::median_of(run.peer);
    // The ratio is the median of the rounds' own ratios and can differ from the quotient of the
    // two printed medians. With ours at 1, 2, 3 s and the peer at 3, 1, 2 s, both medians are 2 s,
    // yet the ratios 3, 0.5 and 0.67 have the median 0.67. The last word reads "DIFFERENT" also
    // when a round failed, not just when bytes differ.
    std::printf(
        "  %-13s ours %7.1f MB/s (%6.3f s), %-12s %7.1f MB/s (%6.3f s), ratio %.2f "
        "(min %.2f, max %.2f, %zu rounds), RSS +%ld KiB, %zu progress events, bytes %s\n",
        what, mb / ours, ours, peer_name, mb / peer, peer, test::median_of(run.ratios),
        *std::min_element(run.ratios.begin(), run.ratios.end()),
        *std::max_element(run.ratios.begin(), run.ratios.end()), run.ratios.size(),
        run.last.rss_growth_kib, run.last.progress_events,
        run.ok && exact ? "identical" : "DIFFERENT");
}

// Peer time of a whole process, or -1 when it failed.
double peer_seconds(const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<std::string>& env = {}) {
    bool ok = false;
    const double seconds = seconds_of([&] { ok = run_peer(argv, input, env); });
    return ok ? seconds : -1;
}

// 10,000 files of 1 to 8 KiB in 100 directories; answers the megabytes written.
double write_small_tree(const fs::path& top) {
    uint64_t bytes = 0;
    // The fixed start value yields the same sizes in every run, so results on the tree can be
    // compared between runs.
    uint32_t state = 12345;
    for (int d = 0; d < 100; ++d) {
        const fs::path dir = top / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) {
            state = state * 1103515245u + 12345u;
            // The low bits of such a generator repeat quickly, so they are shifted out. The
            // remainder is below 7168, which gives sizes from 1024 to 8191 bytes; the first state
            // is 3554416254, shifted 13884438, remainder 22, so the first file has 1046 bytes.
            const size_t size = 1024 + (state >> 8) % (7 * 1024);
            test::write_file(dir / ("f" + std::to_string(f) + ".txt"),
                             std::string(size, static_cast<char>('a' + (f + d) % 26)));
            bytes += size;
        }
    }
    // Megabytes are decimal here, as in run(), so the rates of all the pairs use one unit.
    return static_cast<double>(bytes) / 1e6;
}

bool same_tree(const fs::path& a, const fs::path& b) {
    // diff ends with 0 only when both trees have the same names and contents; a missing or
    // additional file counts as a difference too.
    const auto r = test::run_process({"/usr/bin/diff", "-r", "-q", "--", a.string(), b.string()},
                                     "", std::chrono::minutes(5));
    return r.exit_code == 0;
}

// Each section sets up its input, runs its pairs, compares the bytes and clears its output. A
// failed comparison or round is remembered in all and the run goes on; a server or connection that
// does not start ends it at once.
int run(size_t megabytes) {
    test::TempDir tmp;
    // Points TMPDIR at the run's own directory, so temporary files that honour it end up in there.
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path source = tmp / "source.bin";
    write_random_file(source, megabytes);
    // The size is given in MiB but reported in units of 1,000,000 bytes: 1024 MiB are about 1073.7
    // MB.
    const double mb = static_cast<double>(megabytes) * 1048576.0 / 1e6;
    bool all = true;
    std::printf("Transfer queue jobs of %zu MiB\n", megabytes);

    {  // Local copy against cp.
        auto run = run_pair(
            [&] {
                // The job is given a target directory and puts the file in it under its own name,
                // while cp below gets the full target path.
                return run_job(LocalCopyJob{source.string(), (tmp / "ours").string(), {}});
            },
            [&] {
                return peer_seconds(
                    {"/usr/bin/cp", "--", source.string(), (tmp / "cp" / "source.bin").string()},
                    "");
            },
            [&](const char* side) {
                const fs::path out = tmp / (std::string(side) == "ours" ? "ours" : "cp");
                // Both sides begin each round with an empty directory, so no round measures the
                // overwriting of an earlier copy.
                fs::remove_all(out);
                fs::create_directories(out);
            });
        // What is compared is the copy left by the last round; earlier ones were removed by the
        // reset.
        const bool exact = same_bytes(source, tmp / "ours" / "source.bin");
        report("LocalCopy", mb, run, "cp", exact);
        all = all && run.ok && exact;
        fs::remove_all(tmp / "ours");
        fs::remove_all(tmp / "cp");
    }

    {  // A tree of 10,000 small files against cp -r.
        const fs::path tree = tmp / "tree";
        const double tree_mb = write_small_tree(tree);
        auto run = run_pair(
            [&] {
                return run_job(LocalCopyJob{tree.string(), (tmp / "ours").string(), {}});
            },
            [&] {
                // The target must not exist yet: cp -r would then create a second tree inside it.
                // The reset provides this by emptying the directory before each round.
                return peer_seconds(
                    {"/usr/bin/cp", "-r", "--", tree.string(), (tmp / "cp" / "tree").string()}, "");
            },
            [&](const char* side) {
                const fs::path out = tmp / (std::string(side) == "ours" ? "ours" : "cp");
                fs::remove_all(out);
                fs::create_directories(out);
            });
        const bool exact = same_tree(tree, tmp / "ours" / "tree");
        report("LocalTree", tree_mb, run, "cp -r", exact);
        all = all && run.ok && exact;
        fs::remove_all(tmp / "ours");
        fs::remove_all(tmp / "cp");
        // Clears the source tree as well, since the later sections use just the single large file.
        fs::remove_all(tree);
    }

    {  // SFTP both ways against OpenSSH sftp -b.
        test::ScriptServer sshd("sshd-test.sh");
        std::string error;
        if (!sshd.start(error)) {
            std::fprintf(stderr, "sshd-test.sh start failed: %s\n", error.c_str());
            return 1;
        }
        SshConnectionInput input;
        input.host = "127.0.0.1";
        input.port = static_cast<uint16_t>(std::stoi(sshd.env("VASHEL_SSHD_PORT")));
        input.user = sshd.env("VASHEL_SSHD_USER");
        input.security_type = SshAuthMethod::Key;
        input.key_path = sshd.env("VASHEL_SSHD_KEY_ED25519");
        // The server's fingerprint is handed over as a known host, so the host key can be checked
        // without a stored list or a question.
        auto session = ssh_connect_and_auth(
            input, {KnownHost{"127.0.0.1", input.port, sshd.env("VASHEL_SSHD_HOST_FINGERPRINT")}});
        if (!session.has_value()) {
            std::fprintf(stderr, "connect: %s\n", session.error().c_str());
            return 1;
        }
        {
            // The lock has a scope of its own, so it is released before any job needs the session.
            auto guard = session.value()->lock();
            // The limit is in milliseconds: a blocking libssh2 call on this session gives up after
            // 15 seconds.
            libssh2_session_set_timeout(session.value()->raw(), 15000);
        }
        {
            // The map's lock also ends with this block. The jobs refer to the session by the name
            // "bench", so it has to be registered before the first one runs.
            auto map = lock_sftp_sessions();
            sftp_session_map_insert(*map.value());
            sftp_sessions_insert(*map.value(), "bench", session.value());
        }
        // The process id keeps the remote directory apart from one that another run may have left
        // behind.
        const std::string remote = "bench-" + std::to_string(::getpid());
        // With "-b -" the commands come from standard input, and the first one that fails ends
        // sftp with an error status. The host key options keep it from asking questions or writing
        // to the user's known hosts. Every call logs in anew, which counts in the peer's time,
        // while our session is connected before the measuring.
        const std::vector<std::string> sftp = {"/usr/bin/sftp",
                                               "-b",
                                               "-",
                                               "-q",
                                               "-i",
                                               sshd.env("VASHEL_SSHD_KEY_ED25519"),
                                               "-P",
                                               sshd.env("VASHEL_SSHD_PORT"),
                                               "-o",
                                               "StrictHostKeyChecking=no",
                                               "-o",
                                               "UserKnownHostsFile=/dev/null",
                                               "-o",
                                               "BatchMode=yes",
                                               sshd.env("VASHEL_SSHD_USER") + "@127.0.0.1"};
        // The call stands on the left of && so that it runs whatever all already holds.
        all = run_peer(sftp, "mkdir " + remote + "\n") && all;

        auto up = run_pair(
            [&] {
                return run_job(SftpUploadJob{"bench", source.string(), remote, "ours.bin"});
            },
            [&] {
                return peer_seconds(sftp, "put " + source.string() + " " + remote + "/peer.bin\n");
            },
            [](const char*) {});
        fs::create_directories(tmp / "down");
        // The directions are crossed: our job fetches what sftp uploaded, and sftp fetches what
        // our job uploaded. Both files must be on the server, so the upload pair has to come
        // first.
        auto down = run_pair(
            [&] {
                return run_job(SftpDownloadJob{"bench", remote + "/peer.bin",
                                               (tmp / "down").string(), "ours.bin"});
            },
            [&] {
                return peer_seconds(sftp, "get " + remote + "/ours.bin " +
                                              (tmp / "down" / "peer.bin").string() + "\n");
            },
            [](const char*) {});
        // The job's upload came back through OpenSSH, OpenSSH's upload through the job.
        const bool up_exact = same_bytes(source, tmp / "down" / "peer.bin");
        // Reading the peer's upload back through our job shows a fault in our download, as the
        // source itself is the reference.
        const bool down_exact = same_bytes(source, tmp / "down" / "ours.bin");
        report("SftpUpload", mb, up, "sftp put", up_exact);
        report("SftpDownload", mb, down, "sftp get", down_exact);
        all = all && up.ok && down.ok && up_exact && down_exact;
        (void)run_peer(
            sftp, "rm " + remote + "/ours.bin\nrm " + remote + "/peer.bin\nrmdir " + remote + "\n");
        fs::remove_all(tmp / "down");
        // The session is taken out of the map while the server still runs; sshd was declared first
        // in this block and is therefore destroyed last.
        auto map = lock_sftp_sessions();
        (void)sftp_sessions_remove(*map.value(), "bench");
    }

    {  // S3 both ways against aws s3 cp.
        test::ScriptServer server("s3-test.sh");
        std::string error;
        if (!server.start(error)) {
            std::fprintf(stderr, "s3-test.sh start failed: %s\n", error.c_str());
            return 1;
        }
        S3ConnectionArgs conn{server.env("VASHEL_S3_DIRECT_ENDPOINT"), "us-east-1",
                              server.env("VASHEL_S3_ACCESS_KEY"),
                              server.env("VASHEL_S3_SECRET_KEY"), server.env("VASHEL_S3_BUCKET")};
        // The keys come through the environment alone. With both configuration files set to
        // /dev/null and HOME in the temporary directory, the user's own aws settings cannot change
        // the measurement.
        const std::vector<std::string> aws_env = {
            "AWS_ACCESS_KEY_ID=" + conn.access_key,  "AWS_SECRET_ACCESS_KEY=" + conn.secret_key,
            "AWS_DEFAULT_REGION=us-east-1",          "AWS_CONFIG_FILE=/dev/null",
            "AWS_SHARED_CREDENTIALS_FILE=/dev/null", "HOME=" + tmp.path().string()};
        auto aws = [&](const std::string& from, const std::string& to) {
            return run_peer({"/usr/bin/aws", "--endpoint-url", conn.endpoint, "s3", "cp",
                             "--only-show-errors", from, to},
                            "", aws_env);
        };
        const std::string url = "s3://" + conn.bucket + "/bench/";
        auto up = run_pair(
            [&] {
                return run_job(S3UploadJob{conn, source.string(), "bench", "ours.bin"});
            },
            [&] {
                // This side returns the elapsed time even when aws fails, so run.ok does not show
                // such a failure; it is kept in all, which decides the exit status. The call comes
                // before && so that it is never skipped.
                return seconds_of([&] { all = aws(source.string(), url + "peer.bin") && all; });
            },
            [](const char*) {});
        // The directory must exist before the first download, since no reset creates it in this
        // pair.
        fs::create_directories(tmp / "down");
        // Crossed as in the SFTP section: each side downloads the object that the other one
        // uploaded, so this pair depends on the upload pair before it.
        auto down = run_pair(
            [&] {
                // The S3 job takes the full path of the target file, unlike the SFTP download,
                // which takes a directory and a name.
                return run_job(
                    S3DownloadJob{conn, "bench/peer.bin", (tmp / "down" / "ours.bin").string()});
            },
            [&] {
                return seconds_of([&] {
                    all = aws(url + "ours.bin", (tmp / "down" / "peer.bin").string()) && all;
                });
            },
            [](const char*) {});
        // The file that aws brought back is our upload, so this comparison judges our upload and
        // the next one our download.
        const bool up_exact = same_bytes(source, tmp / "down" / "peer.bin");
        const bool down_exact = same_bytes(source, tmp / "down" / "ours.bin");
        report("S3Upload", mb, up, "aws s3 cp", up_exact);
        report("S3Download", mb, down, "aws s3 cp", down_exact);
        all = all && up.ok && down.ok && up_exact && down_exact;
    }
    return all ? 0 : 1;
}

}  // namespace
}  // namespace vashel

// The source and binary directories compiled into the program are only defaults: the last argument
// 0 of setenv keeps a value that is already in the environment. They are set before run(), which
// starts the test servers.
int main(int argc, char** argv) {
    ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 0);
    ::setenv("VASHEL_BINARY_DIR", VASHEL_BENCH_BINARY_DIR, 0);
    const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 1024;
    return vashel::run(megabytes);
}
