/*
 * Checks note and folder names and maps note paths between their relative form and full paths
 * below the directory from notes_dir(). Paths are handled as text: they are split at '/',
 * normalized and then compared component by component. resolve_note_path goes from relative to
 * full and note_relative_path goes back, both relying on lies_under to keep the result inside that
 * directory. Failures come back as error values or nullopt.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "config/paths.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "notes/internal/paths.h"

namespace vashel::notes {

namespace {

// Always yields at least one part: empty text gives one empty part, and "a//b" gives "a", "" and
// "b", so callers skip empty parts themselves. The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

enum class NameKind { Note, Folder };

Status validate_name(std::string_view name, NameKind kind) {
    const bool note = kind == NameKind::Note;
    // Only notes are refused here; split_folder_path drops empty segments before it validates a
    // folder name.
    if (note && name.empty()) return unexpected("note name must not be empty");
    if (name == "." || name == "..") {
        // The format string is picked at run time, so fmt cannot check it at compile time and
        // needs fmt::runtime.
        return unexpected(fmt::format(fmt::runtime(note ? "note name '{}' is not allowed"
                                                        : "folder name '{}' is not allowed"),
                                      name));
    }
    for (const char32_t cp : utf8_to_u32(name)) {
        if (cp == U'/' || cp == U'\\') {
            return unexpected(note ? "note name must not contain path separators \u2014 use / for "
                                     "folders in the path input"
                                   : "folder name must not contain path separators");
        }
        if (cp < 32) {
            return unexpected(note ? "note name must not contain control characters"
                                   : "folder name must not contain control characters");
        }
        if (std::u32string_view(U"\"*:<>?|").find(cp) != std::u32string_view::npos) {
            std::string ch;
            append_utf8(ch, cp);
            return unexpected(
                fmt::format(fmt::runtime(note ? "note name contains invalid character '{}'"
                                              : "folder name contains invalid character '{}'"),
                            ch));
        }
    }
    return {};
}

}  // namespace

std::filesystem::path notes_dir() {
    return config_dir() / "notes";
}

// Keeps a stack of segments that ".." pops, so "/a/./b/../c/" becomes "/a/c". A ".." with nothing
// left to pop is dropped: "/../x" gives "/x".
std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
    std::vector<std::string> kept;
    // Needs a name of its own, because the views from split point into it throughout the loop.
    const std::string text = path.string();
    for (std::string_view seg : split(text, '/')) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.emplace_back(seg);
    }
    std::string out = (!text.empty() && text[0] == '/') ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out;
}

// Comparing whole components keeps "/a/notes2" from counting as under "/a/notes", which a string
// prefix test would accept. A path equal to `dir` counts as under it.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto it = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++it) {
        if (d->empty()) continue;  // a trailing separator of `dir`
        if (it == path.end() || *it != *d) return false;
    }
    return true;
}

Expected<std::filesystem::path> resolve_note_path(std::string_view note_path) {
    if (note_path.find('\0') != std::string_view::npos) {
        return unexpected("invalid note path: contains NUL");
    }
    if (!note_path.empty() && note_path[0] == '/') return unexpected("note path must be relative");
    std::string_view final_name;
    for (std::string_view seg : split(note_path, '/')) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") return unexpected("path traversal ('..') not allowed");
        // Ends as the last real segment, so "a/b.md/" is judged by "b.md"; normalization later
        // drops the trailing slash.
        final_name = seg;
    }
    // The length test refuses a bare ".md"; the shortest name accepted has four bytes, such as
    // "a.md". The comparison is case-sensitive.
    if (final_name.size() <= 3 || final_name.substr(final_name.size() - 3) != ".md") {
        return unexpected("note files must have a .md extension");
    }
    const std::filesystem::path dir = notes_dir();
    const std::filesystem::path joined =
        normalize_lexically(dir.string() + "/" + std::string(note_path));
    if (!lies_under(joined, dir)) return unexpected("path escapes notes directory");
    return joined;
}

// Gives nullopt for a file outside the notes directory or a relative path that is not valid UTF-8,
// and an empty string for the directory itself.
std::optional<std::string> note_relative_path(const std::filesystem::path& file) {
    const std::filesystem::path dir = notes_dir();
    if (!lies_under(file, dir)) return std::nullopt;
    std::string rest;
    auto it = file.begin();
    // Steps past as many components as `dir` has, which lies_under has just matched.
    for (auto d = dir.begin(); d != dir.end(); ++d) {
        if (!d->empty()) ++it;
    }
    for (; it != file.end(); ++it) {
        if (it->empty()) continue;
        if (!rest.empty()) rest += '/';
        rest += it->string();
    }
    if (!is_valid_utf8(rest)) return std::nullopt;
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    return rest;
}

Status validate_note_name(std::string_view name) {
    return validate_name(name, NameKind::Note);
}

Status validate_folder_name(std::string_view name) {
    return validate_name(name, NameKind::Folder);
}

// Blank segments are skipped and the others trimmed before validation, so " a //b" gives "a" and
// "b", and blank input gives an empty list.
Expected<std::vector<std::string>> split_folder_path(std::string_view folder_path) {
    std::vector<std::string> names;
    for (std::string_view seg : split(folder_path, '/')) {
        const std::string_view trimmed = trim_white_space(seg);
        if (trimmed.empty()) continue;
        VASHEL_TRY(validate_folder_name(trimmed));
        names.emplace_back(trimmed);
    }
    return names;
}

std::string slugify(std::string_view text) {
    std::string out;
    // Starting as true keeps leading punctuation from producing a dash; later it folds a run of
    // separators into one, so "  Hello,  World!" becomes "hello-world".
    bool after_separator = true;
    for (const char32_t cp : utf8_to_u32(text)) {
        const auto c = static_cast<UChar32>(cp);
        if (u_isalpha(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) ||
            u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE || cp == U'_') {
            std::string one;
            append_utf8(one, cp);
            const std::u32string lower = utf8_to_u32(unicode_lower(one));
            // Lowercasing can yield several code points; only the first is kept, and the original
            // stands in if there are none.
            append_utf8(out, lower.empty() ? cp : lower[0]);
            after_separator = false;
            continue;
        }
        if (!after_separator) out += '-';
        after_separator = true;
    }
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    // Empty when the text holds no letter, number or underscore, as with "!!!".
    return out;
}

std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

}  // namespace vashel::notes
