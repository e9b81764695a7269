// The document's records, described once as field tables; every reader and writer walks them.
#include <fmt/format.h>

#include <functional>
#include <type_traits>

#include "config/config.h"
#include "config/internal/document.h"
#include "config/internal/yaml_tree.h"

namespace vashel {

// Gives the spelling that the writers put into the document; parse_tunnel_kind accepts the same
// three words, so the two must change together. The return after the switch answers for a value
// outside the enumerators, which a cast could produce.
std::string_view tunnel_kind_name(TunnelKind kind) {
    switch (kind) {
        case TunnelKind::Local: return "local";
        case TunnelKind::Remote: return "remote";
        case TunnelKind::Dynamic: return "dynamic";
    }
    return "local";
}

// The match is exact and case-sensitive, so "Local" gives nullopt. A new kind also has to be added
// to the list of variants that tunnel_kind_from_name spells out in its error message.
std::optional<TunnelKind> parse_tunnel_kind(std::string_view name) {
    if (name == "local") return TunnelKind::Local;
    if (name == "remote") return TunnelKind::Remote;
    if (name == "dynamic") return TunnelKind::Dynamic;
    return std::nullopt;
}

namespace config_internal {
namespace {

// The document inside a sealed vault.
struct VaultPayload {
    std::vector<VaultEntry> entries;
};

// Required: the key must be there. Optional: may be left out of a mapping; an array must still
// hold it (as null when absent). Defaulted: may be left out of both forms.
enum class Presence { Required, Optional, Defaulted };

// Carries what a whole read shares: the mode, which decides how strictly scalars are taken, and
// the path from the root to the value being read. The path is kept only so that fail can name the
// place of an error.
class Reader {
  public:
    explicit Reader(ReadMode mode) : m_mode(mode) {}
    ReadMode mode() const { return m_mode; }

    // The message, with the path and position of the fault when reading YAML text.
    Unexpected fail(const YamlNode& at, std::string message) const {
        if (m_mode != ReadMode::Text) return unexpected(std::move(message));
        std::string path;
        for (const auto& segment : m_path) {
            // Index segments attach directly to what precedes them and names take a dot:
            // "connections", "[0]", "port" gives "connections[0].port". Calling front() needs a
            // non-empty segment, which holds for the indexes and table keys pushed below.
            if (segment.front() != '[' && !path.empty()) path += '.';
            path += segment;
        }
        std::string text = path.empty() ? std::move(message) : path + ": " + message;
        // A line of 0 marks a node without a known position, and the message then ends after the
        // path and the text.
        if (at.line != 0) text += fmt::format(" at line {} column {}", at.line, at.column);
        return unexpected(std::move(text));
    }

    void push(std::string segment) { m_path.push_back(std::move(segment)); }
    void pop() { m_path.pop_back(); }

