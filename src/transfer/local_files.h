// Local file operations of the file browser, the text editor and the preview. Blocking calls
// without state, run on the caller's thread (the dispatcher's, for the synchronous commands).
// Path arguments are trimmed and tilde-expanded; name arguments are only trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "transfer/dir_snapshot.h"

namespace vashel {

// Copies the tree `source` into `target` (created with missing parents, or merged into):
// regular files with their bytes and permission bits, directories recursively; links and
// special files are passed over. A target that is the source or lies below it is refused first
// with "cannot copy a directory into itself: {}".
Status copy_dir_recursive(const std::string& source, const std::string& target);

// The lower-cased text after the last "." of the last component; none without a dot, for a
// hidden name such as .profile, or when the extension is not UTF-8.
std::optional<std::string> path_extension_lower(std::string_view path);

// png, jpg, jpeg, gif, webp, bmp, ico, tiff or tif (exact comparison).
bool is_image_extension(std::string_view extension);

// Trimmed of Unicode white space, then a leading "~" expanded.
std::string normalize_local_path(std::string_view path);

struct FileData {
    enum class Kind { Text, Image, Svg, Binary };
    Kind kind = Kind::Binary;
    std::string content;   // Text
    std::string encoding;  // Text
    uint64_t size = 0;     // Text, Image, Svg
    std::string path;      // Image, Svg
    std::string message;   // Binary
};
Json to_json(const FileData& data);

Expected<std::vector<TransferDirEntry>> stat_local_items(const std::vector<std::string>& paths);
Expected<std::string> copy_local_item(std::string_view source_path,
                                      std::string_view destination_dir,
                                      const std::optional<std::string>& dest_name);
Expected<std::string> read_local_text_file(std::string_view path);
// Replaces the file through a flushed temporary sibling (keeping its mode, and its owner when
// run as root); a file with several hard links, or one that is not a regular file, is
// rewritten in place. A symbolic link writes to its target.
Status write_local_text_file(std::string_view path, std::string_view content,
                             const std::optional<std::string>& encoding);
Expected<FileData> read_local_file_data(std::string_view path, std::optional<uint64_t> max_bytes);
Expected<std::string> read_local_file_base64(std::string_view path,
                                             std::optional<uint64_t> max_bytes);
Status delete_local_item(std::string_view path);
Expected<std::string> rename_local_item(std::string_view path, std::string_view new_name);
Expected<std::string> create_local_dir(std::string_view parent_path, std::string_view name);
Expected<std::string> create_local_file(std::string_view parent_path, std::string_view name);
Status set_local_permissions(std::string_view path, uint32_t mode);

}  // namespace vashel
