/*
 * Validates, encodes and decodes UTF-8. valid_sequence_length() judges one sequence;
 * is_valid_utf8(), utf8_lossy() and utf8_to_u32() walk the text with it, the last two stepping
 * over `bad` bytes where a sequence is broken. decode_utf8_chunk() leaves an unfinished tail in
 * the caller's buffer, so a character split between two reads is decoded whole once the rest
 * arrives.
 */
#include "core/utf8.h"

#include <cstring>

namespace vashel {

namespace {

// Length of the valid sequence at `pos`, or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1).
size_t valid_sequence_length(std::string_view s, size_t pos, size_t& bad, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    const size_t left = s.size() - pos;
    bad = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
    // These bounds hold for the second byte only; later bytes may be anything from 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the invalid
    // case.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        // Shuts out overlong forms: E0 9F BF would give U+07FF, which fits in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        // ED with a second byte of A0 or more would give a surrogate, D800 to DFFF.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        // A smaller second byte would give a value below U+10000, which fits in three bytes.
        if (b0 == 0xF0) lo = 0x90;
        // A larger second byte would pass U+10FFFF, the last code point.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= left) {
            bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The bytes accepted so far form the invalid subpart, without the one that broke it:
            // E2 82 41 gives 2, and 41 is then read as a letter of its own.
            bad = i;
            return 0;
        }
        // For E2 82 AC, `cp` goes from 2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Fast path for ASCII runs: eight bytes at a time, then one.
        if (pos + 8 <= bytes.size()) {
            uint64_t word;
            // Copied because the position need not be aligned for a 64-bit read.
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            // Tests the top bit of all eight bytes, so the byte order of the machine does not
            // matter.
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        size_t bad;
        char32_t cp;
        size_t n = valid_sequence_length(bytes, pos, bad, cp);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    size_t run_start = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        size_t bad;
        char32_t cp;
        size_t n = valid_sequence_length(bytes, pos, bad, cp);
        if (n != 0) {
            pos += n;
            continue;
        }
        // Valid bytes are copied as a whole run, from `run_start` up to the broken sequence,
        // before the replacement character goes in.
        out.append(bytes.substr(run_start, pos - run_start));
        out.append("\xEF\xBF\xBD");
        pos += bad;
        run_start = pos;
    }
    out.append(bytes.substr(run_start));
    return out;
}

std::u32string utf8_to_u32(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t bad;
        char32_t cp;
        size_t n = valid_sequence_length(bytes, pos, bad, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            pos += bad;
        } else {
            out.push_back(cp);
            pos += n;
        }
    }
    return out;
}

std::string decode_utf8_chunk(std::vector<uint8_t>& pending, std::string_view incoming) {
    std::string joined;
    joined.reserve(pending.size() + incoming.size());
    joined.append(reinterpret_cast<const char*>(pending.data()), pending.size());
    joined.append(incoming);
    pending.clear();

    const size_t len = joined.size();
    size_t cut = len;
    const size_t lookback = len < 4 ? len : 4;
    for (size_t back = 1; back <= lookback; ++back) {
        const size_t idx = len - back;
        const auto b = static_cast<unsigned char>(joined[idx]);
        // Continuation bytes are skipped to reach the lead byte; if the last four bytes are all
        // continuations, nothing is held back.
        if (b >= 0x80 && b <= 0xBF) continue;
        size_t need = 1;
        if ((b & 0xE0) == 0xC0) {
            need = 2;
        } else if ((b & 0xF0) == 0xE0) {
            need = 3;
        } else if ((b & 0xF8) == 0xF0) {
            need = 4;
        }
        // With E2 82 at the end, `back` is 2 and `need` 3, so both bytes are kept; with E2 82 AC
        // both are 3 and nothing is. At most three bytes are ever held.
        if (need > back) cut = idx;
        break;
    }
    if (cut < len) {
        pending.assign(joined.begin() + static_cast<std::ptrdiff_t>(cut), joined.end());
        joined.resize(cut);
    }
    if (is_valid_utf8(joined)) return joined;
    return utf8_lossy(joined);
}

}  // namespace vashel
