// Path rules shared by the local file commands and the transfer jobs. Pure or read-only calls,
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel {

// The last normal component: none for "/", "", "." and a path ending in "..".
std::optional<std::string> local_last_component(std::string_view path);

// Refuses a copy of `source` onto itself ("source and target are the same: {}") or of a
// directory into its own tree ("cannot copy a directory into itself: {}").
Status refuse_local_self_copy(const std::string& source, const std::string& target);

}  // namespace vashel
