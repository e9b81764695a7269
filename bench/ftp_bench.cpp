// FTP benchmark: ftp_download_file and ftp_upload_file of one large file against `curl -o` and
// `curl -T`, and ftp_list_dir of a 10,000-entry directory against curl's listing, all against
// the same throw-away vsftpd in one run. Each round runs both sides of a measure one after the
// other (which goes first alternates); printed are the median throughputs and times, the median of
// the per-round ratios with their min–max, and the growth of the process's peak RSS during the
// transfers (they stream, so it stays small).
//
// Run (as root, which vsftpd needs): build/bench/vashel-ftp-bench [megabytes=1024]
// [entries=10000] [rounds=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ftp/ftp.h"
#include "ftp/ftp_test_server.h"
#include "testing/measure.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::peak_rss_kib;
using test::same_bytes;
using test::write_random_file;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Repeats one 1 MiB block until `bytes` bytes are written, so a file of any size needs only that
// much memory.
void write_pattern_file(const fs::path& path, uint64_t bytes) {
    std::string chunk(1 << 20, '\0');
    // 131 is odd, so i * 131 mod 256 passes through all 256 byte values before it repeats: 0, 131,
    // 6, 137 and so on. The period of 256 divides the block size, so the pattern runs on unbroken
    // from one block to the next.
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 131) % 256);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (uint64_t left = bytes; left > 0;) {
        // The last block is cut to what is left. The explicit uint64_t keeps a remainder above the
        // range of a smaller size_t from being truncated before the comparison.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        std::fwrite(chunk.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

using Measure = test::InterleavedMeasure;

// Runs one curl process to its end and returns true only on exit status 0. The options shared by
// each measure are set here, and `extra` adds the direction, the local file and the URL.
// --show-error keeps the error text that --silent would otherwise drop, which is what gets printed
// on failure.
bool curl(const test::FtpTestServer& server, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--user",
                                     server.user() + ":" + server.password()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = test::run_process(argv, "", std::chrono::minutes(10));
    if (result.exit_code != 0) std::fprintf(stderr, "curl failed: %s\n", result.err.c_str());
    return result.exit_code == 0;
}

// Sets up the server and its files untimed, then runs the transfer rounds, then the listing
// rounds, and prints the results. The goals are only printed: a missed one does not change the
// exit status.
int run(int argc, char** argv) {
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10000;
    // At least one round, because the size check below reads files that only a finished round
    // leaves behind, and fs::file_size throws on a missing file.
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    ::setenv("VASHEL_SOURCE_DIR", VASHEL_BENCH_SOURCE_DIR, 0);
    ::setenv("VASHEL_BINARY_DIR", VASHEL_BENCH_BINARY_DIR, 0);

    test::FtpTestServer server;
    std::string error;
    const auto started = server.start({"--vsftpd"}, error);
    if (started != test::FtpTestServer::Start::Ok) {
        std::fprintf(stderr, "vsftpd did not start: %s\n", error.c_str());
        // Unavailable gets an exit status of its own, so that a caller can tell it from the other
        // start failures, which give 1.
        return started == test::FtpTestServer::Start::Unavailable ? 77 : 1;
    }
    test::TempDir local;
    const fs::path root = server.root();
    const std::string home = root.string();
    // MiB to bytes: 1024 << 20 is 1,073,741,824.
    const uint64_t bytes = megabytes << 20;
    // The test files are written straight into the served directory, not over FTP, so the set-up
    // needs no working upload.
    write_pattern_file(root / "big.bin", bytes);
    fs::create_directories(root / "many");
    for (int i = 0; i < entries; ++i) {
        // The stream is a temporary that closes at the end of the statement, so the loop holds one
        // open file at a time however many entries are asked for.
        std::ofstream(root / "many" / fmt::format("file-{:05}.txt", i)) << i;
    }
    // curl takes URL paths relative to the login directory, which is the served root.
    const std::string url = fmt::format("ftp://127.0.0.1:{}", server.port());

    FtpLogin login{server.host(), server.port(), server.user(), server.password(), std::nullopt};
    // Connected once, before the first round; the calls below name this connection by the same id,
    // "bench", until ftp_disconnect. Each curl run is a new process that has to log in again
    // within its measured time.
    if (auto connected = ftp_connect("bench", login); !connected.has_value()) {
        std::fprintf(stderr, "connect failed: %s\n", connected.error().c_str());
        return 1;
    }
    // Taken after the set-up, so memory already used for the pattern block and the server start is
    // part of the baseline and does not count as growth.
    const uint64_t rss_before = peak_rss_kib();
    Measure down, up, list;
    size_t listed = 0;
    bool ok = true;
    // The first failure on either side ends the loop, so no medians are printed from a broken run.
    for (int i = 0; i < rounds && ok; ++i) {
        ok = down.round(
            i,
            [&] {
                // The target is a directory: the file arrives as ours/big.bin, which is the path
                // the upload and the size check read.
                auto r =
                    ftp_download_file("bench", home + "/big.bin", (local / "ours").string(), {});
                if (!r.has_value()) std::fprintf(stderr, "download: %s\n", r.error().c_str());
                return r.has_value();
            },
            [&] {
                return curl(server, {"-o", (local / "curl.bin").string(), url + "/big.bin"});
            });
        // Uploads must follow the downloads of the same round, because each side sends back the
        // local copy it has just fetched. The `ok &&` skips them when a download failed.
        ok = ok && up.round(
                       i,
                       [&] {
                           // The separate remote name keeps the upload from replacing big.bin, the
                           // source of the next round's download.
                           auto r = ftp_upload_file("bench", (local / "ours" / "big.bin").string(),
                                                    home, std::string("up-ours.bin"));
                           if (!r.has_value())
                               std::fprintf(stderr, "upload: %s\n", r.error().c_str());
                           return r.has_value();
                       },
                       [&] {
                           return curl(server,
                                       {"-T", (local / "curl.bin").string(), url + "/up-curl.bin"});
                       });
    }
    // Read before the listings start, so that the memory they use is not counted as transfer
    // growth.
    const uint64_t rss_after = peak_rss_kib();
    for (int i = 0; i < rounds && ok; ++i) {
        ok = list.round(
            i,
            [&] {
                auto r = ftp_list_dir("bench", home + "/many");
                if (!r.has_value()) std::fprintf(stderr, "list: %s\n", r.error().c_str());
                // Keeps the entry count of the latest round for the report, where it shows that
                // the listing was complete.
                if (r.has_value()) listed = r.value().entries.size();
                return r.has_value();
            },
            [&] {
                // The trailing slash makes curl list the directory instead of fetching a file
                // called "many".
                return curl(server, {"-o", (local / "list.txt").string(), url + "/many/"});
            });
    }
    // Reached after a failed round too, so the connection is closed before either return.
    ftp_disconnect("bench");
    if (!ok) return 1;

    // Compares sizes only, not contents, and only for the files our side moved. The upload's
    // source is the downloaded copy.
    const bool same = fs::file_size(local / "ours" / "big.bin") == bytes &&
                      fs::file_size(root / "up-ours.bin") == bytes;
    // The measured times are in seconds: 1024 MiB with a median of 2 s gives 512 MiB/s.
    auto mbps = [&](const std::vector<double>& seconds) {
        return static_cast<double>(megabytes) / test::median_of(seconds);
    };
    std::printf("file: %llu MiB, transfers complete and sized right: %s\n",
                static_cast<unsigned long long>(megabytes), same ? "yes" : "NO");
    std::printf("%d interleaved rounds; ratio: median of the per-round ratios (min–max)\n", rounds);
    // The ratio is curl's time over ours, so above 1 means we were faster; 1.2 means curl took 1.2
    // times as long.
    std::printf("download: ours %.0f MiB/s, curl %.0f MiB/s, curl/ours time %s (goal >= 1.2)\n",
                mbps(down.ours), mbps(down.theirs),
                test::spread_text(test::ratio_spread(down.ratios)).c_str());
    std::printf("upload:   ours %.0f MiB/s, curl %.0f MiB/s, curl/ours time %s (goal >= 0.8)\n",
                mbps(up.ours), mbps(up.theirs),
                test::spread_text(test::ratio_spread(up.ratios)).c_str());
    std::vector<double> list_ratios;
    // The listing goal is stated the other way round, as our time over curl's, so each round's
    // ratio is inverted before the median and range are taken. A range of 0.5–0.8 becomes 1.25–2,
    // with its ends swapped.
    for (double r : list.ratios)
        list_ratios.push_back(1 / r);
    std::printf("list %zu entries: ours %.1f ms, curl %.1f ms, ours/curl time %s (goal <= 2)\n",
                listed, test::median_of(list.ours) * 1000, test::median_of(list.theirs) * 1000,
                test::spread_text(test::ratio_spread(list_ratios)).c_str());
    std::printf("peak RSS growth during the transfers: %.1f MiB (goal < 64)\n",
                static_cast<double>(rss_after - rss_before) / 1024);
    return 0;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    return vashel::run(argc, argv);
}
