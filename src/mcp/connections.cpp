/*
 * Builds the JSON array that tells an MCP client which connections it can name. Three sources are
 * merged in a fixed order: the terminals open in this process, the active-sessions file, then the
 * configured connections that opt in to headless use. The first source to supply a session id
 * wins, so a live terminal hides a stored entry with the same id. A source that cannot be read
 * adds nothing and does not stop the others. The merged count is audited before the text is
 * returned.
 */
#include <fmt/format.h>

#include "audit/audit.h"
#include "config/config.h"
#include "mcp/internal/mcp_tools.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_registries.h"
#include "terminal/terminal_session.h"

namespace vashel {

namespace {

struct ConnSummary {
    std::string session_id;
    std::string name;
    std::string host;
    std::string user;
    uint16_t port = 0;
};

Json conn_summary_json(const ConnSummary& summary) {
    Json out = Json::object();
    out["sessionId"] = summary.session_id;
    out["name"] = summary.name;
    out["host"] = summary.host;
    out["user"] = summary.user;
    out["port"] = summary.port;
    return out;
}

// An absent name and an empty one are treated alike: user "root" on host "db1" is then shown as
// "root@db1".
std::string display_name(const std::optional<std::string>& name, const std::string& user,
                         const std::string& host) {
    if (name && !name->empty()) return *name;
    return user + "@" + host;
}

bool listed(const std::vector<ConnSummary>& list, const std::string& session_id) {
    for (const ConnSummary& summary : list) {
        if (summary.session_id == session_id) return true;
    }
    return false;
}

// The open SSH terminals of this process; nothing when either lock is broken.
void add_open_terminals(std::vector<ConnSummary>& list) {
    // Both locks are held through the loop, session info taken before terminals; other code that
    // needs both must keep this order to avoid a deadlock.
    auto info = lock_mcp_session_info();
    if (!info.has_value()) return;
    auto terminals = terminal_sessions().lock();
    if (!terminals.has_value()) return;
    for (const auto& [session_id, request] : **info) {
        // Session info may name a session that has no terminal in the map; such an entry is not
        // listed.
        if ((*terminals)->count(session_id) == 0) continue;
        list.push_back(ConnSummary{session_id,
                                   display_name(request.name, request.user, request.host),
                                   request.host, request.user, request.port});
    }
}

// The listing needs no secret, so the sealed fields are not opened.
std::vector<ActiveSessionEntry> active_sessions_without_secrets() {
    auto entries = read_active_sessions_file(SealedFields::Skip);
    if (!entries.has_value()) return {};
    return std::move(entries).value();
}

}  // namespace

std::string list_open_connections() {
    std::vector<ConnSummary> list;
    add_open_terminals(list);
    for (ActiveSessionEntry& entry : active_sessions_without_secrets()) {
        if (listed(list, entry.session_id)) continue;
        list.push_back(ConnSummary{std::move(entry.session_id), std::move(entry.name),
                                   std::move(entry.host), std::move(entry.user), entry.port});
    }
    if (auto config = load_config(); config.has_value()) {
        for (const ConfigConnection& connection : config->connections) {
            // An unset flag counts as false, so a configured connection is listed just when it was
            // explicitly allowed.
            if (!connection.allow_mcp_headless.value_or(false)) continue;
            if (listed(list, connection.id)) continue;
            std::optional<std::string> name = connection.name;
            list.push_back(ConnSummary{connection.id,
                                       display_name(name, connection.user, connection.host),
                                       connection.host, connection.user, connection.port});
        }
    }
    append_audit_event("mcp_list_connections", "-", "-",
                       fmt::format("MCP listed {} connection(s)", list.size()));
    // Starting from an array makes an empty list come out as "[]" and not as null.
    Json out = Json::array();
    for (const ConnSummary& summary : list)
        out.push_back(conn_summary_json(summary));
    return dump_compact(out);
}

}  // namespace vashel
