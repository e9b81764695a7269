// Transfer queue benchmark: one job of each kind on a large file, each against its peer in the
// same run: LocalCopy against cp; SftpDownload and SftpUpload against OpenSSH `sftp -b` get and
// put through the loopback sshd of scripts/sshd-test.sh; S3Download and S3Upload against
// `aws s3 cp` on the s3rver of scripts/s3-test.sh (no checking proxy). Checks the bytes, prints
// MB/s, the peer/ours time ratios (goal 0.8 or more), the growth of our peak RSS during each job
// and the number of progress events per job (at most 100).
//
// Run (as root, for the test sshd): build/bench/vashel-transfer-bench [megabytes=1024]
#include <libssh2.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

template <typename F>
double seconds_of(F f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct JobFigures {
    double seconds = 0;
    long rss_growth_kib = 0;
    size_t progress_events = 0;
    bool ok = false;
};

// Runs one job on a queue of its own and waits for its end.
JobFigures run_job(TransferJobKind kind) {
    RecordingEventSink sink;
    ScopedEventSink scoped(&sink);
    TransferQueue queue([](const TransferJob& job, TransferProgress& progress) {
        return run_transfer_job(job, progress);
    });
    JobFigures figures;
    const long rss_before = peak_rss_kib();
    std::string id;
    figures.seconds = seconds_of([&] {
        auto enqueued = queue.enqueue(std::move(kind), 1);
        if (!enqueued.has_value()) {
            std::fprintf(stderr, "enqueue: %s\n", enqueued.error().c_str());
            return;
        }
        id = enqueued.value();
        const auto deadline = Clock::now() + std::chrono::minutes(20);
        while (Clock::now() < deadline) {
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
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    figures.rss_growth_kib = peak_rss_kib() - rss_before;
    for (const auto& e : sink.events()) {
        if (e.payload.value("status", "") == "copying" && e.payload["message"].is_null())
            ++figures.progress_events;
    }
    return figures;
}

bool run_peer(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env = {}) {
    auto r = test::run_process(argv, input, std::chrono::minutes(20), env);
    if (r.exit_code != 0)
        std::fprintf(stderr, "%s failed: %s%s\n", argv[0].c_str(), r.out.c_str(), r.err.c_str());
    return r.exit_code == 0;
}

void report(const char* what, double mb, const JobFigures& ours, const char* peer_name, double peer,
            bool exact) {
    std::printf(
        "  %-13s ours %7.1f MB/s (%6.2f s), %-12s %7.1f MB/s (%6.2f s), ratio %.2f, "
        "RSS +%ld KiB, %zu progress events, bytes %s\n",
        what, mb / ours.seconds, ours.seconds, peer_name, mb / peer, peer, peer / ours.seconds,
        ours.rss_growth_kib, ours.progress_events, ours.ok && exact ? "identical" : "DIFFERENT");
}

int run(size_t megabytes) {
    test::TempDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path source = tmp / "source.bin";
    write_random_file(source, megabytes);
    const double mb = static_cast<double>(megabytes) * 1048576.0 / 1e6;
    bool all = true;
    std::printf("Transfer queue jobs of %zu MiB\n", megabytes);

    {  // Local copy against cp.
        fs::create_directories(tmp / "ours");
        fs::create_directories(tmp / "cp");
        const auto ours = run_job(LocalCopyJob{source.string(), (tmp / "ours").string(), {}});
        const double peer = seconds_of([&] {
            all = run_peer(
                      {"/usr/bin/cp", "--", source.string(), (tmp / "cp" / "source.bin").string()},
                      "") &&
                  all;
        });
        const bool exact = same_bytes(source, tmp / "ours" / "source.bin");
        report("LocalCopy", mb, ours, "cp", peer, exact);
        all = all && ours.ok && exact;
        fs::remove_all(tmp / "ours");
        fs::remove_all(tmp / "cp");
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
        auto session = ssh_connect_and_auth(
            input, {KnownHost{"127.0.0.1", input.port, sshd.env("VASHEL_SSHD_HOST_FINGERPRINT")}});
        if (!session.has_value()) {
            std::fprintf(stderr, "connect: %s\n", session.error().c_str());
            return 1;
        }
        {
            auto guard = session.value()->lock();
            libssh2_session_set_timeout(session.value()->raw(), 15000);
        }
        {
            auto map = lock_sftp_sessions();
            sftp_session_map_insert(*map.value());
            sftp_sessions_insert(*map.value(), "bench", session.value());
        }
        const std::string remote = "bench-" + std::to_string(::getpid());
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
        all = run_peer(sftp, "mkdir " + remote + "\n") && all;

        const auto up = run_job(SftpUploadJob{"bench", source.string(), remote, "ours.bin"});
        const double peer_up = seconds_of([&] {
            all = run_peer(sftp, "put " + source.string() + " " + remote + "/peer.bin\n") && all;
        });
        fs::create_directories(tmp / "down");
        const auto down = run_job(
            SftpDownloadJob{"bench", remote + "/peer.bin", (tmp / "down").string(), "ours.bin"});
        const double peer_down = seconds_of([&] {
            all = run_peer(sftp, "get " + remote + "/ours.bin " +
                                     (tmp / "down" / "peer.bin").string() + "\n") &&
                  all;
        });
        // The job's upload came back through OpenSSH, OpenSSH's upload through the job.
        const bool up_exact = same_bytes(source, tmp / "down" / "peer.bin");
        const bool down_exact = same_bytes(source, tmp / "down" / "ours.bin");
        report("SftpUpload", mb, up, "sftp put", peer_up, up_exact);
        report("SftpDownload", mb, down, "sftp get", peer_down, down_exact);
        all = all && up.ok && down.ok && up_exact && down_exact;
        (void)run_peer(
            sftp, "rm " + remote + "/ours.bin\nrm " + remote + "/peer.bin\nrmdir " + remote + "\n");
        fs::remove_all(tmp / "down");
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
        const auto up = run_job(S3UploadJob{conn, source.string(), "bench", "ours.bin"});
        const double peer_up =
            seconds_of([&] { all = aws(source.string(), url + "peer.bin") && all; });
        fs::create_directories(tmp / "down");
        const auto down =
            run_job(S3DownloadJob{conn, "bench/peer.bin", (tmp / "down" / "ours.bin").string()});
        const double peer_down = seconds_of(
            [&] { all = aws(url + "ours.bin", (tmp / "down" / "peer.bin").string()) && all; });
        const bool up_exact = same_bytes(source, tmp / "down" / "peer.bin");
        const bool down_exact = same_bytes(source, tmp / "down" / "ours.bin");
        report("S3Upload", mb, up, "aws s3 cp", peer_up, up_exact);
        report("S3Download", mb, down, "aws s3 cp", peer_down, down_exact);
        all = all && up.ok && down.ok && up_exact && down_exact;
    }
    return all ? 0 : 1;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 0);
    ::setenv("VASHEL_BINARY_DIR", VASHEL_BENCH_BINARY_DIR, 0);
    const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 1024;
    return vashel::run(megabytes);
}
