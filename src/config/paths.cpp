#include "config/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/home.h"

namespace vashel {

std::filesystem::path config_dir() {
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

std::error_code create_config_dir() {
    const std::filesystem::path dir = config_dir();
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return ec;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::error_code(errno, std::generic_category());
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::filesystem::path device_token_path() {
    if (auto home = home_dir()) {
        return std::filesystem::path(*home) / ".vashel" / "device-token";
    }
    return std::filesystem::path("/") / ".vashel" / "device-token";
}

}  // namespace vashel
