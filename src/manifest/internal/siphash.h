// SipHash with configurable rounds (SipHash-1-3 for the asset table's perfect hash) in its
// 128-bit output form. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vashel {

struct Hash128 {
    uint64_t low;   // the first output word
    uint64_t high;  // the second output word
};

Hash128 siphash128(uint64_t k0, uint64_t k1, const void* data, size_t size, int c_rounds,
                   int d_rounds);

inline Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
    return siphash128(k0, k1, bytes.data(), bytes.size(), 1, 3);
}

// The three numbers of the hash-and-displace scheme, taken from one 128-bit hash.
struct PhfHashes {
    uint32_t g;
    uint32_t f1;
    uint32_t f2;
};

inline PhfHashes phf_hashes(uint64_t key, std::string_view bytes) {
    Hash128 h = siphash13_128(0, key, bytes);
    return {static_cast<uint32_t>(h.low >> 32), static_cast<uint32_t>(h.low),
            static_cast<uint32_t>(h.high)};
}

// Slot of a key given its bucket's displacement pair.
inline uint32_t phf_slot(const PhfHashes& h, uint32_t d1, uint32_t d2, uint32_t entries) {
    return (d2 + h.f1 * d1 + h.f2) % entries;
}

}  // namespace vashel
