/*
 * Decides which plugin commands a window may call and which addresses the opener accepts. A static
 * command list is expanded into a catalogue of allow and deny permissions plus a default set per
 * plugin. Resolving a capability against that catalogue follows its references through the sets
 * and yields a flat table from command key to grants, with scope lists kept per plugin. The checks
 * at the end read only that table, so catalogue and capability are not needed once it is built.
 * What the table doesn't grant is refused, and a matching denial outweighs a grant.
 */
#include "manifest/permissions.h"

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <set>

namespace vashel {

namespace {

// One row of the source table for the catalogue. The views point at string literals, which live as
// long as the program, so rows can be kept without owning their text.
struct PluginCommands {
    // Key as used in references, with the "core:" prefix where there is one; plugin_name strips it
    // for command keys.
    std::string_view key;
    // Command names with underscores, as they appear in calls. Each yields two permissions, one to
    // allow and one to deny.
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;  // command names, or "=identifier" for a permission
};

// The framework-version query of the app plugin.
constexpr std::string_view kFrameworkVersion = "framework_version";

// Built on the first call and then shared. A command added here becomes grantable, but it is
// granted only if a default set in use or the capability names it.
const std::vector<PluginCommands>& plugin_commands() {
    static const std::vector<PluginCommands> table = {
        {"core", {}, {}},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon",
          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "supports_multiple_windows", kFrameworkVersion, "version"},
         {"version", "name", kFrameworkVersion, "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows"}},
        {"core:event",
         {"emit", "emit_to", "listen", "unlisten"},
         {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
          "set_show_menu_on_left_click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
          "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"core:window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {"get_all_windows",    "scale_factor",
          "inner_position",     "outer_position",
          "inner_size",         "outer_size",
          "is_fullscreen",      "is_minimized",
          "is_maximized",       "is_focused",
          "is_decorated",       "is_resizable",
          "is_maximizable",     "is_minimizable",
          "is_closable",        "is_visible",
          "is_enabled",         "title",
          "current_monitor",    "primary_monitor",
          "monitor_from_point", "available_monitors",
          "cursor_position",    "theme",
          "is_always_on_top",   "activity_name",
          "scene_identifier",   "internal_toggle_maximize"}},
        {"opener",
         {"open_path", "open_url", "reveal_item_in_dir"},
         {"open_url", "reveal_item_in_dir", "=allow-default-urls"}},
        {"process", {"exit", "restart"}, {"exit", "restart"}},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"check", "download", "install", "download_and_install"}},
    };
    return table;
}

// Turns a command name into the form used in permission identifiers: "set_title" becomes
// "set-title". The command itself keeps its underscores in the tables.
std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// "core:window" -> "window"; "opener" -> "opener".
std::string plugin_name(std::string_view key) {
    // The bare key "core" lacks the colon and so comes back unchanged; 5 is the length of "core:".
    if (key.starts_with("core:")) return std::string(key.substr(5));
    return std::string(key);
}

}  // namespace

// Expands each row into a manifest. The command close of core:window, for example, becomes
// "allow-close" and "deny-close", and the default set refers to the former by name. Identifiers
// are unique within one plugin only, so they are looked up together with the plugin key.
PluginPermissionCatalog build_permission_catalog() {
    PluginPermissionCatalog catalog;
    for (const PluginCommands& plugin : plugin_commands()) {
        PluginPermissionManifest manifest;
        for (std::string_view command : plugin.commands) {
            PluginPermission allow;
            allow.identifier = "allow-" + hyphenated(command);
            allow.allowed_commands = {std::string(command)};
            PluginPermission deny;
            deny.identifier = "deny-" + hyphenated(command);
            deny.denied_commands = {std::string(command)};
            // The identifier is both the map key and a field of the stored copy; a lookup goes by
            // the map key.
            manifest.permissions.emplace(allow.identifier, allow);
            manifest.permissions.emplace(deny.identifier, deny);
        }
        PluginPermissionSet defaults{"default", "", {}};
        for (std::string_view member : plugin.defaults) {
            // The mark says that the rest is a finished identifier: "=allow-default-urls" is
            // stored without the mark, and no "allow-" is put in front.
            if (member.starts_with("=")) {
                defaults.members.emplace_back(member.substr(1));
            } else {
                defaults.members.push_back("allow-" + hyphenated(member));
            }
        }
        // "core" has no commands of its own. Its default set names the default sets of nine other
        // plugins, so a new core plugin must be added to this list as well before "core:default"
        // reaches it.
        if (plugin.key == "core") {
            defaults.members = {
                "core:path:default",      "core:event:default", "core:window:default",
                "core:webview:default",   "core:app:default",   "core:image:default",
                "core:resources:default", "core:menu:default",  "core:tray:default"};
        }
        // This permission carries addresses and no commands, which is what makes
        // resolve_capability file it under the plugin's global scope. The patterns are in lower
        // case because opener_url_allowed lowers the scheme before matching.
        if (plugin.key == "opener") {
            PluginPermission urls;
            urls.identifier = "allow-default-urls";
            // The optional must hold a list before entries can be pushed through it.
            urls.scope_allow = std::vector<Json>{};
            for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
                Json entry = Json::object();
                entry["url"] = pattern;
                urls.scope_allow->push_back(entry);
            }
            manifest.permissions.emplace(urls.identifier, urls);
        }
        // Set for every row, even when the row lists no defaults.
        manifest.default_set = defaults;
        catalog.emplace(std::string(plugin.key), std::move(manifest));
    }
    return catalog;
}

