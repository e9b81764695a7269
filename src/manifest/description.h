// The built-in application description (identity, the main window, security, build, packaging,
// plugin settings, about data) joined with the asset table, the default window icon and the
// permission data into the ApplicationContext that window mode hands the framework.
// build_application_context has no side effects; the context is read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "manifest/assets.h"
#include "manifest/permissions.h"

namespace vashel {

// One window as the framework's window schema names its settings.
struct WindowSettings {
    std::string label;
    bool create = true;
    std::string url;
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<Json> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<std::string> theme;
    std::string title_bar_style = "Visible";
    std::optional<Json> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<Json> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::string> background_color;
    std::optional<std::string> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_access_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::string> data_store_identifier;
    std::string scroll_bar_style = "Default";
    bool general_autofill_enabled = true;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
};

struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::map<std::string, std::string> headers;
    bool isolation_pattern = false;
    std::vector<Json> capabilities;
};

struct AppSettings {
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool tray_icon = false;
    bool with_global_script = false;
    bool macos_private_api = false;
    bool enable_gtk_app_id = false;
};

struct BuildSettings {
    std::string dev_url;  // parsed and checked at assembly
    std::string frontend_dist;
};

struct PackagingSettings {
    std::vector<std::string> icons;
    std::string macos_minimum_system_version = "10.13";
    int dmg_window_width = 660, dmg_window_height = 400;
    int dmg_app_x = 180, dmg_app_y = 170;
    int dmg_link_x = 480, dmg_link_y = 170;
    std::string ios_minimum_system_version = "14.0";
    int android_min_sdk_version = 24;
    std::string rpm_release = "1";
};

using PluginSettings = std::map<std::string, Json>;

struct ApplicationDescription {
    std::string product_name;
    std::string version;
    std::string identifier;
    AppSettings app;
    BuildSettings build;
    PackagingSettings bundle;
    PluginSettings plugins;
};

struct SemanticVersion {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    auto operator<=>(const SemanticVersion&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" (a leading "v" allowed).
Expected<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInformation {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 8-bit RGBA pixels, four bytes per pixel.
struct WindowIcon {
    std::span<const uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The first PNG of the icon list, decoded when the program is built.
WindowIcon default_window_icon();

// The application's icon for desktop integration: icons/128x128.png as stored.
std::span<const uint8_t> application_icon_png();

enum class InvokePattern { Brownfield };

struct ApplicationContext {
    ApplicationDescription description;
    EmbeddedAssetTable assets;
    WindowIcon default_icon;
    std::optional<WindowIcon> app_icon;
    PackageInformation package_info;
    InvokePattern pattern = InvokePattern::Brownfield;
    PluginPermissionCatalog permission_catalog;
    CommandGrantTable grants;
    std::vector<std::string> plugin_global_scripts;
};

// Build settings baked in by CMake.
struct BuildConstants {
    std::string updater_endpoint;  // "https://{host}/updater.json"
    std::string updater_pubkey;
    std::string authors;
};
BuildConstants build_constants();

ApplicationContext build_application_context(EmbeddedAssetTable assets);

}  // namespace vashel
