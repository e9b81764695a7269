#include "search/internal/patterns.h"

#include <fmt/format.h>

#include <cctype>

#include "core/unicode.h"

namespace vashel::search {

namespace {

bool is_escaped_character(char c) {
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
    return kMeta.find(c) != std::string_view::npos;
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (is_escaped_character(c)) out.push_back('\\');
        out.push_back(c);
    }
}

}  // namespace

std::string glob_to_regex(std::string_view glob_text) {
    std::string glob(glob_text);
    for (char& c : glob) {
        if (c == '\\') c = '/';
    }
    std::string out = "^";
    size_t i = 0;
    while (i < glob.size()) {
        const char c = glob[i];
        if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
            if (i + 2 < glob.size() && glob[i + 2] == '/') {
                out += "(?:.*/)?";
                i += 3;
            } else {
                out += ".*";
                i += 2;
            }
            continue;
        }
        if (c == '*') {
            out += "[^/]*";
        } else if (c == '?') {
            out += "[^/]";
        } else if (c == '{') {
            const size_t close = glob.find('}', i + 1);
            if (close == std::string::npos) {
                out += "\\{";
                ++i;
                continue;
            }
            const std::string_view inside = std::string_view(glob).substr(i + 1, close - i - 1);
            out += "(?:";
            size_t start = 0;
            while (true) {
                const size_t comma = inside.find(',', start);
                append_escaped(out, inside.substr(start, comma == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : comma - start));
                if (comma == std::string_view::npos) break;
                out.push_back('|');
                start = comma + 1;
            }
            out.push_back(')');
            i = close + 1;
            continue;
        } else {
            // Multi-byte UTF-8 characters pass byte by byte: none of their bytes is a
            // metacharacter.
            append_escaped(out, std::string_view(&glob[i], 1));
        }
        ++i;
    }
    out.push_back('$');
    return out;
}

std::vector<std::string> split_glob_list(std::string_view text) {
    std::vector<std::string> pieces;
    int depth = 0;
    size_t start = 0;
    auto flush = [&](size_t end) {
        const std::string_view piece = trim_white_space(text.substr(start, end - start));
        if (!piece.empty()) pieces.emplace_back(piece);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            flush(i);
            start = i + 1;
        }
    }
    flush(text.size());
    return pieces;
}

std::string with_unicode_classes(std::string_view pattern) {
    static constexpr std::string_view kWord = "\\p{L}\\p{N}_";
    static constexpr std::string_view kSpace = "\\p{Z}\\t\\n\\v\\f\\r";
    std::string out;
    out.reserve(pattern.size() + 16);
    bool in_class = false;
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[i + 1];
            if (e == 'Q') {
                // Literal text up to \E (or the end) stays as it is.
                const size_t end = pattern.find("\\E", i + 2);
                const size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop;
                continue;
            }
            std::string_view replacement;
            if (in_class) {
                if (e == 'w') replacement = kWord;
                if (e == 'd') replacement = "\\p{Nd}";
                if (e == 'D') replacement = "\\P{Nd}";
                if (e == 's') replacement = kSpace;
            } else {
                if (e == 'w') replacement = "[\\p{L}\\p{N}_]";
                if (e == 'W') replacement = "[^\\p{L}\\p{N}_]";
                if (e == 'd') replacement = "\\p{Nd}";
                if (e == 'D') replacement = "\\P{Nd}";
                if (e == 's') replacement = "[\\p{Z}\\t\\n\\v\\f\\r]";
                if (e == 'S') replacement = "[^\\p{Z}\\t\\n\\v\\f\\r]";
            }
            if (replacement.empty()) {
                out.append(pattern.substr(i, 2));
            } else {
                out.append(replacement);
            }
            i += 2;
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out.push_back(c);
            ++i;
            // A "]" right after "[" or "[^" is a member, not the end.
            if (i < pattern.size() && pattern[i] == '^') out.push_back(pattern[i++]);
            if (i < pattern.size() && pattern[i] == ']') out.push_back(pattern[i++]);
            continue;
        }
        if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            // A named class such as [:alpha:] inside brackets.
            const size_t end = pattern.find(":]", i + 2);
            const size_t stop = end == std::string_view::npos ? i + 1 : end + 2;
            out.append(pattern.substr(i, stop - i));
            i = stop;
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out.push_back(c);
        ++i;
    }
    return out;
}

namespace {

// The end of the bracket class that opens at `begin`.
size_t class_end(std::string_view pattern, size_t begin) {
    size_t i = begin + 1;
    if (i < pattern.size() && pattern[i] == '^') ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\') {
            i += 2;
        } else if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const size_t end = pattern.find(":]", i + 2);
            i = end == std::string_view::npos ? i + 1 : end + 2;
        } else if (c == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return pattern.size();
}

// The end of the escape sequence at `begin` (a backslash): \Q…\E, \p{…}, \x{…} or two bytes.
size_t escape_end(std::string_view pattern, size_t begin) {
    if (begin + 1 >= pattern.size()) return pattern.size();
    const char e = pattern[begin + 1];
    if (e == 'Q') {
        const size_t end = pattern.find("\\E", begin + 2);
        return end == std::string_view::npos ? pattern.size() : end + 2;
    }
    if ((e == 'p' || e == 'P' || e == 'x') && begin + 2 < pattern.size() &&
        pattern[begin + 2] == '{') {
        const size_t end = pattern.find('}', begin + 3);
        return end == std::string_view::npos ? pattern.size() : end + 1;
    }
    if (e == 'p' || e == 'P') return std::min(pattern.size(), begin + 3);
    return begin + 2;
}

