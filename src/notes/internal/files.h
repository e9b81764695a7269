// File access of the notes store: whole-file reads of UTF-8 text, whole-file replacements and
// creations that never leave a torn or partial note.
// Blocking; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vashel::notes {

// The whole file as UTF-8 text; the error is the system's description of the failure.
Expected<std::string> read_utf8_file(const std::filesystem::path& file);

// Replaces the file's content so that no reader ever sees a torn or partial text and a failure
// leaves the old text: a hidden temporary sibling with the old file's mode, flushed to disk,
// renamed over the file. A symbolic link is followed and the file it points to is replaced (the
// link stays). A missing file is created (0666 before the umask). A hard-linked file, or one in a
// folder that refuses the sibling, is overwritten in place after its new size is reserved, its
// old bytes kept and put back when the write fails.
Status replace_file(const std::filesystem::path& file, std::string_view bytes);

// Puts a new file with `bytes` at the first of `candidates` where nothing exists, each taken
// without replacing anything (rename without replace, else link and unlink), so that two
// creates of one name never share a file. The index of the candidate written, nothing when every
// candidate is taken; the error is the system's text. The candidates share one folder.
Expected<std::optional<size_t>> create_file_at_free_name(
    const std::vector<std::filesystem::path>& candidates, std::string_view bytes);

// Whether anything exists at the path, following symbolic links.
bool exists_following_links(const std::filesystem::path& path);

// Creates the directory and its missing parents (0777 before the umask).
Status create_dirs(const std::filesystem::path& dir);

}  // namespace vashel::notes
