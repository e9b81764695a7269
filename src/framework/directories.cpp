/*
 * Maps the numbers by which a page names a base directory to paths on this system.
 * resolve_directory finds the table entry, base_path asks GLib, the environment or /proc for the
 * directory, and the application's identifier, "logs" and the caller's relative path are appended
 * as needed. The result is only composed: nothing here creates the directory or checks that it
 * exists. resolve_directory_command is the same for arguments that arrive as JSON.
 */
#include "framework/internal/directories.h"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "core/command_args.h"

namespace vashel {

namespace {

namespace fs = std::filesystem;

enum class Base { Special, Cache, Config, Data, Tmp, Home, Resource, Executable, Font, Runtime };
// What follows the base path: nothing, the application's identifier, or the identifier and then
// "logs".
enum class App { No, Yes, Logs };

struct Directory {
    std::string_view name;
    Base base;
    // Read only when base is Special; the default is GLib's count of directories, not a directory.
    GUserDirectory special = G_USER_N_DIRECTORIES;
    App app = App::No;
};

// Indexed by the framework's number less one.
constexpr std::array<Directory, 23> kDirectories = {{
    {"Audio", Base::Special, G_USER_DIRECTORY_MUSIC},
    {"Cache", Base::Cache},
    {"Config", Base::Config},
    {"Data", Base::Data},
    {"LocalData", Base::Data},
    {"Document", Base::Special, G_USER_DIRECTORY_DOCUMENTS},
    {"Download", Base::Special, G_USER_DIRECTORY_DOWNLOAD},
    {"Picture", Base::Special, G_USER_DIRECTORY_PICTURES},
    {"Public", Base::Special, G_USER_DIRECTORY_PUBLIC_SHARE},
    {"Video", Base::Special, G_USER_DIRECTORY_VIDEOS},
    {"Resource", Base::Resource},
    {"Temp", Base::Tmp},
    {"AppConfig", Base::Config, G_USER_N_DIRECTORIES, App::Yes},
    {"AppData", Base::Data, G_USER_N_DIRECTORIES, App::Yes},
    {"AppLocalData", Base::Data, G_USER_N_DIRECTORIES, App::Yes},
    {"AppCache", Base::Cache, G_USER_N_DIRECTORIES, App::Yes},
    {"AppLog", Base::Data, G_USER_N_DIRECTORIES, App::Logs},
    {"Desktop", Base::Special, G_USER_DIRECTORY_DESKTOP},
    {"Executable", Base::Executable},
    {"Font", Base::Font},
    {"Home", Base::Home},
    {"Runtime", Base::Runtime},
    {"Template", Base::Special, G_USER_DIRECTORY_TEMPLATES},
}};

// An unset, empty or relative value counts as missing, so the result never depends on the working
// directory.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = g_getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

// The executable's own directory: where a build or an unpacked image keeps its files.
std::optional<fs::path> executable_dir() {
    std::error_code error;
    // The overload with an error code does not throw, so a missing /proc ends as "no such
    // directory" for the caller.
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> base_path(const Directory& d) {
    // GLib returns null for a user directory that is not configured; building a path from a null
    // pointer would be undefined.
    auto known = [](const char* p) -> std::optional<fs::path> {
        if (p == nullptr || *p == '\0') return std::nullopt;
        return fs::path(p);
    };
    switch (d.base) {
        case Base::Special: return known(g_get_user_special_dir(d.special));
        case Base::Cache: return known(g_get_user_cache_dir());
        case Base::Config: return known(g_get_user_config_dir());
        case Base::Data: return known(g_get_user_data_dir());
        case Base::Tmp: return known(g_get_tmp_dir());
        case Base::Home: return known(g_get_home_dir());
        case Base::Resource: return executable_dir();
        case Base::Executable: {
            if (auto bin = absolute_env("XDG_BIN_HOME")) return bin;
            auto home = known(g_get_home_dir());
            return home ? std::optional<fs::path>(*home / ".local/bin") : std::nullopt;
        }
        case Base::Font: {
            auto data = known(g_get_user_data_dir());
            return data ? std::optional<fs::path>(*data / "fonts") : std::nullopt;
        }
        // GLib falls back to the cache directory; only a real runtime directory counts.
        case Base::Runtime: return absolute_env("XDG_RUNTIME_DIR");
    }
    return std::nullopt;
}

}  // namespace

// For example, 17 selects AppLog: with the data directory /home/u/.local/share and the identifier
// "app" it gives /home/u/.local/share/app/logs.
Expected<std::string> resolve_directory(uint32_t directory,
                                        const std::optional<std::string>& relative,
                                        std::string_view identifier) {
    // Numbers start at 1, so 0 has to be refused before 1 is subtracted; it would wrap around to a
    // huge index.
    if (directory < 1 || directory > kDirectories.size())
        return unexpected(fmt::format("unknown base directory {}", directory));
    const Directory& d = kDirectories[directory - 1];
    auto base = base_path(d);
    if (!base) return unexpected(fmt::format("the system defines no {} directory", d.name));
    fs::path out = *base;
    if (d.app != App::No) out /= std::string(identifier);
    if (d.app == App::Logs) out /= "logs";
    if (relative && !relative->empty()) {
        // Appending an absolute path with /= replaces everything before it, so "/etc" would
        // discard the base directory.
        if (fs::path(*relative).is_absolute())
            return unexpected(fmt::format("the path {} is not relative", *relative));
        out /= *relative;
    }
    return out.string();
}

Expected<Json> resolve_directory_command(const Json& args, std::string_view identifier) {
    CommandArgs a("resolve_directory", &args);
    VASHEL_ASSIGN_OR_RETURN(uint32_t directory, a.u32("directory"));
    // The path is optional; without it the base directory itself is returned.
    VASHEL_ASSIGN_OR_RETURN(auto path, a.opt_text("path"));
    VASHEL_ASSIGN_OR_RETURN(std::string resolved, resolve_directory(directory, path, identifier));
    return Json(resolved);
}

}  // namespace vashel