size_t utf8_length(char lead) {
    const auto b = static_cast<unsigned char>(lead);
    return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
}

std::string without_assertions(std::string_view pattern) {
    std::string out;
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        size_t end = i + 1;
        if (c == '\\') {
            end = escape_end(pattern, i);
            const char e = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
            if (e == 'b' || e == 'B' || e == 'A' || e == 'z') {
                i = end;
                continue;
            }
        } else if (c == '[') {
            end = class_end(pattern, i);
        } else if (c == '^' || c == '$') {
            i = end;
            continue;
        }
        out.append(pattern.substr(i, end - i));
        i = end;
    }
    return out;
}

// One piece of a sequence: where it ends (quantifier included), and what it is.
struct Piece {
    size_t end = 0;
    bool plain = false;  // one literal character without a quantifier
    bool flags = false;  // a flag group such as (?i), which the rest depends on
    bool alternation = false;
};

Piece next_piece(std::string_view pattern, size_t i) {
    Piece piece;
    const char c = pattern[i];
    size_t end = i + 1;
    bool literal = false;
    if (c == '|') {
        piece.alternation = true;
    } else if (c == '\\') {
        end = escape_end(pattern, i);
        const char e = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        literal = end == i + 2 && !std::isalnum(static_cast<unsigned char>(e));
    } else if (c == '[') {
        end = class_end(pattern, i);
    } else if (c == '(') {
        int depth = 0;
        size_t j = i;
        while (j < pattern.size()) {
            const char d = pattern[j];
            if (d == '\\') {
                j = escape_end(pattern, j);
                continue;
            }
            if (d == '[') {
                j = class_end(pattern, j);
                continue;
            }
            if (d == '(') ++depth;
            if (d == ')' && --depth == 0) break;
            ++j;
        }
        end = std::min(pattern.size(), j + 1);
        const std::string_view group = pattern.substr(i, end - i);
        piece.flags = group.size() > 3 && group[1] == '?' &&
                      group.find_first_not_of("imsU-", 2) == group.size() - 1;
    } else if (std::string_view(".+*?{})").find(c) == std::string_view::npos) {
        end = i + utf8_length(c);
        literal = true;
    }
    // A quantifier belongs to the piece before it.
    bool quantified = false;
    if (end < pattern.size() &&
        std::string_view("*+?").find(pattern[end]) != std::string_view::npos) {
        quantified = true;
        ++end;
    } else if (end < pattern.size() && pattern[end] == '{') {
        const size_t close = pattern.find('}', end);
        if (close != std::string_view::npos &&
            pattern.substr(end + 1, close - end - 1).find_first_not_of("0123456789,") ==
                std::string_view::npos) {
            quantified = true;
            end = close + 1;
        }
    }
    if (quantified && end < pattern.size() && pattern[end] == '?') ++end;  // lazy
    piece.end = std::min(end, pattern.size());
    piece.plain = literal && !quantified;
    return piece;
}

}  // namespace

std::string line_prefilter(std::string_view pattern) {
    const std::string loose = without_assertions(pattern);
    std::string flags;
    size_t i = 0;
    while (i < loose.size()) {
        const Piece piece = next_piece(loose, i);
        if (piece.alternation) return loose;
        if (piece.plain) return flags + loose.substr(i);
        if (piece.flags) flags += loose.substr(i, piece.end - i);
        i = piece.end;
    }
    return loose;  // no plain character to start from
}

std::string leading_literal(std::string_view prefilter) {
    std::string literal;
    size_t i = 0;
    while (i < prefilter.size()) {
        const Piece piece = next_piece(prefilter, i);
        if (!piece.plain) break;
        // An escaped punctuation character stands for itself.
        const size_t begin = prefilter[i] == '\\' ? i + 1 : i;
        literal.append(prefilter.substr(begin, piece.end - begin));
        i = piece.end;
    }
    // A piece after the run may still belong to it: "ab|c" matches "c" too.
    if (prefilter.find('|') != std::string_view::npos) return {};
    return literal.size() >= 2 ? literal : std::string();
}

std::unique_ptr<RE2> compile_search_regex(std::string_view pattern) {
    auto as_written = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                            search_regex_options());
    if (!as_written->ok()) return as_written;
    const std::string unicode = with_unicode_classes(pattern);
    if (unicode == pattern) return as_written;
    auto rewritten = std::make_unique<RE2>(unicode, search_regex_options());
    return rewritten->ok() ? std::move(rewritten) : std::move(as_written);
}

RE2::Options search_regex_options() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_case_sensitive(true);
    return options;
}

Expected<PatternList> compile_search_patterns(const std::optional<std::string>& text, bool regex,
                                              std::string_view kind) {
    PatternList compiled;
    if (!text) return compiled;
    std::vector<std::string> patterns;
    if (regex) {
        const std::string_view whole = trim_white_space(*text);
        if (!whole.empty()) patterns.emplace_back(whole);
    } else {
        patterns = split_glob_list(*text);
    }
    for (const std::string& pattern : patterns) {
        auto expression =
            regex ? compile_search_regex(pattern)
                  : std::make_unique<RE2>(glob_to_regex(pattern), search_regex_options());
        if (!expression->ok()) {
            return unexpected(
                fmt::format("Invalid {} pattern '{}': {}", kind, pattern, expression->error()));
        }
        compiled.push_back(std::move(expression));
    }
    return compiled;
}

bool any_matches(const PatternList& patterns, std::initializer_list<std::string_view> texts) {
    for (const auto& pattern : patterns) {
        for (std::string_view text : texts) {
            if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace vashel::search
