/*
 * Supplies benchmarks with memory figures, repeatable test files, file comparison and summary
 * statistics. The file helpers work in 1 MiB chunks, so their memory use does not grow with the
 * file. Ratios pass through ratio_spread, which uses median_of, and then spread_text.
 */
#include "testing/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace vashel::test {

namespace fs = std::filesystem;

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so no conversion is needed.
    return usage.ru_maxrss;
}

void write_random_file(const fs::path& path, std::size_t megabytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    // 131072 words of 8 bytes make 1 MiB.
    std::vector<uint64_t> chunk(1024 * 1024 / 8);
    for (std::size_t i = 0; i < megabytes; ++i) {
        for (auto& word : chunk)
            word = rng();
        out.write(reinterpret_cast<const char*>(chunk.data()), 1024 * 1024);
    }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::exists(a, ec) || !fs::exists(b, ec) || fs::file_size(a, ec) != fs::file_size(b, ec)) {
        return false;
    }
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    // A short last read ends the loop, but only after its bytes were compared.
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return true;
}

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    // For 1, 2, 3, 10 mid is 2, giving (2 + 3) / 2 = 2.5.
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

RatioSpread ratio_spread(std::vector<double> ratios) {
    if (ratios.empty()) return {};
    // lo and hi point into ratios; median_of sorts its own copy, so they stay valid.
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    return RatioSpread{median_of(ratios), *lo, *hi};
}

std::string spread_text(const RatioSpread& spread) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f\u2013%.2f)", spread.median, spread.min,
                  spread.max);
    return text;
}

}  // namespace vashel::test
