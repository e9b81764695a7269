// Local shell sessions: the shell list, the shell's start on a pseudo-terminal (shell choice,
// arguments, environment, working directory, the bash integration file), the output reader and
// the exit waiter threads, and the registry entry of a local shell.
// start_local_shell and the LocalTerminalIo operations run on the command thread; the reader and
// waiter run on threads of their own and share only atomic flags with the rest.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"
#include "terminal/pty.h"
#include "terminal/terminal_session.h"

namespace vashel {

struct ShellProfile {
    std::string id;
    std::string name;
    bool is_default = false;
};

Json to_json(const ShellProfile& profile);

// SHELL of this process when set and valid UTF-8 (even empty), else "/bin/bash".
std::string default_local_shell();

// The shells listed in `shells_file` (normally /etc/shells) plus the default shell, default
// first. An unreadable file gives the default entry only.
std::vector<ShellProfile> local_shells(const std::filesystem::path& shells_file,
                                       const std::string& default_shell);

// `terminalSettings.localShell` of the configuration (the default configuration when it does
// not load); nullopt when none is configured.
std::optional<std::string> configured_local_shell();

// The program and arguments for `shell`, given the bash start-up file when one was written.
PtyCommand local_shell_command(const std::string& shell,
                               const std::optional<std::string>& startup_file);

// TERM, COLORTERM and TERM_PROGRAM always; LANG, LC_ALL, LC_CTYPE as en_US.UTF-8 when this
// process's own value is missing or not valid UTF-8.
std::vector<std::pair<std::string, std::string>> local_shell_environment();

// The bash integration script written to the start-up file.
const std::string& bash_integration_script();

// Writes the start-up file for `session_id` into a private directory (0700, ours) under the
// temporary directory, created fresh (O_EXCL|O_NOFOLLOW, 0600). nullopt when it cannot be
// written; that only costs the integration.
std::optional<std::string> write_bash_startup_file(const std::string& session_id);

// The start-up file's name for a session id: the id is encoded so that the name is one plain
// file-name token whatever the id holds. nullopt when the name would be too long.
std::optional<std::string> bash_startup_file_name(const std::string& session_id);

// Input for the shell, handed over without ever blocking the caller: it waits in a bounded
// queue that the session's own writer thread drains as the terminal makes room. Thread-safe.
class PtyInputWriter {
  public:
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;

    // Takes its own descriptor on the master and starts the writer thread.
    static Expected<std::unique_ptr<PtyInputWriter>> create(int master_fd);
    ~PtyInputWriter();
    PtyInputWriter(const PtyInputWriter&) = delete;
    PtyInputWriter& operator=(const PtyInputWriter&) = delete;

    // Queues `data`; fails with the OS error text of an earlier write once the terminal is gone,
    // or with EAGAIN's text when the queue would exceed its bound (nothing is queued then).
    Status write(std::string_view data);

    struct State;

  private:
    explicit PtyInputWriter(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// A local shell as an entry of the terminal-session registry. Dropping it closes the master and
// stops the writer without ending the shell; close() ends the shell as well.
class LocalShellTerminal final : public TerminalSession {
  public:
    LocalShellTerminal(ScopedFd master, std::unique_ptr<PtyInputWriter> writer,
                       std::shared_ptr<ChildProcess> child, SharedFlag paused);

    // "failed to write terminal input: {}"
    Status write(std::string_view data) override;
    // "failed to resize terminal: {}"
    Status resize(uint16_t cols, uint16_t rows) override;
    void set_paused(bool paused) override;
    // Clears the pause (a paused reader would never meet the end) and ends the shell.
    void close() override;
    // The shell's working directory; "could not resolve CWD" when it cannot be read.
    Expected<std::string> cwd() override;

    uint32_t pid() const { return m_pid; }

  private:
    ScopedFd m_master;
    std::unique_ptr<PtyInputWriter> m_writer;
    std::shared_ptr<ChildProcess> m_child;
    SharedFlag m_paused;
    uint32_t m_pid;
};

// SIGHUP, then up to five checks 50 ms apart, then SIGKILL if the shell still runs. A shell
// already collected is never signalled. Blocks the caller for at most about 200 ms.
void kill_local_shell(ChildProcess& child);

// The output reader: reads up to 4096 bytes at a time while `paused` is clear (polling every
// 5 ms while it is set), decodes UTF-8 across reads, sends `output_event` per text and finally
// `exit_event` once (shared with the waiter through `exit_sent`). Returns at end of output.
void run_local_pty_reader(ScopedFd reader, SharedFlag paused, const std::string& output_event,
                          const std::string& exit_event, SharedFlag exit_sent);

// Starts a local shell for `session_id` and registers it; answers the command's error texts.
Status start_local_shell(const std::string& session_id, PtySize size,
                         const std::optional<std::string>& cwd);

}  // namespace vashel