  private:
    ReadMode m_mode;
    std::vector<std::string> m_path;
};

// Keeps one segment on the reader's path for the length of a scope. The destructor removes it on
// early error returns too, so pushes and pops stay paired. Copying is deleted because a second
// destructor would pop a segment belonging to an outer scope.
class PathGuard {
  public:
    PathGuard(Reader& reader, std::string segment) : m_reader(reader) {
        m_reader.push(std::move(segment));
    }
    ~PathGuard() { m_reader.pop(); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

  private:
    Reader& m_reader;
};

std::string quoted_json(std::string_view text) {
    // Dumping through Json adds the quotes and escapes. The replace handler matters because the
    // text may hold invalid UTF-8, for which the default handler throws; here the bad bytes become
    // the replacement character and the error message still gets built.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Names what was found, for the first half of an "invalid type" message. The kind is tested before
// the scalar type, since the type says something only for scalars. Numbers and booleans are shown
// as they were written, so 0x10 is not turned into 16.
std::string describe(const YamlNode& n) {
    if (n.kind == YamlNode::Kind::Sequence) return "sequence";
    if (n.kind == YamlNode::Kind::Mapping) return "map";
    switch (n.type) {
        case ScalarType::Null: return "null";
        case ScalarType::Bool: return fmt::format("boolean `{}`", n.text);
        case ScalarType::Int: return fmt::format("integer `{}`", n.text);
        case ScalarType::Float: return fmt::format("floating point `{}`", n.text);
        case ScalarType::String: break;
    }
    return "string " + quoted_json(n.text);
}

Unexpected type_error(const Reader& rd, const YamlNode& n, std::string_view expected) {
    return rd.fail(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

bool is_scalar(const YamlNode& n) {
    return n.kind == YamlNode::Kind::Scalar;
}

// Whether a scalar given for a list or a record stands for the empty one.
bool stands_for_empty(const Reader& rd, const YamlNode& n) {
    if (!is_scalar(n)) return false;
    switch (rd.mode()) {
        // In text only a value left blank counts. `groups:` reads as an empty list, while `groups:
        // ~` and `groups: ""` do not stand for empty and end in a type error.
        case ReadMode::Text: return n.plain && n.tag.empty() && n.text.empty();
        case ReadMode::Tree: return n.type == ScalarType::Null;
        case ReadMode::Json: return false;
    }
    return false;
}

bool is_four_null_words(std::string_view t) {
    return t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Whether the value of an optional field is null (absent).
Expected<bool> is_null_value(const Reader& rd, const YamlNode& n) {
    if (!is_scalar(n)) return false;
    if (rd.mode() != ReadMode::Text) return n.type == ScalarType::Null;
    // Quoting turns null off: for an optional string in text, `~` means absent while `"~"` is the
    // one-character string.
    if (!n.plain) return false;
    if (n.tag == "tag:yaml.org,2002:null") {
        if (is_four_null_words(n.text)) return true;
        return rd.fail(n, fmt::format("invalid value: {}, expected null", describe(n)));
    }
    // A scalar with some other tag is not null even when its text is blank or a null word; it goes
    // to the reader of the field's own type.
    return n.tag.empty() && (n.text.empty() || is_four_null_words(n.text));
}

// --- Value readers, declared first so that the templates below see every overload -----------

template <typename R>
struct RecordDesc;
// The primary template is declared but not defined, so a record type without a specialization
// below cannot be read or written. A new record needs both a specialization and an entry in the
// VASHEL_CONFIG_RECORD list, which makes the record overloads accept it.
template <typename R>
const RecordDesc<R>& record_desc();

template <typename T>
struct IsRecord : std::false_type {};
#define VASHEL_CONFIG_RECORD(T) \
    template <>                 \
    struct IsRecord<T> : std::true_type {};
VASHEL_CONFIG_RECORD(ConfigGroup)
VASHEL_CONFIG_RECORD(ConfigConnection)
VASHEL_CONFIG_RECORD(KnownHost)
VASHEL_CONFIG_RECORD(PortForwardConfig)
VASHEL_CONFIG_RECORD(Snippet)
VASHEL_CONFIG_RECORD(AppShortcut)
VASHEL_CONFIG_RECORD(ConfigDbConnection)
VASHEL_CONFIG_RECORD(TerminalSettings)
VASHEL_CONFIG_RECORD(FileTransferSettings)
VASHEL_CONFIG_RECORD(AppearanceSettings)
VASHEL_CONFIG_RECORD(AuditSettings)
VASHEL_CONFIG_RECORD(ConnectionSettings)
VASHEL_CONFIG_RECORD(McpSettings)
VASHEL_CONFIG_RECORD(DbClientSettings)
VASHEL_CONFIG_RECORD(GeneralSettings)
VASHEL_CONFIG_RECORD(VaultBlob)
VASHEL_CONFIG_RECORD(VaultEntry)
VASHEL_CONFIG_RECORD(VaultPayload)
VASHEL_CONFIG_RECORD(VashelConfig)
#undef VASHEL_CONFIG_RECORD

template <typename T>
concept ConfigRecord = IsRecord<T>::value;

// Names the exact types instead of using std::unsigned_integral, which bool also satisfies.
// Booleans therefore stay with their own overload and do not count as small numbers.
template <typename T>
concept UnsignedField = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

// The templates call each other for nested types, such as an optional record that holds a list of
// records. Declaring the whole overload set here lets each definition see the others whatever
// their order below.
Status read_value(Reader& rd, const YamlNode& n, std::string& out);
Status read_value(Reader& rd, const YamlNode& n, bool& out);
Status read_value(Reader& rd, const YamlNode& n, int64_t& out);
Status read_value(Reader& rd, const YamlNode& n, TunnelKind& out);
template <UnsignedField T>
Status read_value(Reader& rd, const YamlNode& n, T& out);
template <typename T>
Status read_value(Reader& rd, const YamlNode& n, std::optional<T>& out);
template <typename T>
Status read_value(Reader& rd, const YamlNode& n, std::vector<T>& out);
template <ConfigRecord R>
Status read_value(Reader& rd, const YamlNode& n, R& out);

// An empty result means there is nothing to write, and field then leaves the key out. Among these
// overloads only the one for std::optional can give it by itself; the rest return a Json value.
std::optional<Json> to_json(const std::string& v);
std::optional<Json> to_json(bool v);
std::optional<Json> to_json(int64_t v);
std::optional<Json> to_json(TunnelKind v);
template <UnsignedField T>
std::optional<Json> to_json(T v);
template <typename T>
std::optional<Json> to_json(const std::optional<T>& v);
template <typename T>
std::optional<Json> to_json(const std::vector<T>& v);
template <ConfigRecord R>
std::optional<Json> to_json(const R& r);

// --- Field tables ------------------------------------------------------------------------------

template <typename R>
struct FieldDesc {
    // A view, not a copy, so the text must outlive the table. The tables below live for the whole
    // program and pass string literals, which do as well.
    std::string_view key;
    Presence presence = Presence::Required;
    std::function<Status(Reader&, const YamlNode&, R&)> read;
    // Adds the field to the given object, or leaves the object as it is when there is nothing to
    // write.
    std::function<void(const R&, Json&)> write;
};

// The order of the fields is part of the format: read_array matches JSON array elements to fields
// by position, and index hands that position out. Inserting or moving a field changes how existing
// arrays are read.
template <typename R>
struct RecordDesc {
    std::string name;
    std::vector<FieldDesc<R>> fields;

    // Returns the number of fields when the key is unknown, so a result has to be compared with
    // fields.size() before it is used as a subscript.
    std::size_t index(std::string_view key) const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == key) return i;
        }
        return fields.size();
    }
};

// One field bound to its member. `written` (when given) decides whether the writers emit it;
// an optional without value is never written.
template <typename R, typename T>
FieldDesc<R> field(std::string_view key, T R::*member, Presence presence,
                   std::type_identity_t<bool (*)(const R&)> written = nullptr) {
    FieldDesc<R> f;
    f.key = key;
    f.presence = presence;
    // The member pointer is captured by value because the function outlives this call inside a
    // static table. The member's type selects the read_value overload at compile time, so a table
    // line names only the key, the member and the presence.
    f.read = [member](Reader& rd, const YamlNode& n, R& r) { return read_value(rd, n, r.*member); };
    f.write = [member, written, key](const R& r, Json& object) {
        // A false answer skips the key altogether. That suits only a field whose absence the
        // reader accepts, since a Required key left out here could not be read back from a
        // mapping.
        if (written != nullptr && !written(r)) return;
        if (auto value = to_json(r.*member)) object[std::string(key)] = std::move(*value);
    };
    return f;
}

constexpr auto kReq = Presence::Required;
constexpr auto kOpt = Presence::Optional;
constexpr auto kDef = Presence::Defaulted;

template <>
const RecordDesc<ConfigGroup>& record_desc<ConfigGroup>() {
    using R = ConfigGroup;
    static const RecordDesc<R> desc{"ConfigGroup",
                                    {
                                        field("id", &R::id, kReq),
                                        field("name", &R::name, kReq),
                                        field("parent", &R::parent, kOpt),
                                    }};
    return desc;
}

// A mapping needs only the first six keys. A JSON array needs all 23 elements, because the
// optional fields must hold their places with null.
template <>
const RecordDesc<ConfigConnection>& record_desc<ConfigConnection>() {
    using R = ConfigConnection;
    static const RecordDesc<R> desc{
        "ConfigConnection",
        {
            field("id", &R::id, kReq),
            field("name", &R::name, kReq),
            field("host", &R::host, kReq),
            field("port", &R::port, kReq),
            field("user", &R::user, kReq),
            field("securityType", &R::security_type, kReq),
            field("groupId", &R::group_id, kOpt),
            field("keyPath", &R::key_path, kOpt),
            field("vaultId", &R::vault_id, kOpt),
            field("keepAliveIntervalMs", &R::keep_alive_interval_ms, kOpt),
            field("maxKeepAliveCount", &R::max_keep_alive_count, kOpt),
            field("readyTimeoutMs", &R::ready_timeout_ms, kOpt),
            field("detectedOsCode", &R::detected_os_code, kOpt),
            field("connectionType", &R::connection_type, kOpt),
            field("s3Endpoint", &R::s3_endpoint, kOpt),
            field("s3Region", &R::s3_region, kOpt),
            field("s3Subtype", &R::s3_subtype, kOpt),
            field("s3AccessKey", &R::s3_access_key, kOpt),
            field("s3Bucket", &R::s3_bucket, kOpt),
            field("ftpHost", &R::ftp_host, kOpt),
            field("ftpPort", &R::ftp_port, kOpt),
            field("ftpUser", &R::ftp_user, kOpt),
            field("allowMcpHeadless", &R::allow_mcp_headless, kOpt),
        }};
    return desc;
}

template <>
const RecordDesc<KnownHost>& record_desc<KnownHost>() {
    using R = KnownHost;
    static const RecordDesc<R> desc{"KnownHost",
                                    {
                                        field("host", &R::host, kReq),
                                        field("port", &R::port, kReq),
                                        field("fingerprint", &R::fingerprint, kReq),
                                    }};
    return desc;
}

template <>
const RecordDesc<PortForwardConfig>& record_desc<PortForwardConfig>() {
    using R = PortForwardConfig;
    static const RecordDesc<R> desc{"PortForwardConfig",
                                    {
                                        field("id", &R::id, kReq),
                                        field("label", &R::label, kReq),
                                        field("description", &R::description, kOpt),
                                        field("connectionId", &R::connection_id, kReq),
                                        field("kind", &R::kind, kReq),
                                        field("listenHost", &R::listen_host, kOpt),
                                        field("listenPort", &R::listen_port, kOpt),
                                        field("remoteHost", &R::remote_host, kOpt),
                                        field("remotePort", &R::remote_port, kOpt),
                                        field("enabled", &R::enabled, kOpt),
                                    }};
    return desc;
}

// Since tags sits before the required command, its default can apply only in a mapping. In an
// array an element must stand in its place, because command cannot be reached without it.
template <>
const RecordDesc<Snippet>& record_desc<Snippet>() {
    using R = Snippet;
    static const RecordDesc<R> desc{"Snippet",
                                    {
                                        field("id", &R::id, kReq),
                                        field("label", &R::label, kReq),
                                        field("description", &R::description, kOpt),
                                        field("tags", &R::tags, kDef),
                                        field("command", &R::command, kReq),
                                    }};
    return desc;
}

template <>
const RecordDesc<AppShortcut>& record_desc<AppShortcut>() {
    using R = AppShortcut;
    static const RecordDesc<R> desc{"AppShortcut",
                                    {
                                        field("action", &R::action, kReq),
                                        field("keys", &R::keys, kReq),
                                    }};
    return desc;
}

template <>
const RecordDesc<ConfigDbConnection>& record_desc<ConfigDbConnection>() {
    using R = ConfigDbConnection;
    static const RecordDesc<R> desc{"ConfigDbConnection",
                                    {
                                        field("id", &R::id, kReq),
                                        field("name", &R::name, kReq),
                                        field("driver", &R::driver, kReq),
                                        field("host", &R::host, kReq),
                                        field("port", &R::port, kReq),
                                        field("user", &R::user, kReq),
                                        field("database", &R::database, kOpt),
                                        field("ssl", &R::ssl, kOpt),
                                        field("vaultId", &R::vault_id, kOpt),
                                        field("password", &R::password, kOpt),
                                    }};
    return desc;
}

template <>
const RecordDesc<TerminalSettings>& record_desc<TerminalSettings>() {
    using R = TerminalSettings;
    static const RecordDesc<R> desc{"TerminalSettings",
                                    {
                                        field("enableWebgl", &R::enable_webgl, kDef),
                                        field("localShell", &R::local_shell, kDef),
                                        field("fontFamily", &R::font_family, kDef),
                                        field("fontSize", &R::font_size, kDef),
                                        field("cursorStyle", &R::cursor_style, kDef),
                                        field("scrollbackLines", &R::scrollback_lines, kDef),
                                        field("audibleBell", &R::audible_bell, kDef),
                                    }};
    return desc;
}

template <>
const RecordDesc<FileTransferSettings>& record_desc<FileTransferSettings>() {
    using R = FileTransferSettings;
    static const RecordDesc<R> desc{
        "FileTransferSettings",
        {
            field("doubleClickToOpenDirectory", &R::double_click_to_open_directory, kDef),
            field("enterToRenameFileOrDirectory", &R::enter_to_rename_file_or_directory, kDef),
            field("maxParallelJobTransferQueue", &R::max_parallel_job_transfer_queue, kDef),
        }};
    return desc;
}

template <>
const RecordDesc<AppearanceSettings>& record_desc<AppearanceSettings>() {
    using R = AppearanceSettings;
    static const RecordDesc<R> desc{"AppearanceSettings",
                                    {
                                        field("themeId", &R::theme_id, kOpt),
                                        field("theme", &R::theme, kOpt),
                                        field("colorScheme", &R::color_scheme, kOpt),
                                        field("appZoomLevel", &R::app_zoom_level, kOpt),
                                    }};
    return desc;
}

template <>
const RecordDesc<AuditSettings>& record_desc<AuditSettings>() {
    using R = AuditSettings;
    static const RecordDesc<R> desc{"AuditSettings",
                                    {
                                        field("maxAuditLogLines", &R::max_audit_log_lines, kDef),
                                    }};
    return desc;
}

// Only the first field is Optional, so in array form `[null]` is enough and the other four keep
// their defaults, while `[]` is rejected.
template <>
const RecordDesc<ConnectionSettings>& record_desc<ConnectionSettings>() {
    using R = ConnectionSettings;
    static const RecordDesc<R> desc{
        "ConnectionSettings",
        {
            field("duplicateTabBehavior", &R::duplicate_tab_behavior, kOpt),
            field("keepAliveIntervalMs", &R::keep_alive_interval_ms, kDef),
            field("connectionTimeoutMs", &R::connection_timeout_ms, kDef),
            field("autoReconnect", &R::auto_reconnect, kDef),
            field("compression", &R::compression, kDef),
        }};
    return desc;
}

template <>
const RecordDesc<McpSettings>& record_desc<McpSettings>() {
    using R = McpSettings;
    static const RecordDesc<R> desc{"McpSettings", {field("enabled", &R::enabled, kDef)}};
    return desc;
}

template <>
const RecordDesc<DbClientSettings>& record_desc<DbClientSettings>() {
    using R = DbClientSettings;
    static const RecordDesc<R> desc{
        "DbClientSettings",
        {
            field("defaultPageSize", &R::default_page_size, kDef),
            field("maxPoolSizePerConnection", &R::max_pool_size_per_connection, kDef),
            field("queryTimeoutMs", &R::query_timeout_ms, kDef),
        }};
    return desc;
}

// The Optional field comes last, so an array form needs all four elements even though the three
// before it have defaults: `[]` passes over those three and then fails at position 3.
template <>
const RecordDesc<GeneralSettings>& record_desc<GeneralSettings>() {
    using R = GeneralSettings;
    static const RecordDesc<R> desc{
        "GeneralSettings",
        {
            field("startupView", &R::startup_view, kDef),
            field("confirmBeforeDisconnect", &R::confirm_before_disconnect, kDef),
            field("rememberVault", &R::remember_vault, kDef),
            field("rememberVaultDuration", &R::remember_vault_duration, kOpt),
        }};
    return desc;
}

template <>
const RecordDesc<VaultBlob>& record_desc<VaultBlob>() {
    using R = VaultBlob;
    static const RecordDesc<R> desc{"VaultBlob",
                                    {
                                        field("salt", &R::salt, kReq),
                                        field("nonce", &R::nonce, kReq),
                                        field("ciphertext", &R::ciphertext, kReq),
                                    }};
    return desc;
}

// A mapping without name keeps the member's default. Positions count from 0 in this order, so
// vault_entry_field_index gives 2 for "secret".
template <>
const RecordDesc<VaultEntry>& record_desc<VaultEntry>() {
    using R = VaultEntry;
    static const RecordDesc<R> desc{"VaultEntry",
                                    {
                                        field("id", &R::id, kReq),
                                        field("name", &R::name, kDef),
                                        field("secret", &R::secret, kReq),
                                    }};
    return desc;
}

template <>
const RecordDesc<VaultPayload>& record_desc<VaultPayload>() {
    using R = VaultPayload;
    static const RecordDesc<R> desc{"VaultPayload", {field("entries", &R::entries, kDef)}};
    return desc;
}

// No field is Required, so an empty mapping reads as the default configuration. In array form the
// Optional vault at position 3 must be present, so four elements are the minimum and the remaining
// 13 sections fall back to defaults.
template <>
const RecordDesc<VashelConfig>& record_desc<VashelConfig>() {
    using R = VashelConfig;
    // Stands for what a reader produces when a section is missing. A section equal to it can be
    // left out without loss, because reading the document back restores the same values. Being
    // static, it can be used by the lambdas below without a capture, which their conversion to
    // function pointers requires.
    static const VashelConfig defaults;
    static const RecordDesc<R> desc{
        "VashelConfig",
        {
            field("version", &R::version, kDef),
            field("groups", &R::groups, kDef),
            field("connections", &R::connections, kDef),
            field("vault", &R::vault, kOpt),
            field("knownHosts", &R::known_hosts, kDef,
                  [](const R& r) { return !r.known_hosts.empty(); }),
            field("shortcuts", &R::shortcuts, kDef,
                  [](const R& r) { return !r.shortcuts.empty(); }),
            field("terminalSettings", &R::terminal_settings, kDef,
                  [](const R& r) { return r.terminal_settings != defaults.terminal_settings; }),
            field("fileTransferSettings", &R::file_transfer_settings, kDef,
                  [](const R& r) {
                      return r.file_transfer_settings != defaults.file_transfer_settings;
                  }),
            field("snippets", &R::snippets, kDef, [](const R& r) { return !r.snippets.empty(); }),
            field("appearanceSettings", &R::appearance_settings, kDef),
            field("portForwards", &R::port_forwards, kDef,
                  [](const R& r) { return !r.port_forwards.empty(); }),
            field("auditSettings", &R::audit_settings, kDef),
            field("connectionSettings", &R::connection_settings, kDef,
                  [](const R& r) { return r.connection_settings != defaults.connection_settings; }),
            field("mcpSettings", &R::mcp_settings, kDef,
                  [](const R& r) { return r.mcp_settings.enabled; }),
            field("dbConnections", &R::db_connections, kDef,
                  [](const R& r) { return !r.db_connections.empty(); }),
            field("dbClientSettings", &R::db_client_settings, kDef,
                  [](const R& r) { return r.db_client_settings != defaults.db_client_settings; }),
            field("generalSettings", &R::general_settings, kDef),
        }};
    return desc;
}

// --- Readers -----------------------------------------------------------------------------------

Status read_value(Reader& rd, const YamlNode& n, std::string& out) {
    if (is_scalar(n) && (rd.mode() == ReadMode::Text || n.type == ScalarType::String)) {
        out = n.text;
        return {};
    }
    return type_error(rd, n, "a string");
}

Status read_value(Reader& rd, const YamlNode& n, bool& out) {
    if (!is_scalar(n) || n.type != ScalarType::Bool) return type_error(rd, n, "a boolean");
    // The type is already known to be boolean here, so a text other than these three spellings of
    // true means false.
    out = n.text == "true" || n.text == "True" || n.text == "TRUE";
    return {};
}

template <typename T>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    return "u64";
}

template <UnsignedField T>
Status read_value(Reader& rd, const YamlNode& n, T& out) {
    constexpr std::string_view name = unsigned_name<T>();
    std::optional<YamlInt> parsed;
    if (is_scalar(n) && n.type == ScalarType::Int) parsed = parse_yaml_int(n.text);
    if (!parsed) return type_error(rd, n, name);
    // A minus sign counts only with a non-zero magnitude, so -0 is accepted as 0 while -1 is
    // refused.
    const bool negative = parsed->negative && parsed->magnitude != 0;
    // The overflow flag is needed besides the comparison: for uint64_t no 64-bit magnitude can
    // exceed the maximum, so the comparison alone would refuse nothing.
    if (negative || parsed->overflow || parsed->magnitude > std::numeric_limits<T>::max()) {
        return rd.fail(n, fmt::format("invalid value: integer `{}`, expected {}", n.text, name));
    }
    out = static_cast<T>(parsed->magnitude);
    return {};
}

Status read_value(Reader& rd, const YamlNode& n, int64_t& out) {
    std::optional<YamlInt> parsed;
    if (is_scalar(n) && n.type == ScalarType::Int) parsed = parse_yaml_int(n.text);
    if (!parsed) return type_error(rd, n, "i64");
    // The negative range reaches one further than the positive one: 9223372036854775808 is
    // accepted with a minus sign and refused without it.
    const uint64_t limit = parsed->negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (parsed->overflow || parsed->magnitude > limit) {
        return rd.fail(n, fmt::format("invalid value: integer `{}`, expected i64", n.text));
    }
    // The negation is done in unsigned arithmetic, which wraps instead of overflowing. A magnitude
    // of 5 becomes 2^64 - 5 and converts to -5; a magnitude of 2^63 stays 2^63 and converts to the
    // smallest int64_t, which a signed negation could not reach.
    out = parsed->negative ? static_cast<int64_t>(0 - parsed->magnitude)
                           : static_cast<int64_t>(parsed->magnitude);
    return {};
}

Status tunnel_kind_from_name(Reader& rd, const YamlNode& at, std::string_view name,
                             TunnelKind& out) {
    if (auto kind = parse_tunnel_kind(name)) {
        out = *kind;
        return {};
    }
    return rd.fail(at, fmt::format("unknown variant `{}`, expected one of `local`, `remote`, "
                                   "`dynamic`",
                                   name));
}

// Accepts two notations in each mode. JSON takes "local" or {"local": null}; YAML takes the plain
// name or the tag form `!local` with no value. All of them end in tunnel_kind_from_name, so the
// accepted names and the error for an unknown one are the same.
Status read_value(Reader& rd, const YamlNode& n, TunnelKind& out) {
    if (rd.mode() == ReadMode::Json) {
        if (is_scalar(n) && n.type == ScalarType::String) {
            return tunnel_kind_from_name(rd, n, n.text, out);
        }
        if (n.kind != YamlNode::Kind::Mapping) return type_error(rd, n, "string or map");
        // The size is tested before front() is used, so an empty map is reported as an error and
        // not dereferenced.
        if (n.entries.size() != 1) {
            return rd.fail(n, "invalid value: map, expected map with a single key");
        }
        const auto& [key, value] = n.entries.front();
        if (!(is_scalar(*value) && value->type == ScalarType::Null)) {
            return type_error(rd, *value, "unit");
        }
        return tunnel_kind_from_name(rd, n, key->text, out);
    }
    // Only a tag that starts with '!' and has something after it names a kind. A lone "!" and the
    // long "tag:yaml.org,2002:" tags fall through to the reading by text.
    const bool name_tag = n.tag.size() > 1 && n.tag.front() == '!';
    if (name_tag) {
        // The kinds carry no data, so a tagged value has to be blank or a null word: `!remote` and
        // `!remote ~` pass, `!remote 22` is an invalid type.
        if (!(is_scalar(n) && n.plain && (n.text.empty() || is_four_null_words(n.text)))) {
            return type_error(rd, n, "unit");
        }
        return tunnel_kind_from_name(rd, n, std::string_view(n.tag).substr(1), out);
    }
    if (!is_scalar(n)) return type_error(rd, n, "a YAML tag starting with '!'");
    if (rd.mode() == ReadMode::Tree && n.type != ScalarType::String) {
        return type_error(rd, n, "variant identifier");
    }
    return tunnel_kind_from_name(rd, n, n.text, out);
}

template <typename T>
Status read_value(Reader& rd, const YamlNode& n, std::optional<T>& out) {
    VASHEL_ASSIGN_OR_RETURN(bool null, is_null_value(rd, n));
    if (null) {
        out.reset();
        return {};
    }
    T value{};
    VASHEL_TRY(read_value(rd, n, value));
    out = std::move(value);
    return {};
}

template <typename T>
Status read_value(Reader& rd, const YamlNode& n, std::vector<T>& out) {
    // The list is replaced, not extended. After a failure out holds the elements read before the
    // bad one, so it is to be used only when the status is good.
    out.clear();
    if (stands_for_empty(rd, n)) return {};
    if (n.kind != YamlNode::Kind::Sequence) return type_error(rd, n, "a sequence");
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
        // Created anew for each element, so an error inside the third one carries "[2]" in its
        // path and the segment is gone before the next element starts.
        PathGuard guard(rd, fmt::format("[{}]", i));
        T value{};
        VASHEL_TRY(read_value(rd, *n.items[i], value));
        out.push_back(std::move(value));
    }
    return {};
}

// The returned view points into the key node, so the node must outlive its use. Text mode accepts
// a scalar key of whatever type as written; the other modes require a string.
Expected<std::string_view> key_text(const Reader& rd, const YamlNode& key) {
    const bool text =
        is_scalar(key) && (rd.mode() == ReadMode::Text || key.type == ScalarType::String);
    if (!text) return type_error(rd, key, "field identifier");
    return std::string_view(key.text);
}

template <typename R>
Status read_mapping(Reader& rd, const YamlNode& n, const RecordDesc<R>& desc, R& out) {
    // Starts from a fresh record, so a field without a key keeps its member default. A nested
    // record given with only some of its keys is filled from its own type's defaults and is not
    // merged with what out held before.
    out = R{};
    std::vector<bool> seen(desc.fields.size(), false);
    for (const auto& [key_node, value] : n.entries) {
        VASHEL_ASSIGN_OR_RETURN(std::string_view key, key_text(rd, *key_node));
        const std::size_t index = desc.index(key);
        // Unknown keys are skipped without looking at their values, so a document with extra
        // fields still loads. They are not kept, and writing the result back drops them.
        if (index == desc.fields.size()) continue;
        // Fails before the guard below exists, so the path names the enclosing record and the
        // position is that of the second key.
        if (seen[index]) return rd.fail(*key_node, fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        PathGuard guard(rd, std::string(key));
        VASHEL_TRY(desc.fields[index].read(rd, *value, out));
    }
    for (std::size_t i = 0; i < desc.fields.size(); ++i) {
        // Optional and Defaulted are treated alike in a mapping; the difference between them
        // matters only in read_array.
        if (!seen[i] && desc.fields[i].presence == Presence::Required) {
            return rd.fail(n, fmt::format("missing field `{}`", desc.fields[i].key));
        }
    }
    return {};
}

template <typename R>
Status read_array(Reader& rd, const YamlNode& n, const RecordDesc<R>& desc, R& out) {
    out = R{};
    const std::size_t count = desc.fields.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= n.items.size()) {
            // Goes on instead of stopping, because a later field may still be Required or Optional
            // and must then be reported.
            if (desc.fields[i].presence == Presence::Defaulted) continue;
            return rd.fail(n, fmt::format("invalid length {}, expected struct {} with {} elements",
                                          i, desc.name, count));
        }
        PathGuard guard(rd, fmt::format("[{}]", i));
        VASHEL_TRY(desc.fields[i].read(rd, *n.items[i], out));
    }
    // Tested after the known fields are read, so a bad value in one of them is reported ahead of a
    // surplus element. Unlike unknown keys in a mapping, surplus elements are an error.
    if (n.items.size() > count) {
        return rd.fail(
            n, fmt::format("invalid length {}, expected fewer elements in array", n.items.size()));
    }
    return {};
}

template <ConfigRecord R>
Status read_value(Reader& rd, const YamlNode& n, R& out) {
    const RecordDesc<R>& desc = record_desc<R>();
    if (n.kind == YamlNode::Kind::Mapping) return read_mapping(rd, n, desc, out);
    // The positional form belongs to JSON only. In the YAML modes a sequence given for a record
    // goes on to the type error at the end.
    if (n.kind == YamlNode::Kind::Sequence && rd.mode() == ReadMode::Json) {
        return read_array(rd, n, desc, out);
    }
    if (stands_for_empty(rd, n)) {
        // A blank value takes the same path as a mapping without entries, so defaults apply and
        // Required fields are still demanded: a blank list item for a connection fails with a
        // missing id. The position is copied so that this error points at the blank value.
        YamlNode empty;
        empty.kind = YamlNode::Kind::Mapping;
        empty.line = n.line;
        empty.column = n.column;
        return read_mapping(rd, empty, desc, out);
    }
    return type_error(rd, n, "struct " + desc.name);
}

// --- Writers -----------------------------------------------------------------------------------

std::optional<Json> to_json(const std::string& v) {
    return Json(v);
}
std::optional<Json> to_json(bool v) {
    return Json(v);
}
std::optional<Json> to_json(int64_t v) {
    return Json(v);
}
std::optional<Json> to_json(TunnelKind v) {
    return Json(std::string(tunnel_kind_name(v)));
}
template <UnsignedField T>
std::optional<Json> to_json(T v) {
    // The four widths are brought to a single type, so the number in the document does not show
    // how wide the member is.
    return Json(static_cast<uint64_t>(v));
}
template <typename T>
std::optional<Json> to_json(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return to_json(*v);
}
template <typename T>
std::optional<Json> to_json(const std::vector<T>& v) {
    Json array = Json::array();
    for (const auto& item : v) {
        // An element without a value is left out rather than written as null, which makes the
        // array shorter than the list.
        if (auto value = to_json(item)) array.push_back(std::move(*value));
    }
    return array;
}
template <ConfigRecord R>
std::optional<Json> to_json(const R& r) {
    Json object = Json::object();
    for (const auto& f : record_desc<R>().fields)
        f.write(r, object);
    return object;
}

template <typename R>
Expected<R> read_root(const YamlNode& node, ReadMode mode) {
    Reader reader(mode);
    R out{};
    VASHEL_TRY(read_value(reader, node, out));
    return out;
}

constexpr std::string_view kManyDocuments =
    "deserializing from YAML containing more than one document is not supported";

// The single document of a text, or null for a text without one.
Expected<YamlNodePtr> single_document(std::string_view text) {
    VASHEL_ASSIGN_OR_RETURN(auto documents, parse_yaml_documents(text));
    if (documents.size() > 1) return unexpected(std::string(kManyDocuments));
    if (documents.empty()) return YamlNodePtr();
    return documents.front();
}

}  // namespace

// The mode must suit the way the node was built, because it selects the rules for nulls, strings,
// arrays and error positions.
Expected<VashelConfig> read_config_node(const YamlNode& node, ReadMode mode) {
    return read_root<VashelConfig>(node, mode);
}

Expected<VashelConfig> deserialize_config_from_value(const YamlNode& node) {
    return read_root<VashelConfig>(node, ReadMode::Tree);
}

}  // namespace config_internal

