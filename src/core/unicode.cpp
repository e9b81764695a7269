/*
 * Lower-cases UTF-8 text and trims white space from its ends. Trimming moves one sequence at a
 * time, with next_end() going forwards and previous_start() backwards, and decode_at() turns the
 * bytes between into the code point to test. The trimmed results are views into the caller's text
 * and must not outlive it.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.h"

namespace vashel {

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

namespace {

// Decodes the code point ending at `end` (exclusive) and returns its start, or end-1 when invalid.
size_t previous_start(std::string_view s, size_t end) {
    size_t start = end - 1;
    int steps = 0;
    // Three steps are enough for a four-byte sequence. For E2 80 83 with `end` 3, `start` goes 2,
    // 1, 0.
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    return start;
}

char32_t decode_at(std::string_view s, size_t start, size_t end) {
    std::u32string cps = utf8_to_u32(s.substr(start, end - start));
    // Bytes that do not form exactly one code point count as U+FFFD, which is not white space, so
    // trimming stops there.
    return cps.size() == 1 ? cps[0] : 0xFFFD;
}

size_t next_end(std::string_view s, size_t start) {
    const auto b = static_cast<unsigned char>(s[start]);
    size_t n = 1;
    if (b >= 0xF0) {
        n = 4;
    } else if (b >= 0xE0) {
        n = 3;
    } else if (b >= 0xC0) {
        n = 2;
    }
    // A sequence cut off by the end of the text is clipped, which keeps `pos` within the view.
    return start + n > s.size() ? s.size() : start + n;
}

}  // namespace

std::string_view trim_start_white_space(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = next_end(text, pos);
        if (!is_unicode_white_space(decode_at(text, pos, end))) break;
        pos = end;
    }
    return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        size_t start = previous_start(text, end);
        if (!is_unicode_white_space(decode_at(text, start, end))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_end_white_space(trim_start_white_space(text));
}

}  // namespace vashel
