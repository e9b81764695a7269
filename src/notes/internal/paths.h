// Where notes live and how note paths, note names and folder names are checked. Pure
// computations on texts and the environment (config_dir): nothing touches the file system.
// Callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vashel::notes {

// The configuration directory followed by "notes", computed afresh at every call.
std::filesystem::path notes_dir();

// Lexical normalisation: empty and "." segments dropped, ".." removes the segment before it.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// True when `path` starts with `dir`, compared segment by segment.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& dir);

// The absolute, lexically normalised file of a note path, or the refusal text.
Expected<std::filesystem::path> resolve_note_path(std::string_view note_path);

// The note path ('/'-separated) of a file under the notes directory; nothing when the file lies
// elsewhere or the rest is not UTF-8.
std::optional<std::string> note_relative_path(const std::filesystem::path& file);

Status validate_note_name(std::string_view name);
Status validate_folder_name(std::string_view name);

// The folder names of a '/'-separated folder path, trimmed, empty ones dropped, each checked.
Expected<std::vector<std::string>> split_folder_path(std::string_view folder_path);

// Lower-case letters, digits and '_', runs of anything else as one '-', none at either end.
std::string slugify(std::string_view text);

// Texts joined with '/'.
std::string join_segments(const std::vector<std::string>& segments);

}  // namespace vashel::notes