using config_internal::ReadMode;

VashelConfig default_config() {
    return VashelConfig{};
}

// The result is a position in the table of VashelConfig: "version" gives 0, "vault" gives 3, and
// an unknown key gives 17, the number of fields.
std::size_t config_field_index(std::string_view key) {
    return config_internal::record_desc<VashelConfig>().index(key);
}

std::size_t vault_entry_field_index(std::string_view key) {
    return config_internal::record_desc<VaultEntry>().index(key);
}

Json to_json(const VashelConfig& config) {
    // The qualified name matters: inside this namespace a plain to_json(config) would find this
    // very function and recurse without end.
    return *config_internal::to_json(config);
}

Expected<VashelConfig> deserialize_config_json(const Json& value) {
    // The node made from the JSON value is a temporary that lives until the end of this
    // expression, long enough for read_root to finish. The result keeps no reference to it, since
    // the readers copy the text they take.
    return config_internal::read_root<VashelConfig>(*config_internal::node_from_json(value),
                                                    ReadMode::Json);
}

Expected<std::string> serialize_config_yaml(const VashelConfig& config) {
    return config_internal::emit_yaml(to_json(config));
}

// A text without a document gives the defaults. So does a document whose only content is a blank
// scalar, through the empty-record rule in read_value.
Expected<VashelConfig> deserialize_config_yaml(std::string_view text) {
    VASHEL_ASSIGN_OR_RETURN(auto document, config_internal::single_document(text));
    if (document == nullptr) return default_config();
    return config_internal::read_root<VashelConfig>(*document, ReadMode::Text);
}

