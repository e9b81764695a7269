#include "sshkey/private_key_text.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "core/unicode.h"
#include "core/utf8.h"

namespace vashel {
namespace {

constexpr std::string_view kHyphens = "-----";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr size_t kBodyLineLength = 70;
// PEM readers decode line by line, so PEM bodies keep whole groups of four characters.
constexpr size_t kPemBodyLineLength = 64;

// The body line length of the armour that `begin_line` opens: ssh-keygen's for its own format,
// PEM's for the others.
size_t body_line_length(std::string_view begin_line) {
    return begin_line.find("OPENSSH PRIVATE KEY") != std::string_view::npos ? kBodyLineLength
                                                                            : kPemBodyLineLength;
}

// Rebuilds an armour that was written on one line, or answers nothing when the text is not such
// an armour (or its body holds nothing but white space).
std::optional<std::string> rebuild_one_line_armour(std::string_view input) {
    const std::string_view t = trim_white_space(input);
    const size_t begin = t.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const size_t label_start = begin + kBegin.size();
    const size_t label_end = t.find(kHyphens, label_start);
    if (label_end == std::string_view::npos) return std::nullopt;
    const size_t body_start = label_end + kHyphens.size();
    const size_t end = t.find(kEnd, body_start);
    if (end == std::string_view::npos) return std::nullopt;
    const size_t close = t.find(kHyphens, end + kEnd.size());
    if (close == std::string_view::npos) return std::nullopt;
    const size_t armour_end = close + kHyphens.size();
    if (t.substr(0, armour_end).find('\n') != std::string_view::npos) return std::nullopt;

    std::u32string body;
    for (char32_t cp : utf8_to_u32(t.substr(body_start, end - body_start))) {
        if (!is_unicode_white_space(cp)) body.push_back(cp);
    }
    if (body.empty()) return std::nullopt;

    const std::string_view label = t.substr(label_start, label_end - label_start);
    const size_t width = body_line_length(label);
    std::string out;
    out.append(kBegin).append(label).append(kHyphens).push_back('\n');
    for (size_t i = 0; i < body.size(); i += width) {
        const size_t stop = std::min(body.size(), i + width);
        for (size_t j = i; j < stop; ++j)
            append_utf8(out, body[j]);
        out.push_back('\n');
    }
    out.append(kEnd).append(label).append(kHyphens).push_back('\n');
    return out;
}

bool is_marker(std::string_view line, std::string_view start) {
    return line.starts_with(start) && line.size() > start.size() + kHyphens.size() &&
           line.ends_with(kHyphens);
}

// Rebuilds an armour whose marker lines stand on lines of their own around a body written as
// one long line (a paste from a one-line web form field), or answers nothing for any other
// layout. Header lines ("Proc-Type: …") before the body stay as they are; a body of several
// lines is left alone.
std::optional<std::string> rewrap_one_line_body(std::string_view input) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos <= input.size()) {
        size_t nl = input.find('\n', pos);
        if (nl == std::string_view::npos) nl = input.size();
        std::string_view line = trim_white_space(input.substr(pos, nl - pos));
        if (!line.empty()) lines.push_back(line);
        pos = nl + 1;
    }
    if (lines.size() < 3 || !is_marker(lines.front(), kBegin) || !is_marker(lines.back(), kEnd)) {
        return std::nullopt;
    }
    size_t body = 1;
    while (body + 1 < lines.size() && lines[body].find(':') != std::string_view::npos)
        ++body;
    const std::string_view line = lines[body];
    const size_t width = body_line_length(lines.front());
    if (body + 2 != lines.size() || line.size() <= width) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < body; ++i)
        out.append(lines[i]).push_back('\n');
    if (body > 1) out.push_back('\n');  // headers end with a blank line
    std::u32string text;
    for (char32_t cp : utf8_to_u32(line)) {
        if (!is_unicode_white_space(cp)) text.push_back(cp);
    }
    for (size_t i = 0; i < text.size(); i += width) {
        const size_t stop = std::min(text.size(), i + width);
        for (size_t j = i; j < stop; ++j)
            append_utf8(out, text[j]);
        out.push_back('\n');
    }
    out.append(lines.back()).push_back('\n');
    return out;
}

}  // namespace

std::string normalize_private_key(std::string_view key_text) {
    std::optional<std::string> rebuilt = rebuild_one_line_armour(key_text);
    if (!rebuilt) rebuilt = rewrap_one_line_body(key_text);
    const std::string_view text = rebuilt ? std::string_view(*rebuilt) : key_text;

    // Lines end at LF; a final LF does not start another line. Trimming the end of each line
    // also removes the CR of a CRLF pair.
    std::string out;
    out.reserve(text.size() + 1);
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        if (!first) out.push_back('\n');
        first = false;
        out.append(trim_end_white_space(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

}  // namespace vashel
