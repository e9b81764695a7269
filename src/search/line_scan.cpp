#include "search/internal/line_scan.h"

#include <cstring>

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

bool has_context_assertion(std::string_view pattern) {
    if (pattern.find_first_of("^$") != std::string_view::npos) return true;
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '\\') continue;
        const char next = pattern[i + 1];
        if (next == 'b' || next == 'B' || next == 'A' || next == 'z') return true;
        ++i;
    }
    return false;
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
    // Moves to the line that holds byte `pos`.
    void advance_to(size_t pos) {
        while (!done() && m_end < pos)
            next();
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
    LineCursor cursor(text);
    size_t from = 0;
    while (!cursor.done()) {
        if (query.whole_text_prefilter) {
            // Lines before the next match of the whole text hold no match of their own.
            re2::StringPiece match;
            if (from > text.size() ||
                !query.expression->Match(re2::StringPiece(text.data(), text.size()), from,
                                         text.size(), RE2::UNANCHORED, &match, 1)) {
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

void scan_plain(const LineQuery& query, std::string_view rel, std::string_view text, size_t limit,
                std::vector<SearchMatch>& hits) {
    const std::string& needle = query.lowered;
    // No line holds a line feed.
    if (needle.find('\n') != std::string::npos) return;
    if (needle.find('\r') != std::string::npos) {
        // A CR may sit inside a line but not at its end: scan line by line.
        for (LineCursor cursor(text); !cursor.done(); cursor.next()) {
            const std::string lowered = unicode_lower(cursor.line());
            for (size_t pos = lowered.find(needle); pos != std::string::npos;
                 pos = lowered.find(needle, pos + needle.size())) {
                if (push_hit(hits, limit, rel, cursor.number(), pos, cursor.line())) return;
            }
        }
        return;
    }
    // Lower-casing never adds or removes a line feed, and a line feed is neither cased nor
    // case-ignorable, so the lower case of the whole text is the lower case of each line joined.
    const std::string lowered = unicode_lower(text);
    LineCursor lowered_lines(lowered);
    LineCursor original_lines(text);
    for (size_t pos = lowered.find(needle); pos != std::string::npos;
         pos = lowered.find(needle, pos + needle.size())) {
        while (lowered_lines.end() < pos) {
            lowered_lines.next();
            original_lines.next();
        }
        if (push_hit(hits, limit, rel, lowered_lines.number(), pos - lowered_lines.start(),
                     original_lines.line())) {
            return;
        }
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
    out.expression =
        std::make_unique<RE2>(re2::StringPiece(query.data(), query.size()), search_regex_options());
    if (!out.expression->ok()) {
        return unexpected(fmt::format("Invalid search regex: {}", out.expression->error()));
    }
    out.whole_text_prefilter = !has_context_assertion(query);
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
