// The framework's base directories (the path plugin's resolve_directory) from GLib's user and
// special directories; the application's own ones carry its identifier. Main thread (GLib
// reads the user-dirs file once per process).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

// `directory` is the framework's number (Audio 1 ... Template 23); `relative`, when given, is
// joined to it and must be relative.
Expected<std::string> resolve_directory(uint32_t directory,
                                        const std::optional<std::string>& relative,
                                        std::string_view identifier);

// The command: {directory, path?}.
Expected<Json> resolve_directory_command(const Json& args, std::string_view identifier);

}  // namespace vashel
