/*
 * Keeps the running tunnels in one locked map by id and starts, stops and lists them. A start
 * resolves the settings and secrets first, then ends the previous tunnel of that id, launches the
 * thread and registers it. A stop takes the entry out of the map under the lock and waits for its
 * thread outside it. The list joins the map with the saved config, and the control shared with
 * each thread tells whether that tunnel has already ended.
 */
#include "tunnel/tunnel_registry.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "audit/audit.h"
#include "config/config.h"
#include "core/error_text.h"
#include "core/registry.h"
#include "core/thread.h"
#include "ssh/ssh_connect.h"
#include "tunnel/internal/tunnel.h"
#include "tunnel/internal/tunnel_status.h"

namespace vashel {

namespace {

// Label, type and via are copies from the time of the start, so the list still describes the
// tunnel after its config was edited or deleted. The thread must be joined, detached or moved out
// before an entry is destroyed or overwritten, since a joinable std::thread ends the process.
struct RunningTunnel {
    std::string label;
    std::string type;
    std::string via;
    std::shared_ptr<TunnelControl> control;
    std::thread thread;
};

using TunnelRegistry = LockedRegistry<std::map<std::string, RunningTunnel>>;

// Never destroyed: tunnels keep running until the process ends, and a joinable thread must not
// be destroyed at exit.
TunnelRegistry& registry() {
    static auto* instance = new TunnelRegistry("lock: poisoned lock: another task failed inside");
    return *instance;
}

// How long a stop waits for the tunnel thread. A thread still inside an SSH connect (which has
// its own time-out) is left to finish by itself: it sees the stop flag right after.
constexpr auto kStopWait = std::chrono::seconds(3);

// The caller has already taken the entry out of the map, so no other thread can join or detach the
// same one. The flag is set before the wait, as the tunnel ends because of it. Detaching is
// possible because the thread owns copies of its settings and a share of the control.
void stop_and_wait(RunningTunnel entry) {
    entry.control->stop.store(true);
    if (!entry.thread.joinable()) return;
    if (entry.control->wait_finished(kStopWait)) {
        entry.thread.join();
    } else {
        entry.thread.detach();
    }
}

// Has three outcomes: the entry, nothing with `status` untouched when the id is not registered,
// and nothing with an error in `status` when the lock fails. Callers must therefore look at
// `status` as well.
std::optional<RunningTunnel> take_entry(const std::string& id, Status& status) {
    auto guard = registry().lock();
    if (!guard.has_value()) {
        status = unexpected(guard.error());
        return std::nullopt;
    }
    auto& map = **guard;
    auto found = map.find(id);
    if (found == map.end()) return std::nullopt;
    RunningTunnel entry = std::move(found->second);
    map.erase(found);
    return entry;
}

struct Fields {
    std::string local_host = "127.0.0.1";
    uint16_t local_port = 0;
    std::string remote_host = kNoValue;
    uint16_t remote_port = 0;
};

// The saved values as tunnel_list shows them, not the effective ones of forward_defaults: a
// field without a value shows 0, "—", or 127.0.0.1 for the host on this machine's side.
Fields saved_fields(const PortForwardConfig* t) {
    Fields f;
    if (t == nullptr) return f;
    switch (t->kind) {
        case TunnelKind::Local:
            f.local_host = t->listen_host.value_or("127.0.0.1");
            f.local_port = t->listen_port.value_or(0);
            f.remote_host = t->remote_host.value_or(kNoValue);
            f.remote_port = t->remote_port.value_or(0);
            break;
        case TunnelKind::Remote:
            // The target of a remote tunnel is on this machine's side, so the saved remote_*
            // fields fill the local ones and the listen address is shown as remote.
            f.local_host = t->remote_host.value_or("127.0.0.1");
            f.local_port = t->remote_port.value_or(0);
            f.remote_host = t->listen_host.value_or(kNoValue);
            f.remote_port = t->listen_port.value_or(0);
            break;
        // A dynamic tunnel has no fixed target, so the remote fields keep the "no value" host and
        // port 0.
        case TunnelKind::Dynamic:
            f.local_host = t->listen_host.value_or("127.0.0.1");
            f.local_port = t->listen_port.value_or(0);
            break;
    }
    return f;
}

TunnelStatus listed_status(const std::string& id, const std::string& label, const std::string& type,
                           const std::string& via, const PortForwardConfig* saved) {
    Fields f = saved_fields(saved);
    TunnelStatus s;
    s.id = id;
    s.label = label;
    s.type = type;
    // A starting value for registered tunnels; tunnel_list overwrites it for tunnels that have
    // ended or are not registered.
    s.status = "active";
    s.local_host = f.local_host;
    s.local_port = f.local_port;
    s.remote_host = f.remote_host;
    s.remote_port = f.remote_port;
    s.via = via;
    return s;
}

}  // namespace

// Whatever can fail on settings or secrets comes before the old tunnel is touched, so a start that
// fails there leaves the running one alone. Success means that the thread was started and
// registered; whether the tunnel works is told later by its status.
Status tunnel_start(const std::string& id, std::optional<std::string> password,
                    std::optional<std::string> key_value) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
    const PortForwardConfig* found = nullptr;
    for (const auto& t : config.port_forwards) {
        if (t.id == id) {
            found = &t;
            break;
        }
    }
    if (found == nullptr) return unexpected(fmt::format("tunnel {} not found in config", id));
    PortForwardConfig tunnel = *found;
    std::string kind = tunnel_kind_text(tunnel.kind);

