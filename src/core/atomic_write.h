// Atomic file replacement: write a sibling, then rename it over the target.
// Callable from any thread; concurrent writers of one target must serialise themselves.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel {

// The path with its last extension replaced by `extension` (no leading dot), or with
// `extension` appended when the file name has none: config.yaml + "yaml.tmp" -> config.yaml.tmp.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

struct AtomicWriteErrors {
    // Each receives the os_error_text of the failure.
    std::string write_tmp = "failed to write tmp file: {}";
    std::string commit = "failed to commit file: {}";
};

// Writes `bytes` to with_extension(target, tmp_extension), created with `mode` before the first
// byte is written (an existing sibling is replaced), flushed to disk, then renamed over `target`.
// On failure the target is left as it was and the sibling is removed.
Status atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                         std::string_view tmp_extension, unsigned mode,
                         const AtomicWriteErrors& errors = {});

}  // namespace vashel
