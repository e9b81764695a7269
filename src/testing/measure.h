// Helpers of the benchmarks: peak memory of this process, large files of random bytes, and a
// byte-for-byte comparison of two files. For tests and bench/ only.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vashel::test {

// The peak resident set size of this process so far, in KiB.
long peak_rss_kib();

// `megabytes` MiB of seeded pseudo-random bytes (the same file at every call).
void write_random_file(const std::filesystem::path& path, std::size_t megabytes);

// True when both files exist and hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vashel::test
