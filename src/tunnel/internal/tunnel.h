// A running tunnel: run_tunnel is the body of the tunnel's own thread ("tunnel-" + id). It
// listens (local, dynamic) or asks the SSH server to listen (remote), starts one detached thread
// per forwarded connection, reports "active", "stopped" or "error" as "tunnel-status:{id}" and
// ends when its control's stop flag is set ("stopped") or when it fails ("error" with the cause).
// A local or dynamic tunnel makes one SSH connection before it reports "active". It never
// touches the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/expected.h"
#include "ssh/ssh_records.h"
#include "tunnel/internal/tunnel_status.h"

namespace vashel {

// Shared between the registry entry, the tunnel thread and its per-connection threads.
class TunnelControl {
  public:
    std::atomic<bool> stop{false};

    // The tunnel thread records each status it sends, and marks its end last of all.
    void record(const TunnelStatus& status);
    void mark_finished();
    // The last status sent, once the thread has ended; nothing while it runs.
    std::optional<TunnelStatus> final_status();
    // Waits up to `timeout` for the thread's end; true when it has ended.
    bool wait_finished(std::chrono::milliseconds timeout);

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<TunnelStatus> m_last;
    bool m_finished = false;
};

// "local", "remote" or "dynamic".
std::string tunnel_kind_text(TunnelKind kind);

// What the tunnel thread uses for an endpoint field without a value, per kind: the one table of
// port-forward defaults. A dynamic tunnel's targets come from its SOCKS5 clients. Without a
// saved host a remote tunnel's server listens on its loopback only, never on every interface.
// tunnel_list shows the saved values instead (a port without a value as 0, see tunnel_registry).
struct ForwardDefaults {
    const char* listen_host;
    uint16_t listen_port;
    const char* target_host;
    uint16_t target_port;
};

inline const ForwardDefaults& forward_defaults(TunnelKind kind) {
    static constexpr ForwardDefaults kLocal{"127.0.0.1", 0, "127.0.0.1", 22};
    static constexpr ForwardDefaults kRemote{"127.0.0.1", 0, "127.0.0.1", 0};
    static constexpr ForwardDefaults kDynamic{"127.0.0.1", 1080, "", 0};
    switch (kind) {
        case TunnelKind::Local: return kLocal;
        case TunnelKind::Remote: return kRemote;
        case TunnelKind::Dynamic: break;
    }
    return kDynamic;
}

// The tunnel's SSH connection as tunnel_start built it from the configuration it loaded: the
// connect input with its secrets in place, or the text every connect answers, and the known
// hosts.
struct TunnelConnection {
    Expected<SshConnectionInput> input;
    std::vector<KnownHost> known_hosts;
};

void run_tunnel(PortForwardConfig tunnel, TunnelConnection conn,
                std::shared_ptr<TunnelControl> control);

}  // namespace vashel
