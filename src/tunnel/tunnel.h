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
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "tunnel/tunnel_status.h"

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

struct TunnelSecrets {
    std::optional<std::string> password;   // password, or the key's passphrase
    std::optional<std::string> key_value;  // private-key text
};

void run_tunnel(PortForwardConfig tunnel, TunnelSecrets secrets,
                std::shared_ptr<TunnelControl> control);

}  // namespace vashel
