/*
 * Registers this program as an MCP server in another tool's settings file. The executable path is
 * checked before the disk is touched; then the tool picks a file under the home directory and one
 * of two routes. Both create a missing file, follow links to the real target, read it with a size
 * bound and commit through an atomic replace. The JSON route parses the whole document and writes
 * it out again, while the TOML route parses only to decide and then appends text, so a user's
 * comments and layout survive there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <toml++/toml.h>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/atomic_write.h"
#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/file_read.h"
#include "core/home.h"
#include "core/utf8.h"
#include "mcp/internal/settings_json.h"
#include "mcp/mcp.h"

namespace vashel {

namespace fs = std::filesystem;

namespace {

struct ToolFile {
    // Joined to the home directory with `/`, so it must not start with a slash: an absolute
    // right-hand path would replace the home directory.
    const char* relative_path;
    const char* member;  // the JSON object holding the servers; empty for TOML
};

ToolFile tool_file(McpTool tool) {
    switch (tool) {
        case McpTool::Claude: return {".claude.json", "mcpServers"};
        case McpTool::Cursor:
            return {
                ".config/Cursor/User/globalStorage/rooveterinaryinc.roo-cline/settings/"
                "cline_mcp_settings.json",
                "mcpServers"};
        case McpTool::Opencode: return {".config/opencode/opencode.json", "mcp"};
        case McpTool::Codex: return {".codex/config.toml", ""};
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return {"", ""};
}

// Only this program may be registered, so a page can never point a tool at another binary.
Status check_exe_path(std::string_view exe_path) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // The link target goes through utf8_lossy so that both sides are compared as UTF-8 text. If
    // the link cannot be read, only $APPIMAGE can still match.
    if (!ec && exe_path == utf8_lossy(self.string())) return {};
    // Inside an AppImage the running executable lies in a temporary mount, so the lasting path is
    // the one in $APPIMAGE. An empty variable is skipped, or an empty `exe_path` would match it.
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage != nullptr && *appimage != '\0' && exe_path == appimage) return {};
    return unexpected(fmt::format("exePath is not this program: {}", exe_path));
}

// The file the path names, through any symbolic links, so that the target is replaced and the
// link stays.
fs::path resolve_target(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    // When the path cannot be resolved, as with a dangling link, the path itself is returned and
    // the read that follows reports the problem.
    return ec ? path : resolved;
}

// Creates the file (and its directories) with `initial` when nothing exists at the path.
Status ensure_file(const fs::path& path, std::string_view initial) {
    std::error_code ec;
    // symlink_status does not follow the last link, so a dangling link counts as present and is
    // left alone. On an error other than absence the code goes on, and the calls below report what
    // is wrong.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) return {};
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return unexpected(
            fmt::format("Failed to create config directory: {}", error_code_text(ec)));
    }
    // O_EXCL makes the open fail if a file has appeared since the check, so existing settings are
    // not overwritten by `initial`. Mode 0600 keeps the new file private to its owner.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return unexpected(
            fmt::format("Failed to initialize config file: {}", last_os_error_text()));
    }
    if (auto written = write_all_fd(fd.get(), initial); !written.has_value()) {
        return unexpected(fmt::format("Failed to initialize config file: {}", written.error()));
    }
    return {};
}

// Another tool's settings are read like the program's own files: a FIFO or device in the
// file's place cannot stall the installer, nor a link to /dev/zero fill the memory. The bound
// leaves room for the per-project history some tools keep in the same file.
constexpr size_t kMaxToolSettingsBytes = 64 << 20;

Expected<std::string> read_text(const fs::path& path) {
    auto text = read_regular_file(path, kMaxToolSettingsBytes);
    if (!text.has_value()) {
        return unexpected(fmt::format("Failed to read config file: {}", text.error()));
    }
    return std::move(text).value();
}

// The mask drops the file type and keeps the permission bits, so 0100644 becomes 0644. A target
// that cannot be examined gets the private 0600.
unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0600;
    return st.st_mode & 07777;
}

// The old file's mode is read before the replacement and passed on, so that a rewrite does not
// change who can read the settings. The braces in both messages are placeholders for the cause.
Status replace_file(const fs::path& target, std::string_view text, std::string_view tmp_ext) {
    AtomicWriteErrors errors;
    errors.write_tmp = "Failed to write config tmp file: {}";
    errors.commit = "Failed to commit config file: {}";
    return atomic_write_file(target, text, tmp_ext, file_mode(target), errors);
}

SettingsValue settings_text(std::string text) {
    SettingsValue value;
    value.kind = SettingsValue::Kind::String;
    value.text = std::move(text);
    return value;
}

SettingsValue settings_of(SettingsValue::Kind kind) {
    SettingsValue value;
    value.kind = kind;
    return value;
}

// Opencode gets one `command` array,
// {"command":[exe,"--mcp"],"enabled":true,"environment":{},"type":"local"}; the other JSON tools
// get {"args":["--mcp"],"command":exe}.
SettingsValue json_entry(McpTool tool, std::string_view exe_path) {
    using Kind = SettingsValue::Kind;
    SettingsValue entry = settings_of(Kind::Object);
    if (tool == McpTool::Opencode) {
        SettingsValue command = settings_of(Kind::Array);
        command.elements = {settings_text(std::string(exe_path)), settings_text("--mcp")};
        SettingsValue enabled = settings_of(Kind::Boolean);
        // SettingsValue keeps a boolean as its JSON word, so the text has to be exactly "true" or
        // "false".
        enabled.text = "true";
        entry.members.emplace("command", std::move(command));
        entry.members.emplace("enabled", std::move(enabled));
        entry.members.emplace("environment", settings_of(Kind::Object));
        entry.members.emplace("type", settings_text("local"));
        return entry;
    }
    SettingsValue args = settings_of(Kind::Array);
    args.elements = {settings_text("--mcp")};
    entry.members.emplace("args", std::move(args));
    entry.members.emplace("command", settings_text(std::string(exe_path)));
    return entry;
}

Status install_mcp_json_config(McpTool tool, const fs::path& path, const char* member,
                               std::string_view exe_path) {
    VASHEL_TRY(ensure_file(path, "{}"));
    // From here on `target` is read and replaced, while the messages name `path`, the place the
    // user knows.
    const fs::path target = resolve_target(path);
    VASHEL_ASSIGN_OR_RETURN(std::string text, read_text(target));
    SettingsRead parsed = parse_settings_json(text);
    if (parsed.fault == SettingsFault::DuplicateKey) {
        return unexpected(fmt::format("Failed to parse JSON: {}", parsed.fault_text));
    }
    if (parsed.fault != SettingsFault::None) {
        return unexpected(fmt::format("Failed to parse {}: {}", path.string(), parsed.fault_text));
    }
    SettingsValue root = std::move(parsed.value);
    // Valid JSON such as [] or 3 has no members to extend; it is refused before anything is
    // written.
    if (root.kind != SettingsValue::Kind::Object) {
        return unexpected(
            fmt::format("Failed to update {}: its root is not a JSON object", path.string()));
    }
    // A missing member is created as an empty object. One of another kind is an error, because
    // replacing it would discard the user's data.
    auto servers = root.members.find(member);
    if (servers == root.members.end()) {
        servers = root.members.emplace(member, settings_of(SettingsValue::Kind::Object)).first;
    } else if (servers->second.kind != SettingsValue::Kind::Object) {
        return unexpected(
            fmt::format("Failed to update {}: `{}` is not an object", path.string(), member));
    }
    // An earlier "vashel" entry is replaced whole, including settings added to it by hand, so
    // installing again refreshes the path. Entries under other names stay.
    servers->second.members.insert_or_assign("vashel", json_entry(tool, exe_path));
    return replace_file(target, settings_json_pretty(root), "json.tmp");
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{:04X}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// The tables to append, or nothing when the document keeps its own entry (or an inline or
// non-table `mcp_servers` that a header may not extend).
Expected<std::optional<std::string>> toml_addition(std::string_view text,
                                                   std::string_view exe_path) {
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return unexpected(fmt::format("Failed to parse TOML: {}", e.description()));
    }
    std::string addition;
    // With no `mcp_servers` at all, the parent header is added too. With an ordinary table only
    // the sub-table is appended, since TOML forbids defining the same table twice.
    const toml::node* servers = document.get("mcp_servers");
    if (servers == nullptr) {
        addition += "[mcp_servers]\n\n";
    } else {
        const toml::table* table = servers->as_table();
        // An existing "vashel" table is kept even if its command names another path, unlike the
        // JSON route, which overwrites its entry.
        if (table == nullptr || table->is_inline() || table->contains("vashel")) {
            return std::optional<std::string>();
        }
    }
    addition += fmt::format("[mcp_servers.vashel]\ncommand = {}\nargs = [\"--mcp\"]\n",
                            toml_string(exe_path));
    return std::optional<std::string>(std::move(addition));
}

Status install_toml(const fs::path& path, std::string_view exe_path) {
    VASHEL_TRY(ensure_file(path, ""));
    const fs::path target = resolve_target(path);
    VASHEL_ASSIGN_OR_RETURN(std::string text, read_text(target));
    VASHEL_ASSIGN_OR_RETURN(std::optional<std::string> addition, toml_addition(text, exe_path));
    // Nothing to add counts as success, and the file is not rewritten.
    if (!addition) return {};
    if (!text.empty()) {
        // A last line without a line feed would otherwise run into the new header. "a = 1" becomes
        // "a = 1", a blank line, then the table; an empty file gets no leading blank line.
        if (text.back() != '\n') text.push_back('\n');
        text.push_back('\n');
    }
    text += *addition;
    return replace_file(target, text, "toml.tmp");
}

}  // namespace

Status install_mcp_settings(McpTool tool, std::string_view exe_path) {
    VASHEL_TRY(check_exe_path(exe_path));
    auto home = home_dir();
    if (!home) return unexpected("Cannot determine home directory");
    const ToolFile file = tool_file(tool);
    const fs::path path = fs::path(*home) / file.relative_path;
    if (tool == McpTool::Codex) return install_toml(path, exe_path);
    return install_mcp_json_config(tool, path, file.member, exe_path);
}

}  // namespace vashel
