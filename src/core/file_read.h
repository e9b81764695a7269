// Reads of the program's own files and of files the user names (keys, settings): opened
// non-blocking so that a FIFO or device in a file's place cannot stall the reader, regular files
// only (fstat on the open descriptor), read up to a size bound. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/expected.h"
#include "core/fd.h"

namespace vashel {

enum class FinalLink { Follow, Refuse };

// Errors: the open's os_error_text, a directory's EISDIR text, or "not a regular file".
Expected<ScopedFd> open_regular_file(const std::filesystem::path& path,
                                     FinalLink link = FinalLink::Follow);

// The rest of the open file; more than `max_bytes`: "file is larger than {} bytes".
Expected<std::string> read_fd_bounded(int fd, std::size_t max_bytes);

// open_regular_file and read_fd_bounded in one.
Expected<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                        FinalLink link = FinalLink::Follow);

// The same, but a path that does not exist gives std::nullopt.
Expected<std::optional<std::string>> read_regular_file_if_present(
    const std::filesystem::path& path, std::size_t max_bytes, FinalLink link = FinalLink::Follow);

}  // namespace vashel
