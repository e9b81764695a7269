#include "search/internal/line_scan.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/unicode.h"
#include "search/internal/patterns.h"

namespace vashel::search {

namespace {

constexpr size_t kDisplayChars = 240;

size_t utf8_char_length(std::string_view text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// The number of line feeds in `text`, eight bytes at a time.
size_t count_line_feeds(std::string_view text) {
    constexpr uint64_t kFeeds = 0x0a0a0a0a0a0a0a0aull;
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    size_t count = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const uint64_t x = word ^ kFeeds;
        // The top bit of each byte of `nonzero` is set exactly where x's byte is not 0.
        const uint64_t nonzero = ((x & kLow7) + kLow7) | x;
        count += static_cast<size_t>(__builtin_popcountll(~nonzero & ~kLow7));
    }
    for (; i < text.size(); ++i)
        count += text[i] == '\n' ? 1 : 0;
    return count;
}

// Walks the lines of a text in order, keeping the line number.
class LineCursor {
  public:
    explicit LineCursor(std::string_view text) : m_text(text) { find_end(); }

    bool done() const { return m_start >= m_text.size(); }
    uint64_t number() const { return m_number; }
    size_t start() const { return m_start; }
    // The position of the line's LF, or the text's size for a last line without one.
    size_t end() const { return m_end; }
    // The line without its LF and the CR before it.
    std::string_view line() const {
        std::string_view line = m_text.substr(m_start, m_end - m_start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
    void next() {
        m_start = m_end + 1;
        ++m_number;
        find_end();
    }
    // Moves to the line that holds byte `pos` (a line's LF belongs to it), counting the lines
    // passed over at once.
    void advance_to(size_t pos) {
        if (done() || m_end >= pos) return;
        const std::string_view passed = m_text.substr(m_end, pos - m_end);
        m_number += count_line_feeds(passed);
        const void* last = ::memrchr(passed.data(), '\n', passed.size());
        m_start = static_cast<size_t>(static_cast<const char*>(last) - m_text.data()) + 1;
        find_end();
    }

  private:
    void find_end() {
        if (m_start >= m_text.size()) {
            m_end = m_text.size();
            return;
        }
        const void* nl = std::memchr(m_text.data() + m_start, '\n', m_text.size() - m_start);
        m_end = nl == nullptr ? m_text.size() : static_cast<const char*>(nl) - m_text.data();
    }

    std::string_view m_text;
    size_t m_start = 0;
    size_t m_end = 0;
    uint64_t m_number = 1;
};

bool push_hit(std::vector<SearchMatch>& hits, size_t limit, std::string_view rel, uint64_t line,
              size_t position, std::string_view original_line) {
    hits.push_back(SearchMatch{std::string(rel), line, position + 1, display_line(original_line)});
    return hits.size() >= limit;
}

// Every hit of the expression in one line; true when the limit was reached.
bool scan_line_regex(const RE2& expression, std::string_view rel, uint64_t number,
                     std::string_view line, size_t limit, std::vector<SearchMatch>& hits) {
    size_t offset = 0;
    while (offset <= line.size()) {
        // Each rest of the line is a text of its own: "^" and "\b" see nothing to its left.
        const re2::StringPiece rest(line.data() + offset, line.size() - offset);
        re2::StringPiece match;
        if (!expression.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) return false;
        const size_t position = offset + static_cast<size_t>(match.data() - rest.data());
        if (push_hit(hits, limit, rel, number, position, line)) return true;
        if (match.empty()) {
            offset = position < line.size() ? position + utf8_char_length(line, position)
                                            : line.size() + 1;
        } else {
            offset = position + match.size();
        }
    }
    return false;
}

void scan_regex(const LineQuery& query, std::string_view rel, std::string_view text, size_t limit,
                std::vector<SearchMatch>& hits) {
    const RE2* prefilter = query.whole_text.get();
    LineCursor cursor(text);
    size_t from = 0;
    while (!cursor.done()) {
        const std::string& literal = query.whole_text_literal;
        if (!literal.empty()) {
            // Lines before the next place of the text every match starts with hold no match.
            if (from >= text.size()) return;
            const void* found =
                ::memmem(text.data() + from, text.size() - from, literal.data(), literal.size());
            if (found == nullptr) return;
            cursor.advance_to(static_cast<size_t>(static_cast<const char*>(found) - text.data()));
            if (cursor.done()) return;
        } else if (prefilter != nullptr) {
            // Lines before the next match of the whole text hold no match of their own.
            re2::StringPiece match;
            if (from > text.size() ||
                !prefilter->Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                                  RE2::UNANCHORED, &match, 1)) {
                return;
            }
            cursor.advance_to(static_cast<size_t>(match.data() - text.data()));
            if (cursor.done()) return;
        }
        if (scan_line_regex(*query.expression, rel, cursor.number(), cursor.line(), limit, hits)) {
            return;
        }
        from = cursor.end() + 1;
        cursor.next();
    }
}

bool is_ascii(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_line(std::string_view line) {
    if (!is_ascii(line)) return unicode_lower(line);
    std::string out(line);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// How often a byte stands in source text and prose, roughly: the anchor of a plain search is the
// needle's byte with the lowest rank, so that memchr stops at as few candidates as it can. A
// letter is looked for in both cases, so it ranks by the two together.
int byte_rank(char c) {
    if (c == ' ' || c == '\t') return 100;
    // Letters from the most to the least frequent.
    constexpr std::string_view kLetters = "etaoinshrdlcumwfgypbvkjxqz";
    if (const size_t at = kLetters.find(c); at != std::string_view::npos) {
        return 90 - static_cast<int>(at);
    }
    if (std::string_view("();,.=_/*-\"':{}").find(c) != std::string_view::npos) return 60;
    if (c >= '0' && c <= '9') return 55;
    return 40;
}

size_t anchor_of(std::string_view needle) {
    size_t best = 0;
    for (size_t i = 1; i < needle.size(); ++i) {
        if (byte_rank(needle[i]) < byte_rank(needle[best])) best = i;
    }
    return best;
}

// The next place at or after `from` where `needle` (ASCII, lower case) stands in `text`,
// ignoring ASCII case; candidates are the places of the needle's byte at `anchor`.
// The first place at or after `from` of the ASCII letter `lower` in either case: a byte with the
// case bit set compares equal to the lower-case letter exactly for the letter's two cases.
size_t find_letter_either_case(std::string_view text, char lower, size_t from) {
    const char* data = text.data();
    size_t i = from;
#ifdef __SSE2__
    const __m128i bit = _mm_set1_epi8(0x20);
    const __m128i want = _mm_set1_epi8(lower);
    auto mask_at = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, bit), want)));
    };
    for (; i + 64 <= text.size(); i += 64) {
        const unsigned a = mask_at(i), b = mask_at(i + 16), c = mask_at(i + 32),
                       d = mask_at(i + 48);
        if ((a | b | c | d) == 0) continue;
        const uint64_t all =
            a | (b << 16) | (static_cast<uint64_t>(c) << 32) | (static_cast<uint64_t>(d) << 48);
        return i + static_cast<size_t>(__builtin_ctzll(all));
    }
    for (; i + 16 <= text.size(); i += 16) {
        if (const unsigned m = mask_at(i); m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    }
#endif
    for (; i < text.size(); ++i) {
        if ((data[i] | 0x20) == lower) return i;
    }
    return std::string_view::npos;
}

// The next place at or after `from` where `needle` (ASCII, lower case) stands in `text`,
// ignoring ASCII case; candidates are the places of the needle's byte at `anchor`.
size_t find_ascii_ignoring_case(std::string_view text, std::string_view needle, size_t anchor,
                                size_t from) {
    const char key = needle[anchor];
    const bool letter = key >= 'a' && key <= 'z';
    auto next_of = [&](size_t at) -> size_t {
        if (at >= text.size()) return std::string_view::npos;
        if (letter) return find_letter_either_case(text, key, at);
        const void* found = std::memchr(text.data() + at, key, text.size() - at);
        return found == nullptr ? std::string_view::npos
                                : static_cast<const char*>(found) - text.data();
    };
    for (size_t candidate = next_of(from + anchor); candidate != std::string_view::npos;
         candidate = next_of(candidate + 1)) {
        const size_t start = candidate - anchor;
        if (start + needle.size() > text.size()) return std::string_view::npos;
        size_t k = 0;
        while (k < needle.size() && ascii_lower(text[start + k]) == needle[k])
            ++k;
        if (k == needle.size()) return start;
    }
    return std::string_view::npos;
}

void scan_plain(const LineQuery& query, std::string_view rel, std::string_view text, size_t limit,
                std::vector<SearchMatch>& hits) {
    const std::string& needle = query.lowered;
    // No line holds a line feed.
    if (needle.find('\n') != std::string::npos) return;
    const bool ascii_needle = is_ascii(needle);
    // Outside ASCII only KELVIN SIGN and LATIN CAPITAL I WITH DOT lower-case into ASCII letters.
    const bool ascii_from_elsewhere = text.find("\xE2\x84\xAA") != std::string_view::npos ||
                                      text.find("\xC4\xB0") != std::string_view::npos;
    // A CR may sit inside a line but not at its end, so a needle holding one goes line by line.
    if (!ascii_needle || ascii_from_elsewhere || needle.find('\r') != std::string::npos) {
        for (LineCursor cursor(text); !cursor.done(); cursor.next()) {
            const std::string_view line = cursor.line();
            // A lower-cased ASCII line is ASCII: it cannot hold a needle that is not.
            if (!ascii_needle && is_ascii(line)) continue;
            const std::string lowered = lower_line(line);
            for (size_t pos = lowered.find(needle); pos != std::string::npos;
                 pos = lowered.find(needle, pos + needle.size())) {
                if (push_hit(hits, limit, rel, cursor.number(), pos, line)) return;
            }
        }
        return;
    }
    // An ASCII needle meets ASCII letters only, which lower-case in place: its hits in the
    // lower-cased line are its case-blind hits in the line itself, at the same characters.
    const size_t anchor = anchor_of(needle);
    LineCursor cursor(text);
    for (size_t pos = find_ascii_ignoring_case(text, needle, anchor, 0);
         pos != std::string_view::npos;
         pos = find_ascii_ignoring_case(text, needle, anchor, pos + needle.size())) {
        cursor.advance_to(pos);
        const std::string_view line = cursor.line();
        const size_t offset = pos - cursor.start();
        const size_t column =
            is_ascii(line) ? offset : unicode_lower(line.substr(0, offset)).size();
        if (push_hit(hits, limit, rel, cursor.number(), column, line)) return;
    }
}

}  // namespace

