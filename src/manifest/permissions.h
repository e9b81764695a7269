// Which of the framework's own plugin commands ("plugin:NAME|CMD") the page may call: the
// plugins' permission catalogue and the main-window capability resolved into a grant table.
// Built once at start-up, read-only afterwards (any thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

struct PluginPermission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<uint64_t> version;
    std::optional<std::string> description;
};

struct PluginPermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct PluginPermissionManifest {
    std::optional<PluginPermissionSet> default_set;
    std::map<std::string, PluginPermission> permissions;
    std::map<std::string, PluginPermissionSet> sets;
    std::optional<Json> global_scope_schema;
};

using PluginPermissionCatalog = std::map<std::string, PluginPermissionManifest>;

enum class GrantOriginKind { Local, Remote };

struct GrantOrigin {
    GrantOriginKind kind = GrantOriginKind::Local;
    std::string url_pattern;  // Remote only
};

struct CommandGrant {
    GrantOrigin origin;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<uint64_t> scope_id;
};

struct ScopeLists {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct CommandGrantTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> global_scopes;
    bool application_commands_checked = false;
};

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    GrantOrigin origin;
    std::vector<std::string> permissions;  // references into the catalogue
};

PluginPermissionCatalog build_permission_catalog();
Capability main_window_capability();

// Resolves a capability's references (sets recursively) against the catalogue.
CommandGrantTable resolve_capability(const PluginPermissionCatalog& catalog,
                                     const Capability& capability);

// Who is calling a plugin command.
struct PluginCaller {
    std::string_view window_label;
    std::string_view webview_label;
    bool local_origin = false;  // the page is our own content
    std::string_view page_url;
};

// Refuses unless a grant under `key` matches the caller and none in the denied map does.
Status check_plugin_command(const CommandGrantTable& table, std::string_view key,
                            const PluginCaller& caller);

// The opener's scope: true when `url` matches one of the "url" patterns of its allow list and
// none of its deny list.
bool opener_url_allowed(const CommandGrantTable& table, std::string_view url);

// Glob match where "*" matches any run of characters (also "/") and "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vashel
