// Local files benchmark, in one run on this machine, warm cache, median of 3:
//   - listing a directory of 100,000 files (snapshot and its JSON) against `ls -l --color=never`
//     (goal: at most 2x its time);
//   - copying a 1 GiB file against `cp`, and a tree of 20,000 small files against `cp -r`
//     (goal: at least 0.8 of their throughput), with the growth of peak RSS during the 1 GiB
//     copy (goal: under 64 MiB).
//
// Run: build/bench/vashel-local-files-bench [work_dir] (default: a temporary directory under
// the build tree; needs about 3.5 GiB free). Copies alternate with cp, five of each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/fd_io.h"
#include "testing/test_support.h"
#include "transfer/local_files.h"
#include "transfer/local_listing.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median of three runs, each after `reset`.
double median3(const std::function<void()>& reset, const std::function<void()>& run) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        reset();
        t.push_back(seconds_of(run));
    }
    std::sort(t.begin(), t.end());
    return t[1];
}

// Medians of five runs of `a` and `b`, taken in turn so that neither side always goes first.
std::pair<double, double> alternating_medians(const std::function<void()>& reset,
                                              const std::function<void()>& a,
                                              const std::function<void()>& b) {
    std::vector<double> ta, tb;
    for (int i = 0; i < 5; ++i) {
        reset();
        ta.push_back(seconds_of(a));
        reset();
        tb.push_back(seconds_of(b));
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[2], tb[2]};
}

void run_or_die(const std::vector<std::string>& argv) {
    auto result = test::run_process(argv, "", std::chrono::minutes(10));
    if (result.exit_code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
        std::exit(1);
    }
}

// VmHWM or VmRSS of /proc/self/status, in KiB.
void copy_or_report(const fs::path& source, const fs::path& dir) {
    auto copied = copy_local_item(source.string(), dir.string(), std::nullopt);
    if (!copied.has_value()) std::fprintf(stderr, "%s\n", copied.error().c_str());
}

long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

int run(const fs::path& work) {
    // Listing.
    const fs::path many = work / "many";
    fs::create_directories(many);
    for (int i = 0; i < 100000; ++i) {
        ScopedFd fd(::open((many / fmt::format("file-{:06}.txt", i)).c_str(),
                           O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    size_t listed = 0;
    const double ours_list = median3([] {},
                                     [&] {
                                         auto snapshot = list_local_dir(many.string());
                                         listed = dump_compact(to_json(*snapshot)).size();
                                     });
    const double ls_list =
        median3([] {},
                [&] {
                    run_or_die({"/usr/bin/ls", "-l", "--color=never", many.string()});
                });
    std::printf(
        "list 100,000 files: vashel %.3f s (%zu bytes of JSON), ls -l %.3f s, ratio %.2f "
        "(goal <= 2)\n",
        ours_list, listed, ls_list, ours_list / ls_list);
    fs::remove_all(many);

    // One 1 GiB file.
    const fs::path big = work / "big.bin";
    {
        ScopedFd fd(::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
        std::string chunk(1 << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 % 251);
        for (int i = 0; i < 1024; ++i) {
            chunk[0] = static_cast<char>(i);
            (void)write_all_fd(fd.get(), chunk);
        }
    }
    const fs::path ours_dir = work / "ours", cp_dir = work / "cp";
    // Earlier copies' dirty pages are written out before each run, so neither side pays for
    // the other's write-back.
    auto reset = [&] {
        fs::remove_all(ours_dir);
        fs::remove_all(cp_dir);
        fs::create_directories(ours_dir);
        fs::create_directories(cp_dir);
        ::sync();
    };
    reset_peak_rss();
    const long rss_before = status_kib("VmRSS");
    reset();
    (void)copy_local_item(big.string(), ours_dir.string(), std::nullopt);
    const long rss_growth = status_kib("VmHWM") - rss_before;
    const auto [ours_big, cp_big] = alternating_medians(
        reset, [&] { copy_or_report(big, ours_dir); },
        [&] {
            run_or_die({"/usr/bin/cp", big.string(), cp_dir.string()});
        });
    std::printf(
        "copy 1 GiB file: vashel %.3f s (%.0f MiB/s), cp %.3f s (%.0f MiB/s), throughput "
        "ratio %.2f (goal >= 0.8); peak RSS growth %ld KiB (goal < 65536)\n",
        ours_big, 1024 / ours_big, cp_big, 1024 / cp_big, cp_big / ours_big, rss_growth);
    fs::remove(big);
    reset();

    // A tree of 20,000 small files.
    const fs::path tree = work / "tree";
    for (int d = 0; d < 100; ++d) {
        fs::create_directories(tree / fmt::format("dir-{:03}", d));
        for (int f = 0; f < 200; ++f) {
            test::write_file(tree / fmt::format("dir-{:03}/f-{:03}.txt", d, f),
                             std::string(static_cast<size_t>(100 + (d * f) % 3000), 'x'));
        }
    }
    const auto [ours_tree, cp_tree] = alternating_medians(
        reset, [&] { copy_or_report(tree, ours_dir); },
        [&] {
            run_or_die({"/usr/bin/cp", "-r", tree.string(), cp_dir.string()});
        });
    std::printf(
        "copy tree of 20,000 files: vashel %.3f s, cp -r %.3f s, throughput ratio %.2f "
        "(goal >= 0.8)\n",
        ours_tree, cp_tree, cp_tree / ours_tree);
    return 0;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::filesystem::path work = std::filesystem::path(argv[1]) / "vashel-bench";
        std::filesystem::create_directories(work);
        const int rc = vashel::run(work);
        std::filesystem::remove_all(work);
        return rc;
    }
    vashel::test::TempDir tmp;
    return vashel::run(tmp.path());
}
