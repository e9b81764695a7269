// File access of the notes store: whole-file reads of UTF-8 text and in-place writes.
// Blocking; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel::notes {

// The whole file as UTF-8 text; the error is the system's description of the failure.
Expected<std::string> read_utf8_file(const std::filesystem::path& file);

// Creates (0666 before the umask) or truncates the file and writes every byte.
Status write_file_in_place(const std::filesystem::path& file, std::string_view bytes);

// Whether anything exists at the path, following symbolic links.
bool exists_following_links(const std::filesystem::path& path);

// Creates the directory and its missing parents (0777 before the umask).
Status create_dirs(const std::filesystem::path& dir);

}  // namespace vashel::notes
