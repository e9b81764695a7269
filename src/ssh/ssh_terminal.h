// An SSH shell as an entry of the terminal-session registry, and the SSH side of the terminal
// commands: whether a connect is still running, and the close of a tab with its SSH steps.
// Callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/expected.h"
#include "terminal/terminal_session.h"

namespace vashel {

// The senders into an SSH terminal's session worker and its cancel flag, whose object identity
// names one connect attempt.
struct SshSessionHandle {
    Sender<std::vector<uint8_t>> input;            // capacity 512
    Sender<std::pair<uint16_t, uint16_t>> resize;  // (cols, rows), capacity 4
    SharedFlag cancel;
};

class SshShellTerminal final : public TerminalSession {
  public:
    SshShellTerminal(std::string session_id, SshSessionHandle handle, SharedFlag paused);

    // "failed to send ssh input: channel full" when the worker's queue takes no more.
    Status write(std::string_view data) override;
    // Offered without waiting: a worker that has not taken the changes already queued is
    // stalled, so the change is dropped (the front end sends another with the next resize).
    // "failed to send ssh resize" once the worker is gone.
    Status resize(uint16_t cols, uint16_t rows) override;
    void set_paused(bool paused) override;
    // Sets the cancel flag; the worker ends the session.
    void close() override;
    // Always "CWD not available for this session (SSH sessions have no local PID)".
    Expected<std::string> cwd() override;

    const SharedFlag& cancel_flag() const { return m_handle.cancel; }

  private:
    std::string m_session_id;
    SshSessionHandle m_handle;
    SharedFlag m_paused;
};

// Whether an SSH connect for the id is still running; a broken registry answers its text.
Expected<bool> ssh_connect_pending(const std::string& session_id);

// terminal_close: cancels a pending connect of the id, closes its registry entry (either kind;
// a broken registry stops here with its text), forgets the id's MCP details, rewrites the
// active-sessions file and refuses a host-key question still waiting for the id.
Status close_terminal_tab(const std::string& session_id);

}  // namespace vashel
