/*
 * Turns text such as "Ctrl+Shift+S" into a GDK key value and a modifier mask. parse_accelerator
 * splits the text at the plus signs, looks up the parts before the last as modifiers and reads the
 * last one as the key. A key of one character is converted through Unicode, while longer ones go
 * through a table of names and the F keys. Names are lowered before the lookup, so the table
 * entries have to be lowercase. Text that does not fit comes back as an error that quotes it.
 */
#include "framework/internal/accelerator.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace vashel {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, which bytes above 0x7F become where char is
    // signed; hence the cast to unsigned char.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Several names share a mask: "cmd" and "meta" both give Super, while "cmdorctrl" gives Control.
// An empty name, such as the middle part of "Ctrl++S", matches nothing and is reported as an
// unknown modifier.
std::optional<GdkModifierType> modifier_named(const std::string& name) {
    static const std::pair<const char*, GdkModifierType> kModifiers[] = {
        {"ctrl", GDK_CONTROL_MASK},      {"control", GDK_CONTROL_MASK},
        {"cmdorctrl", GDK_CONTROL_MASK}, {"commandorcontrol", GDK_CONTROL_MASK},
        {"shift", GDK_SHIFT_MASK},       {"alt", GDK_MOD1_MASK},
        {"option", GDK_MOD1_MASK},       {"super", GDK_SUPER_MASK},
        {"cmd", GDK_SUPER_MASK},         {"command", GDK_SUPER_MASK},
        {"meta", GDK_SUPER_MASK}};
    for (const auto& [n, mask] : kModifiers) {
        if (name == n) return mask;
    }
    return std::nullopt;
}

// Expects a lowercase name and returns 0 for an unknown one, which the caller turns into an error.
guint key_named(const std::string& name) {
    static const std::pair<const char*, guint> kKeys[] = {{"enter", GDK_KEY_Return},
                                                          {"return", GDK_KEY_Return},
                                                          {"escape", GDK_KEY_Escape},
                                                          {"esc", GDK_KEY_Escape},
                                                          {"space", GDK_KEY_space},
                                                          {"tab", GDK_KEY_Tab},
                                                          {"backspace", GDK_KEY_BackSpace},
                                                          {"delete", GDK_KEY_Delete},
                                                          {"insert", GDK_KEY_Insert},
                                                          {"home", GDK_KEY_Home},
                                                          {"end", GDK_KEY_End},
                                                          {"pageup", GDK_KEY_Page_Up},
                                                          {"pagedown", GDK_KEY_Page_Down},
                                                          {"up", GDK_KEY_Up},
                                                          {"down", GDK_KEY_Down},
                                                          {"left", GDK_KEY_Left},
                                                          {"right", GDK_KEY_Right},
                                                          {"arrowup", GDK_KEY_Up},
                                                          {"arrowdown", GDK_KEY_Down},
                                                          {"arrowleft", GDK_KEY_Left},
                                                          {"arrowright", GDK_KEY_Right},
                                                          {"plus", GDK_KEY_plus},
                                                          {"minus", GDK_KEY_minus}};
    for (const auto& [n, key] : kKeys) {
        if (name == n) return key;
    }
    // "f5" gives n = 5 and so GDK_KEY_F1 + 4, which relies on the F key values being consecutive.
    // "f0" and "f25" miss the range and give 0.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int n = 0;
        for (size_t i = 1; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
            n = n * 10 + (name[i] - '0');
        }
        if (n >= 1 && n <= 24) return GDK_KEY_F1 + guint(n - 1);
    }
    return 0;
}

}  // namespace

Expected<Accelerator> parse_accelerator(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return unexpected(fmt::format("invalid accelerator \"{}\": {}", text, why));
    };
    std::vector<std::string_view> parts;
    size_t at = 0;
    // at may equal the size: "Ctrl+" then yields a last, empty part, which is reported as a
    // missing key. With < the key would be taken to be "Ctrl".
    while (at <= text.size()) {
        size_t plus = text.find('+', at);
        // A "+" key at the end: "Ctrl++".
        if (plus == text.size() - 1 && plus == at) {
            parts.push_back(text.substr(at, 1));
            break;
        }
        std::string_view part = trim(
            text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at));
        parts.push_back(part);
        if (plus == std::string_view::npos) break;
        at = plus + 1;
    }
    Accelerator out;
    // Stops before the last part, which is the key. Repeating a modifier changes nothing, since
    // the masks are ORed.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto mask = modifier_named(lower(parts[i]));
        if (!mask) return fail(fmt::format("unknown modifier \"{}\"", parts[i]));
        out.modifiers = GdkModifierType(out.modifiers | *mask);
    }
    std::string_view key = parts.empty() ? std::string_view() : parts.back();
    if (key.empty()) return fail("no key");
    // Counted in code points rather than bytes, so that "é" is a single character too. Invalid
    // UTF-8 leaves chars empty and ends as an unknown key.
    std::u32string chars = is_valid_utf8(key) ? utf8_to_u32(key) : std::u32string();
    if (chars.size() == 1) {
        // Lowered, so that "Ctrl+S" and "Ctrl+s" give the same key; Shift counts only when it is
        // named as a modifier.
        out.key = gdk_unicode_to_keyval(g_unichar_tolower(chars[0]));
        return out;
    }
    out.key = key_named(lower(key));
    if (out.key == 0) return fail(fmt::format("unknown key \"{}\"", key));
    return out;
}

}  // namespace vashel