// Grants of the main window: the core, opener and updater defaults, ten window commands by name,
// and restart. It names restart alone and not "process:default", which would bring exit with it.
Capability main_window_capability() {
    Capability capability;
    // A pattern without wildcards, so only a window labelled exactly "main" fits.
    capability.windows = {"main"};
    // Local origin: remote pages are refused whatever their window label.
    capability.origin = GrantOrigin{GrantOriginKind::Local, ""};
    capability.permissions = {"core:default"};
    // These come on top of the window defaults, which mostly read state. "allow-is-fullscreen" is
    // among those defaults too, so that command ends up with two equal grants, which does not
    // change a decision.
    for (const char* p : {"allow-start-dragging", "allow-start-resize-dragging", "allow-close",
                          "allow-minimize", "allow-maximize", "allow-unmaximize", "allow-destroy",
                          "allow-set-title", "allow-set-decorations", "allow-is-fullscreen"}) {
        capability.permissions.push_back(std::string("core:window:") + p);
    }
    capability.permissions.push_back("opener:default");
    capability.permissions.push_back("updater:default");
    capability.permissions.push_back("process:allow-restart");
    return capability;
}

namespace {

// Splits "plugin-key:identifier" where the plugin key itself may hold one colon ("core:x").
bool split_reference(const PluginPermissionCatalog& catalog, std::string_view reference,
                     std::string& plugin, std::string& identifier) {
    // Splits at the last colon, so "core:window:allow-close" gives "core:window" and
    // "allow-close". A plain member such as "allow-close" has no colon and returns false, which
    // tells the caller to look in the current plugin.
    size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) return false;
    // Both outputs are written before the plugin is known to exist, so they mean something only
    // when the result is true.
    plugin = std::string(reference.substr(0, colon));
    identifier = std::string(reference.substr(colon + 1));
    return catalog.count(plugin) != 0;
}

}  // namespace

// Walks the capability's references depth first. "core:default" leads to "core:window:default",
// that to "allow-title", and this finally adds a grant under "plugin:window|title". References
// that cannot be found are skipped without an error, so a misspelt identifier shows up only as a
// refused command.
CommandGrantTable resolve_capability(const PluginPermissionCatalog& catalog,
                                     const Capability& capability) {
    CommandGrantTable table;
    // One grant is copied to each command reached, since origin and labels belong to the
    // capability and not to the single permission.
    CommandGrant grant{capability.origin, capability.windows, capability.webviews, std::nullopt};
    // Held in a std::function because the lambda must name itself to recurse; it captures by
    // reference and is used only within this call.
    std::function<void(const std::string&, const std::string&, int)> resolve =
        [&](const std::string& plugin, const std::string& identifier, int depth) {
            // Bounds the nesting, so sets that refer to each other in a circle still end. The
            // built-in catalogue goes no deeper than 2.
            if (depth > 16) return;
            // at() finds its key here: the plugin was either confirmed by split_reference or
            // passed down from a level where it was.
            const PluginPermissionManifest& manifest = catalog.at(plugin);
            const PluginPermissionSet* set = nullptr;
            if (identifier == "default" && manifest.default_set) set = &*manifest.default_set;
            // Runs after the default check, so a named set called "default" would take precedence
            // over default_set.
            if (auto it = manifest.sets.find(identifier); it != manifest.sets.end())
                set = &it->second;
            if (set != nullptr) {
                for (const std::string& member : set->members) {
                    std::string other_plugin, other_id;
                    // A member with a known plugin key moves to that plugin; otherwise the whole
                    // member is taken as an identifier of the present one.
                    if (split_reference(catalog, member, other_plugin, other_id)) {
                        resolve(other_plugin, other_id, depth + 1);
                    } else {
                        resolve(plugin, member, depth + 1);
                    }
                }
                // A set hides a permission of the same identifier, which is not looked at.
                return;
            }
            auto it = manifest.permissions.find(identifier);
            if (it == manifest.permissions.end()) return;
            const PluginPermission& permission = it->second;
            // Command keys use the short plugin name: "core:window" and "minimize" give
            // "plugin:window|minimize", the form that check_plugin_command is asked for.
            std::string prefix = "plugin:" + plugin_name(plugin) + "|";
            for (const std::string& command : permission.allowed_commands)
                table.allowed[prefix + command].push_back(grant);
            for (const std::string& command : permission.denied_commands)
                table.denied[prefix + command].push_back(grant);
            // Only a permission that names no commands adds its scope to the whole plugin.
            // Indexing creates the plugin's lists on first use, and later permissions append to
            // them.
            if (permission.allowed_commands.empty() && permission.denied_commands.empty() &&
                (permission.scope_allow || permission.scope_deny)) {
                ScopeLists& scopes = table.global_scopes[plugin_name(plugin)];
                if (permission.scope_allow) {
                    scopes.allow.insert(scopes.allow.end(), permission.scope_allow->begin(),
                                        permission.scope_allow->end());
                }
                if (permission.scope_deny) {
                    scopes.deny.insert(scopes.deny.end(), permission.scope_deny->begin(),
                                       permission.scope_deny->end());
                }
            }
        };
    for (const std::string& reference : capability.permissions) {
        std::string plugin, identifier;
        if (split_reference(catalog, reference, plugin, identifier)) resolve(plugin, identifier, 0);
    }
    return table;
}

