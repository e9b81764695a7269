// Helpers of the benchmarks: peak memory of this process, large files of random bytes, a
// byte-for-byte comparison of two files, and the spread of per-round ratios. For tests and bench/
// only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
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

}  // namespace vashel::test
