#include "sshkey/private_key_text.h"

#include <cstddef>
#include <optional>

#include "core/unicode.h"
#include "core/utf8.h"

namespace vashel {
namespace {

constexpr std::string_view kHyphens = "-----";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr size_t kBodyLineLength = 70;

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
    std::string out;
    out.append(kBegin).append(label).append(kHyphens).push_back('\n');
    for (size_t i = 0; i < body.size(); i += kBodyLineLength) {
        const size_t stop = std::min(body.size(), i + kBodyLineLength);
        for (size_t j = i; j < stop; ++j)
            append_utf8(out, body[j]);
        out.push_back('\n');
    }
    out.append(kEnd).append(label).append(kHyphens).push_back('\n');
    return out;
}

}  // namespace

std::string normalize_private_key(std::string_view key_text) {
    std::optional<std::string> rebuilt = rebuild_one_line_armour(key_text);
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
