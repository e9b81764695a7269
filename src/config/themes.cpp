/*
 * Keeps themes as files whose names come from their ids, and hands them over as JSON. Saving and
 * deleting both run the id through check_theme_id before theme_file builds a path from it, and
 * that order must stay because theme_file does no checking. Listing takes the opposite way: it
 * goes by the files found and never compares a name with the id inside. Failures come back as
 * error texts, and success without a result as a JSON null.
 */
#include "config/themes.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "config/paths.h"
#include "core/atomic_write.h"
#include "core/error_text.h"
#include "core/file_read.h"
#include "core/json.h"
#include "core/private_dir.h"
#include "core/utf8.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kThemeFileMode = 0600;
constexpr std::size_t kMaxThemeFileBytes = 4 << 20;

fs::path themes_dir() {
    return config_dir() / "themes";
}

bool is_control_character(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// The id becomes a file name: no separators, no "..", and nothing that cannot be shown or
// stored in a name (NUL and the other control characters).
Status check_theme_id(std::string_view id) {
    bool valid = !id.empty() && id.find('/') == std::string_view::npos &&
                 id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos;
    if (valid) {
        // The test needs decoded characters, not bytes: À is stored as C3 80, and its second byte
        // alone would look like a control character in the range 0x7f to 0x9f.
        for (char32_t cp : utf8_to_u32(id)) {
            if (is_control_character(cp)) valid = false;
        }
    }
    if (!valid) return unexpected("theme id contains invalid characters");
    return {};
}

fs::path theme_file(std::string_view id) {
    return themes_dir() / fmt::format("{}.json", id);
}

std::optional<std::string> read_text_file(const fs::path& path) {
    auto text = read_regular_file(path, kMaxThemeFileBytes);
    if (!text.has_value()) return std::nullopt;
    return std::move(text).value();
}

}  // namespace

Expected<Json> theme_list_custom() {
    const fs::path dir = themes_dir();
    std::error_code ec;
    if (!fs::exists(dir, ec) || ec) return Json::array();
    fs::directory_iterator it(dir, ec);
    if (ec)
        return unexpected(fmt::format("failed to read themes directory: {}", error_code_text(ec)));
    Json themes = Json::array();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        const std::optional<std::string> text = read_text_file(path);
        // A file that cannot be read or parsed is skipped without an error, so one bad theme does
        // not hide the others.
        if (!text || !is_valid_utf8(*text)) continue;
        Expected<Json> theme = parse_json(*text);
        if (!theme.has_value()) continue;
        themes.push_back(std::move(theme).value());
    }
    return themes;
}

Expected<Json> theme_save_custom(const Json& theme) {
    // The order matters: indexing a const object by a missing key is undefined, so contains has to
    // come before theme["id"].
    if (!theme.is_object() || !theme.contains("id") || !theme["id"].is_string()) {
        return unexpected("theme JSON must have a string 'id' field");
    }
    const std::string id = theme["id"].get<std::string>();
    VASHEL_TRY(check_theme_id(id));
    Status made = create_config_dir();
    if (made.has_value()) made = make_private_dir(themes_dir());
    if (!made.has_value()) {
        return unexpected(fmt::format("failed to create themes directory: {}", made.error()));
    }
    std::string text;
    try {
        // Serialization finishes before the file is touched, and an exception becomes an ordinary
        // error return.
        text = dump_sorted(theme, 2);
    } catch (const std::exception& e) {
        return unexpected(fmt::format("failed to serialize theme: {}", e.what()));
    }
    // Replaced through a sibling file, so a failed write leaves the earlier theme whole.
    const AtomicWriteErrors errors{"failed to write theme file: {}",
                                   "failed to write theme file: {}"};
    VASHEL_TRY(atomic_write_file(theme_file(id), text, "json.tmp", kThemeFileMode, errors));
    return Json();
}

Expected<Json> theme_delete_custom(const std::string& id) {
    VASHEL_TRY(check_theme_id(id));
    const fs::path path = theme_file(id);
    std::error_code ec;
    if (!fs::exists(path, ec)) return unexpected(fmt::format("theme '{}' not found", id));
    // Removing a file that has vanished since the check sets no error, so that counts as deleted.
    fs::remove(path, ec);
    if (ec) {
        return unexpected(fmt::format("failed to delete theme file: {}", error_code_text(ec)));
    }
    return Json();
}

}  // namespace vashel
