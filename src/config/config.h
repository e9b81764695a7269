// The configuration document (config.yaml) with all its records, its YAML and JSON forms, and the
// store that loads, migrates and saves it. Records are plain values; every function may be called
// from any thread. load_config reads the file afresh at every call; saves replace it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "config/vault_types.h"
#include "core/expected.h"
#include "core/json.h"

namespace vashel {

// The current and highest supported document version.
inline constexpr uint32_t kConfigVersion = 2;

struct ConfigGroup {
    std::string id;
    std::string name;
    std::optional<std::string> parent;
    bool operator==(const ConfigGroup&) const = default;
};

struct ConfigConnection {
    std::string id;
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::string user;
    // Exactly "key" selects key authentication; anything else password authentication.
    std::string security_type;
    std::optional<std::string> group_id;
    std::optional<std::string> key_path;
    std::optional<std::string> vault_id;
    std::optional<uint64_t> keep_alive_interval_ms;
    std::optional<uint32_t> max_keep_alive_count;
    std::optional<uint64_t> ready_timeout_ms;
    std::optional<std::string> detected_os_code;
    std::optional<std::string> connection_type;
    std::optional<std::string> s3_endpoint;
    std::optional<std::string> s3_region;
    std::optional<std::string> s3_subtype;
    std::optional<std::string> s3_access_key;
    std::optional<std::string> s3_bucket;
    std::optional<std::string> ftp_host;
    std::optional<uint16_t> ftp_port;
    std::optional<std::string> ftp_user;
    std::optional<bool> allow_mcp_headless;
    bool operator==(const ConfigConnection&) const = default;
};

struct KnownHost {
    std::string host;
    uint16_t port = 0;
    // Standard base64 of the SHA-256 hash of the server's host key, compared as text.
    std::string fingerprint;
    bool operator==(const KnownHost&) const = default;
};

enum class TunnelKind { Local, Remote, Dynamic };

// "local", "remote", "dynamic".
std::string_view tunnel_kind_name(TunnelKind kind);
std::optional<TunnelKind> parse_tunnel_kind(std::string_view name);

struct PortForwardConfig {
    std::string id;
    std::string label;
    std::optional<std::string> description;
    std::string connection_id;
    TunnelKind kind = TunnelKind::Local;
    std::optional<std::string> listen_host;
    std::optional<uint16_t> listen_port;
    std::optional<std::string> remote_host;
    std::optional<uint16_t> remote_port;
    std::optional<bool> enabled;
    bool operator==(const PortForwardConfig&) const = default;
};
using ConfigPortForward = PortForwardConfig;

struct Snippet {
    std::string id;
    std::string label;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::string command;
    bool operator==(const Snippet&) const = default;
};

struct AppShortcut {
    std::string action;
    std::vector<std::string> keys;
    bool operator==(const AppShortcut&) const = default;
};

struct ConfigDbConnection {
    std::string id;
    std::string name;
    std::string driver;
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::optional<std::string> database;
    std::optional<std::string> ssl;
    std::optional<std::string> vault_id;
    // Stored in the file as written by the front end; the file is owner-only.
    std::optional<std::string> password;
    bool operator==(const ConfigDbConnection&) const = default;
};

// Settings records. Member initialisers are the key defaults (a section present without the key);
// VashelConfig's initialisers are the section defaults (a section missing from the document).
struct TerminalSettings {
    bool enable_webgl = false;
    std::optional<std::string> local_shell;
    std::optional<std::string> font_family;
    std::optional<uint32_t> font_size;
    std::optional<std::string> cursor_style;
    std::optional<uint32_t> scrollback_lines;
    std::optional<bool> audible_bell;
    bool operator==(const TerminalSettings&) const = default;
};

struct FileTransferSettings {
    bool double_click_to_open_directory = false;
    bool enter_to_rename_file_or_directory = true;
    uint8_t max_parallel_job_transfer_queue = 2;
    bool operator==(const FileTransferSettings&) const = default;
};

struct AppearanceSettings {
    std::optional<std::string> theme_id;
    std::optional<std::string> theme;
    std::optional<std::string> color_scheme;
    std::optional<uint16_t> app_zoom_level;
    bool operator==(const AppearanceSettings&) const = default;
};

struct AuditSettings {
    uint32_t max_audit_log_lines = 5000;
    bool operator==(const AuditSettings&) const = default;
};

struct ConnectionSettings {
    std::optional<std::string> duplicate_tab_behavior;
    uint64_t keep_alive_interval_ms = 5000;
    uint64_t connection_timeout_ms = 20000;
    bool auto_reconnect = false;
    bool compression = false;
    bool operator==(const ConnectionSettings&) const = default;
};

struct McpSettings {
    bool enabled = false;
    bool operator==(const McpSettings&) const = default;
};

struct DbClientSettings {
    uint16_t default_page_size = 100;
    uint16_t max_pool_size_per_connection = 5;
    uint64_t query_timeout_ms = 30000;
    bool operator==(const DbClientSettings&) const = default;
};

struct GeneralSettings {
    std::string startup_view = "home";
    bool confirm_before_disconnect = true;
    bool remember_vault = false;
    // Milliseconds since the Unix epoch until which a remembered master password may be used.
    std::optional<int64_t> remember_vault_duration;
    bool operator==(const GeneralSettings&) const = default;
};

// A document without terminalSettings has WebGL on.
inline TerminalSettings terminal_settings_section_default() {
    TerminalSettings settings;
    settings.enable_webgl = true;
    return settings;
}

// The root record. Field order is the key order of both written forms.
struct VashelConfig {
    uint32_t version = kConfigVersion;
    std::vector<ConfigGroup> groups;
    std::vector<ConfigConnection> connections;
    std::optional<VaultBlob> vault;
    std::vector<KnownHost> known_hosts;
    std::vector<AppShortcut> shortcuts;
    TerminalSettings terminal_settings = terminal_settings_section_default();
    FileTransferSettings file_transfer_settings;
    std::vector<Snippet> snippets;
    AppearanceSettings appearance_settings;
    std::vector<PortForwardConfig> port_forwards;
    std::optional<AuditSettings> audit_settings;
    ConnectionSettings connection_settings;
    McpSettings mcp_settings;
    std::vector<ConfigDbConnection> db_connections;
    DbClientSettings db_client_settings;
    std::optional<GeneralSettings> general_settings;
    bool operator==(const VashelConfig&) const = default;
};

// Version 2, every list empty, no vault, every settings section at its section default.
VashelConfig default_config();

// --- Store -------------------------------------------------------------------------------

// Reads and parses config_file_path(). Only a file that does not exist loads as the default
// document (nothing is written); versions 0 and 1 are migrated and saved at once.
Expected<VashelConfig> load_config();

// Writes the document as version 2 through a 0600 temporary sibling and a rename, serialised
// against other saves of this process and of other processes; then removes the legacy config.json.
Status save_config(const VashelConfig& config);

// For readers only: a failed load becomes the default document, or nothing.
VashelConfig config_or_default(const Expected<VashelConfig>& loaded);
std::optional<VashelConfig> config_if_loaded(const Expected<VashelConfig>& loaded);

// The file's text as it is, or the default document's YAML when the file does not exist.
Expected<std::string> config_read_raw_text();

// Checks `raw` as a document, then stores it byte for byte (atomically, 0600); answers the parsed
// document. A text without any document is refused.
Expected<VashelConfig> config_save_raw_text(std::string_view raw);

// --- Document forms ----------------------------------------------------------------------

// The front end's JSON form (compact text through dump_compact).
Json to_json(const VashelConfig& config);
// Reads the front end's JSON; the error is the reader's cause text.
Expected<VashelConfig> deserialize_config_json(const Json& value);

// The configuration file's YAML text.
Expected<std::string> serialize_config_yaml(const VashelConfig& config);
// Reads YAML text straight into the document (the raw-text rules: any scalar serves as text);
// errors carry the path and position of the fault.
Expected<VashelConfig> deserialize_config_yaml(std::string_view text);

// The field number 0..16 of a root key, 17 for any other key.
std::size_t config_field_index(std::string_view key);

// --- The vault's payload, through the same YAML reader and writer ------------------------

// "entries:" with one mapping of id, name, secret per entry ("entries: []" when empty).
Expected<std::string> serialize_vault_payload_yaml(const std::vector<VaultEntry>& entries);
Expected<std::vector<VaultEntry>> deserialize_vault_payload_yaml(std::string_view text);
// 0, 1, 2 for id, name, secret; 3 for any other key.
std::size_t vault_entry_field_index(std::string_view key);

// --- Lookups and list edits --------------------------------------------------------------

// The first connection whose id equals `id` byte for byte.
std::optional<ConfigConnection> find_connection(const std::vector<ConfigConnection>& connections,
                                                std::string_view id);

// Host compared byte for byte, port exactly.
bool known_host_matches(const KnownHost& entry, std::string_view host, uint16_t port);
std::optional<KnownHost> find_known_host(const std::vector<KnownHost>& known_hosts,
                                         std::string_view host, uint16_t port);
// Removes every match, keeping the others in order, then appends the new entry.
void replace_known_host(std::vector<KnownHost>& known_hosts, std::string_view host, uint16_t port,
                        std::string_view fingerprint);
// Removes every match, keeping the others in order.
void remove_known_host(std::vector<KnownHost>& known_hosts, std::string_view host, uint16_t port);

}  // namespace vashel