    // The input starts out as an error and is replaced when the connection is found. A missing
    // connection therefore does not fail this call: the thread gets the error with `conn`.
    TunnelConnection conn{unexpected(fmt::format("connection {} not found", tunnel.connection_id)),
                          config.known_hosts};
    if (auto connection = find_connection(config.connections, tunnel.connection_id)) {
        append_audit_event("tunnel", connection->user, connection->host,
                           fmt::format("Tunnel opened \xC2\xB7 {} \xC2\xB7 {}", tunnel.label, kind),
                           std::nullopt);
        SshConnectionInput input = saved_connection_input(*connection, config.connection_settings);
        input.password = std::move(password);
        input.key_value = std::move(key_value);
        VASHEL_TRY(resolve_vault_secret(input));
        conn.input = std::move(input);
    }

    Status status;
    // The old tunnel is ended before the new one starts because both may want the same listen
    // port. A failed lock leaves its error in `status`, and the next line returns it before any
    // thread is created.
    if (auto previous = take_entry(id, status)) stop_and_wait(std::move(*previous));
    VASHEL_TRY(status);

    auto control = std::make_shared<TunnelControl>();
    RunningTunnel entry{tunnel.label, kind, tunnel.connection_id, control, {}};
    auto thread = start_joinable_thread(
        "tunnel", [tunnel, control, conn = std::move(conn)] { run_tunnel(tunnel, conn, control); });
    if (!thread.has_value()) return unexpected(fmt::format("spawn thread: {}", thread.error()));
    entry.thread = std::move(thread).value();

    // The lock was free while the thread started, so another start of the same id may have
    // registered meanwhile. The later one to get here wins, and the entry it displaces is carried
    // out of the locked block.
    std::optional<RunningTunnel> replaced;
    {
        auto guard = registry().lock();
        if (!guard.has_value()) {
            // Nobody could ever stop an unregistered tunnel: end it now.
            control->stop.store(true);
            entry.thread.detach();
            return unexpected(guard.error());
        }
        auto& map = **guard;
        auto existing = map.find(id);
        if (existing != map.end()) {
            // The old entry has to be moved out before the assignment: assigning to a std::thread
            // that is still joinable ends the process.
            replaced = std::move(existing->second);
            existing->second = std::move(entry);
        } else {
            map.emplace(id, std::move(entry));
        }
    }
    if (replaced.has_value()) {
        // The displaced tunnel is told to stop but not waited for, so this start can return before
        // that thread has ended.
        replaced->control->stop.store(true);
        replaced->thread.detach();
    }
    return ok_status();
}

Status tunnel_stop(const std::string& id) {
    Status status;
    // An id that is not registered leaves `status` at its initial success; only a failed lock
    // makes this an error.
    if (auto entry = take_entry(id, status)) stop_and_wait(std::move(*entry));
    return status;
}

Expected<Json> tunnel_list() {
    // Copies what the list needs, with a share of each control, so that loading the config and
    // asking for final states happen without the registry lock. A tunnel stopped in between can
    // still be read.
    struct Snapshot {
        std::string id, label, type, via;
        std::shared_ptr<TunnelControl> control;
    };
    std::vector<Snapshot> snapshot;
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, registry().lock());
        for (auto& [id, entry] : *guard) {
            if (entry.control->stop.load()) continue;
            snapshot.push_back({id, entry.label, entry.type, entry.via, entry.control});
        }
    }
    VashelConfig config = config_or_default(load_config());
    // The pointers lead into `config`, which must stay alive and unchanged until the list is
    // built.
    std::unordered_map<std::string, const PortForwardConfig*> saved;
    for (const auto& t : config.port_forwards)
        saved[t.id] = &t;

    Json out = Json::array();
    std::set<std::string> listed;
    for (const auto& s : snapshot) {
        auto it = saved.find(s.id);
        TunnelStatus status =
            listed_status(s.id, s.label, s.type, s.via, it == saved.end() ? nullptr : it->second);
        if (auto final = s.control->final_status()) {
            // The thread has ended: show how it ended, never "active".
            status.status = final->status == "error" ? "error" : "stopped";
            status.error = final->error;
        }
        out.push_back(to_json(status));
        listed.insert(s.id);
    }
    // Adds the saved tunnels not listed above. One whose stop flag was set was left out of the
    // snapshot, so it appears here as "stopped" if it is still saved.
    for (const auto& t : config.port_forwards) {
        if (listed.count(t.id) != 0) continue;
        TunnelStatus status =
            listed_status(t.id, t.label, tunnel_kind_text(t.kind), t.connection_id, &t);
        status.status = "stopped";
        out.push_back(to_json(status));
    }
    return out;
}

Status tunnel_start_all_enabled() {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
    for (const auto& t : config.port_forwards) {
        // An `enabled` without a value counts as off; only an explicit true starts the tunnel.
        if (t.enabled != std::optional<bool>(true)) continue;
        // Its answer goes nowhere: the tunnel's own events tell the front end. Without a thread
        // this tunnel stays stopped; the others still start.
        (void)start_thread("tunnel-autostart",
                           [id = t.id] { (void)tunnel_start(id, std::nullopt, std::nullopt); });
    }
    // Reports only that the config was loaded. The starts may still be running or may fail later.
    return ok_status();
}

}  // namespace vashel
