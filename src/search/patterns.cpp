#include "search/internal/patterns.h"

#include <fmt/format.h>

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