Expected<LineQuery> make_line_query(std::string_view query, bool regex) {
    LineQuery out;
    out.regex = regex;
    if (!regex) {
        out.lowered = unicode_lower(query);
        return out;
    }
    out.expression = compile_search_regex(query);
    if (!out.expression->ok()) {
        return unexpected(fmt::format("Invalid search regex: {}", out.expression->error()));
    }
    const std::string loose = line_prefilter(out.expression->pattern());
    auto prefilter = std::make_unique<RE2>(loose, search_regex_options());
    if (prefilter->ok()) {
        out.whole_text = std::move(prefilter);
        out.whole_text_literal = leading_literal(loose);
    }
    return out;
}

void scan_text(const LineQuery& query, std::string_view rel_path, std::string_view text,
               size_t limit, std::vector<SearchMatch>& hits) {
    if (hits.size() >= limit) return;
    if (query.regex) {
        scan_regex(query, rel_path, text, limit, hits);
    } else {
        scan_plain(query, rel_path, text, limit, hits);
    }
}

std::string display_line(std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    size_t chars = 0;
    size_t end = 0;
    while (end < trimmed.size()) {
        if (chars == kDisplayChars) break;
        end += utf8_char_length(trimmed, end);
        ++chars;
    }
    return std::string(trimmed.substr(0, std::min(end, trimmed.size())));
}

}  // namespace vashel::search
