// Helpers of the benchmarks: peak memory of this process, large files of random bytes, a
// byte-for-byte comparison of two files, and the spread of per-round ratios. For tests and bench/
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

namespace vashel::test {

// The peak resident set size of this process so far, in KiB.
long peak_rss_kib();

// `megabytes` MiB of seeded pseudo-random bytes (the same file at every call).
void write_random_file(const std::filesystem::path& path, std::size_t megabytes);

// True when both files exist and hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// The ratios of the rounds of an interleaved benchmark (each round runs both sides once): their
// median, smallest and largest.
struct RatioSpread {
    double median = 0;
    double min = 0;
    double max = 0;
};
RatioSpread ratio_spread(std::vector<double> ratios);
// "1.23 (1.10–1.31)".
std::string spread_text(const RatioSpread& spread);
// The median of `values` (0 for none).
double median_of(std::vector<double> values);

// One measure of an interleaved benchmark: each round runs both sides once, the side that goes
// first alternating. A side answers void, or a bool that is false when its run failed (the
// round is then dropped and round() answers false).
struct InterleavedMeasure {
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;  // theirs / ours: above 1 means ours is faster

    template <typename Ours, typename Theirs>
    bool round(int index, Ours run_ours, Theirs run_theirs) {
        double o = 0, t = 0;
        if (index % 2 == 0) {
            o = seconds_of(run_ours);
            t = seconds_of(run_theirs);
        } else {
            t = seconds_of(run_theirs);
            o = seconds_of(run_ours);
        }
        if (o < 0 || t < 0) return false;
        ours.push_back(o);
        theirs.push_back(t);
        ratios.push_back(t / o);
        return true;
    }

  private:
    // Seconds of one run, or -1 when it failed.
    template <typename F>
    static double seconds_of(F run) {
        const auto start = std::chrono::steady_clock::now();
        if constexpr (std::is_same_v<decltype(run()), bool>) {
            if (!run()) return -1;
        } else {
            run();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

}  // namespace vashel::test
