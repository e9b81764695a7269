// Where the configuration and its neighbours live. Computed afresh from the environment at every
// call (nothing is created); callable from any thread.
#pragma once

#include <filesystem>

#include <system_error>
#include "core/expected.h"

namespace vashel {

// vashel inside XDG_CONFIG_HOME (when set, non-empty and absolute), else inside ~/.config, else
// inside the current directory.
std::filesystem::path config_dir();

// config.yaml in config_dir(), or config.dev.yaml when IS_DEV is exactly "1", "true" or "yes".
std::filesystem::path config_file_path();

// Creates config_dir() when it is missing: the directory itself owner-only (0700), missing
// ancestors with ordinary permissions. An existing one is kept as it is.
Status create_config_dir();

// ~/.vashel/device-token, or /.vashel/device-token without a home directory.
std::filesystem::path device_token_path();

}  // namespace vashel
