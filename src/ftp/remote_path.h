// Path rules of FTP servers' "/"-separated paths: joining a name to a directory, the parent of a
// path and its last component. Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vashel {

// The directory without its trailing "/", then "/" and the name; "/" and the name when nothing
// of the directory is left.
std::string join_remote_path(std::string_view dir, std::string_view name);

// The part before the last "/" once trailing "/" are removed ("/" when that part is empty);
// none for the root, the empty path, "." and a path without "/".
std::optional<std::string> remote_parent_path(std::string_view path);

// remote_parent_path, or "/" when there is none.
std::string remote_parent_or_root(std::string_view path);

// The last component, ignoring trailing "/" and "/." ; none for "/", the empty path, "." and a
// path ending in "..".
std::optional<std::string> remote_last_component(std::string_view path);

}  // namespace vashel
