// The home directory rule shared by every module: HOME when set and non-empty, else the home of
// the password-database entry of the real user id when non-empty, else none. Any thread.
#pragma once

#include <optional>
#include <string>

namespace vashel {

std::optional<std::string> home_dir();

}  // namespace vashel