Expected<std::string> serialize_vault_payload_yaml(const std::vector<VaultEntry>& entries) {
    // Wrapping the list in a record puts it under an "entries" key. The key has no condition on
    // writing, so an empty list is written as an empty array.
    config_internal::VaultPayload payload{entries};
    return config_internal::emit_yaml(*config_internal::to_json(payload));
}

Expected<std::vector<VaultEntry>> deserialize_vault_payload_yaml(std::string_view text) {
    VASHEL_ASSIGN_OR_RETURN(auto document, config_internal::single_document(text));
    // No document means no entries and is not an error. The same result comes from a mapping that
    // lacks the entries key, since that field is Defaulted.
    if (document == nullptr) return std::vector<VaultEntry>();
    VASHEL_ASSIGN_OR_RETURN(auto payload, config_internal::read_root<config_internal::VaultPayload>(
                                              *document, ReadMode::Text));
    // The explicit move is needed because entries is a member of a local and not a local itself; a
    // plain return would copy the list.
    return std::move(payload.entries);
}

// Returns a copy, so changing it does not change the list. If an id occurs twice the first one in
// list order wins.
std::optional<ConfigConnection> find_connection(const std::vector<ConfigConnection>& connections,
                                                std::string_view id) {
    for (const auto& connection : connections) {
        if (connection.id == id) return connection;
    }
    return std::nullopt;
}