// Case-sensitive wildcard match over the whole text, without recursion. star holds the position of
// the latest '*' met in the pattern and mark the text position up to which it has consumed. For
// "tel:*" and "tel:1", four characters match, the star is noted at 4 with mark 4, and one step
// back to it consumes the "1".
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star consumes nothing at first; the pattern moves on and the text position
            // stays.
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and the rest of the pattern
            // is tried again from there. Earlier stars need no second try.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "mailto:*" accepts "mailto:". Other leftovers mean
    // the text was too short.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

// The origin must fit first; then one matching label is enough, of the webview or of the window. A
// grant with no patterns in either list matches nobody.
bool grant_matches(const CommandGrant& grant, const PluginCaller& caller) {
    bool origin_ok =
        grant.origin.kind == GrantOriginKind::Local
            ? caller.local_origin
            : !caller.local_origin && glob_match(grant.origin.url_pattern, caller.page_url);
    if (!origin_ok) return false;
    for (const std::string& pattern : grant.webview_patterns) {
        if (glob_match(pattern, caller.webview_label)) return true;
    }
    for (const std::string& pattern : grant.window_patterns) {
        if (glob_match(pattern, caller.window_label)) return true;
    }
    return false;
}

bool any_matches(const std::map<std::string, std::vector<CommandGrant>>& map, std::string_view key,
                 const PluginCaller& caller) {
    // The map is keyed by std::string with the default ordering, so the view must be copied for
    // the lookup.
    auto it = map.find(std::string(key));
    if (it == map.end()) return false;
    for (const CommandGrant& grant : it->second) {
        if (grant_matches(grant, caller)) return true;
    }
    return false;
}

bool scope_entry_matches(const Json& entry, std::string_view url) {
    // Shapes are checked before reading, so an entry that is not an object with a text "url"
    // counts as no match instead of throwing.
    if (!entry.is_object()) return false;
    auto it = entry.find("url");
    if (it == entry.end() || !it->is_string()) return false;
    return glob_match(it->get<std::string>(), url);
}

}  // namespace

// Success is an empty status; a refusal carries a message. Denials are asked first, so one that
// matches wins over any number of grants, and a key unknown to the table is refused like one that
// was never granted.
Status check_plugin_command(const CommandGrantTable& table, std::string_view key,
                            const PluginCaller& caller) {
    if (any_matches(table.denied, key, caller) || !any_matches(table.allowed, key, caller)) {
        return unexpected(fmt::format("{} not allowed on window \"{}\"{}", key, caller.window_label,
                                      caller.local_origin ? "" : " from this origin"));
    }
    return {};
}

// Order matters here: control characters are refused first, then the scheme is lowered, then deny
// entries are tried before allow entries. Without an opener scope, nothing is accepted.
bool opener_url_allowed(const CommandGrantTable& table, std::string_view url) {
    auto it = table.global_scopes.find("opener");
    if (it == table.global_scopes.end()) return false;
    // A control character (a line feed, say) would reach the handler as part of the address.
    for (unsigned char c : url) {
        // The loop reads unsigned bytes: as signed values, those from 0x80 up would be negative
        // and UTF-8 text would be refused here.
        if (c < 0x20 || c == 0x7f) return false;
    }
    // Schemes compare without regard to case: the patterns are written in lower case.
    std::string matched(url);
    const size_t colon = matched.find(':');
    if (colon != std::string::npos) {
        for (size_t i = 0; i < colon; ++i)
            matched[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(matched[i])));
    }
    for (const Json& entry : it->second.deny) {
        if (scope_entry_matches(entry, matched)) return false;
    }
    for (const Json& entry : it->second.allow) {
        if (scope_entry_matches(entry, matched)) return true;
    }
    return false;
}

}  // namespace vashel
