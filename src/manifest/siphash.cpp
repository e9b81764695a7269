/*
 * Computes a 128-bit SipHash of a byte range, with the key and round counts given by the caller.
 * Full 8-byte little-endian words are mixed into a four-lane state one by one, followed by one
 * closing word. Two finishing passes over the same state then give the low half and the high half,
 * so their order matters.
 */
#include "manifest/internal/siphash.h"

#include <cstring>

namespace vashel {

namespace {

inline uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void rounds(int n) {
        for (int i = 0; i < n; ++i)
            round();
    }
};

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

Hash128 siphash128(uint64_t k0, uint64_t k1, const void* data, size_t size, int c_rounds,
                   int d_rounds) {
    const auto* in = static_cast<const unsigned char*>(data);
    State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
            0x7465646279746573ULL ^ k1};
    s.v1 ^= 0xee;
    size_t whole = size - size % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = load_le64(in + i);
        s.v3 ^= m;
        s.rounds(c_rounds);
        s.v0 ^= m;
    }
    // The closing word is absorbed even when no bytes are left over. For 11 bytes, whole is 8, the
    // last three bytes fill bits 0 to 23 and the length 11 sits in the top byte.
    uint64_t b = static_cast<uint64_t>(size) << 56;
    for (size_t i = 0; i < size % 8; ++i)
        b |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
    s.v3 ^= b;
    s.rounds(c_rounds);
    s.v0 ^= b;
    s.v2 ^= 0xee;
    s.rounds(d_rounds);
    Hash128 out{};
    out.low = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    s.rounds(d_rounds);
    out.high = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

}  // namespace vashel