// Host and port identify an entry and the fingerprint takes no part. Names are compared as exact
// bytes, so "Example.com" and "example.com" are different hosts, and one host on ports 22 and 2222
// has two separate entries.
bool known_host_matches(const KnownHost& entry, std::string_view host, uint16_t port) {
    return entry.host == host && entry.port == port;
}

std::optional<KnownHost> find_known_host(const std::vector<KnownHost>& known_hosts,
                                         std::string_view host, uint16_t port) {
    for (const auto& entry : known_hosts) {
        if (known_host_matches(entry, host, port)) return entry;
    }
    return std::nullopt;
}

// Removes every entry for the pair, not just the first, and does nothing when there is none.
void remove_known_host(std::vector<KnownHost>& known_hosts, std::string_view host, uint16_t port) {
    std::erase_if(known_hosts,
                  [&](const KnownHost& entry) { return known_host_matches(entry, host, port); });
}

// Leaves exactly one entry for the pair, even if there were several before or none. The new entry
// goes to the end, so a replaced host changes its place in the list. The views are copied only
// after the removal, so host and fingerprint must not point into entries of this list.
void replace_known_host(std::vector<KnownHost>& known_hosts, std::string_view host, uint16_t port,
                        std::string_view fingerprint) {
    remove_known_host(known_hosts, host, port);
    known_hosts.push_back(KnownHost{std::string(host), port, std::string(fingerprint)});
}

}  // namespace vashel
