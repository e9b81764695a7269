/*
 * Builds each path from environment variables and the home directory at the time of the call, so
 * two calls can differ when the environment changes in between.
 */
#include "config/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/home.h"
#include "core/private_dir.h"

namespace vashel {

std::filesystem::path config_dir() {
    // An empty value is not null, but its first character is the terminator, so the same test for
    // '/' passes over it and over relative paths.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "vashel";
    }
    if (auto home = home_dir()) return std::filesystem::path(*home) / ".config" / "vashel";
    return std::filesystem::path(".") / "vashel";
}

std::filesystem::path config_file_path() {
    const char* dev = std::getenv("IS_DEV");
    if (dev != nullptr) {
        std::string_view v(dev);
        if (v == "1" || v == "true" || v == "yes") return config_dir() / "config.dev.yaml";
    }
    return config_dir() / "config.yaml";
}

Status create_config_dir() {
    return ensure_private_dir(config_dir());
}

std::filesystem::path device_token_path() {
    if (auto home = home_dir()) {
        return std::filesystem::path(*home) / ".vashel" / "device-token";
    }
    return std::filesystem::path("/") / ".vashel" / "device-token";
}

}  // namespace vashel
