// S3 transfer benchmark: s3_upload_file and s3_download_file of one large file against
// `aws s3 cp` (Debian's awscli) up and down, on one s3rver on 127.0.0.1 (no checking proxy),
// started with scripts/s3-test.sh. Each round runs both sides of a direction one after the other
// (which goes first alternates). Checks every copy byte for byte, prints the median MB/s, the
// median of the per-round ratios with their min–max, and how much our peak RSS grew during the
// transfers.
//
// Run: build/bench/vashel-s3-bench [megabytes=512] [rounds=5]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "s3/s3.h"
#include "testing/measure.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::peak_rss_kib;
using test::same_bytes;
using test::write_random_file;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using Measure = test::InterleavedMeasure;

// Returns 0 only if the server started, each transfer succeeded and the downloaded files equal the
// source.
int run(size_t megabytes, int rounds) {
    test::ScriptServer server("s3-test.sh");
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "s3-test.sh start failed: %s\n", error.c_str());
        return 1;
    }
    test::TempDir tmp;
    const fs::path source = tmp / "source.bin";
    write_random_file(source, megabytes);
    // Both clients use this one endpoint, bucket and key pair, so they differ only in their own
    // work.
    S3ConnectionArgs conn{server.env("VASHEL_S3_DIRECT_ENDPOINT"), "us-east-1",
                          server.env("VASHEL_S3_ACCESS_KEY"), server.env("VASHEL_S3_SECRET_KEY"),
                          server.env("VASHEL_S3_BUCKET")};
    // The config and credentials files point at /dev/null and HOME at the temporary folder, so the
    // user's own AWS settings cannot change the result.
    const std::vector<std::string> aws_env = {
        "AWS_ACCESS_KEY_ID=" + conn.access_key,  "AWS_SECRET_ACCESS_KEY=" + conn.secret_key,
        "AWS_DEFAULT_REGION=us-east-1",          "AWS_CONFIG_FILE=/dev/null",
        "AWS_SHARED_CREDENTIALS_FILE=/dev/null", "HOME=" + tmp.path().string()};
    auto aws = [&](const std::string& from, const std::string& to) {
        auto r = test::run_process({"/usr/bin/aws", "--endpoint-url", conn.endpoint, "s3", "cp",
                                    "--only-show-errors", from, to},
                                   "", std::chrono::minutes(10), aws_env);
        if (r.exit_code != 0)
            std::fprintf(stderr, "aws failed: %s%s\n", r.out.c_str(), r.err.c_str());
        return r.exit_code == 0;
    };
    const std::string bucket_url = "s3://" + conn.bucket + "/bench/";
    // Shared by the four transfer functions below. Once false it stays false, and the loop ends
    // after the current round.
    bool ok = true;

    const fs::path ours_file = tmp / "ours-down.bin";
    const fs::path aws_file = tmp / "aws-down.bin";
    Measure up, down;
    // A peak never falls, so the difference taken after the loop counts only growth beyond this
    // point: 40000 KiB here and 65000 later gives 25000. The aws process has its own memory and is
    // not included.
    const long rss = peak_rss_kib();
    for (int i = 0; i < rounds && ok; ++i) {
        // Uploads come before downloads in each round, because the downloads read the objects
        // stored here.
        up.round(
            i,
            [&] {
                auto r = s3_upload_file(conn, source.string(), "bench", "ours.bin");
                if (!r.has_value()) std::fprintf(stderr, "upload: %s\n", r.error().c_str());
                ok = ok && r.has_value();
            },
            [&] { ok = aws(source.string(), bucket_url + "aws.bin") && ok; });
        // The downloads cross over: ours fetches the object aws stored, and aws fetches ours.
        // Comparing both files with the source therefore checks our upload as well as our
        // download.
        down.round(
            i,
            [&] {
                auto r = s3_download_file(conn, "bench/aws.bin", ours_file.string());
                if (!r.has_value()) std::fprintf(stderr, "download: %s\n", r.error().c_str());
                ok = ok && r.has_value();
            },
            [&] { ok = aws(bucket_url + "ours.bin", aws_file.string()) && ok; });
    }
    const long rss_growth = peak_rss_kib() - rss;

    // A failed transfer would distort the medians, so no figures are printed.
    if (!ok) return 1;
    const bool exact = same_bytes(source, ours_file) && same_bytes(source, aws_file);
    // Converts MiB to millions of bytes: 512 MiB is about 536.9 MB, so a median of 4 s prints as
    // 134.2 MB/s.
    const double mb = static_cast<double>(megabytes) * 1.048576;
    std::printf("S3 transfer of %zu MiB on s3rver (127.0.0.1), bytes %s, %d interleaved rounds\n",
                megabytes, exact ? "identical" : "DIFFERENT", rounds);
    // The ratio is aws time over ours, so above 1 means ours was faster: 6 s against 4 s gives
    // 1.5.
    std::printf("  upload:   ours %.1f MB/s, aws s3 cp %.1f MB/s, aws/ours time %s\n",
                mb / test::median_of(up.ours), mb / test::median_of(up.theirs),
                test::spread_text(test::ratio_spread(up.ratios)).c_str());
    std::printf("  download: ours %.1f MB/s, aws s3 cp %.1f MB/s, aws/ours time %s\n",
                mb / test::median_of(down.ours), mb / test::median_of(down.theirs),
                test::spread_text(test::ratio_spread(down.ratios)).c_str());
    std::printf("  peak RSS growth over the transfers: %ld KiB\n", rss_growth);
    // Differing bytes still print the figures but make the exit status 1.
    return exact ? 0 : 1;
}

}  // namespace
}  // namespace vashel

// The zero passed to setenv keeps values already in the environment, so a caller can point the run
// at other directories.
int main(int argc, char** argv) {
    ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 0);
    ::setenv("VASHEL_BINARY_DIR", VASHEL_BENCH_BINARY_DIR, 0);
    const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 512;
    // atoi turns text that is not a number into 0, and max raises that to 1, so at least one round
    // supplies times and files to compare.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    return vashel::run(megabytes, rounds);
}
