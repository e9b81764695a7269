// A small pseudo-terminal layer: open a master/slave pair, spawn a program on the slave side as
// the leader of its own session with the terminal as its controlling terminal, resize, and a
// child handle that never signals a process id once it has been collected.
// Every descriptor is O_CLOEXEC.
// Functions may be called from any thread; a ChildProcess may be shared between threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"

namespace vashel {

struct PtySize {
    uint16_t rows = 24;
    uint16_t cols = 80;
};

struct PtyPair {
    ScopedFd master;
    ScopedFd slave;
};

// Opens a pair with the given size (pixel sizes 0). Errors are the OS error text.
Expected<PtyPair> open_pty(PtySize size);

// Applies a new window size to the terminal; the foreground process group gets SIGWINCH.
Status resize_pty(int master_fd, PtySize size);

// A second descriptor on the same master (shares the file status flags).
Expected<ScopedFd> clone_pty_fd(int master_fd);

// What to start: a program with its arguments (argv[0] is the program path as given), the
// changes to the inherited environment, and an optional working directory.
struct PtyCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
};

// One spawned child. The waiter collects it with wait_and_reap(); signal() and has_exited()
// are guarded by the same lock, so a collected (and possibly reused) process id is never
// signalled.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Blocks until the child has ended, then collects it. Call from one thread only.
    void wait_and_reap();
    // True once the child has ended (collected or not).
    bool has_exited();
    // Sends `sig` unless the child has been collected; false when nothing was sent.
    bool signal(int sig);
    // The target of /proc/{pid}/cwd, read only while the pid is still this child's; nullopt
    // once collected or when the link cannot be read.
    std::optional<std::string> working_directory();

  private:
    pid_t m_pid;
    std::mutex m_mutex;
    bool m_reaped = false;
};

// Spawns `command` on `slave`. The child starts a new session, takes the slave as controlling
// terminal and standard descriptors, gets default signal dispositions and an empty signal mask.
// Environment defaults of this layer: SHELL is the user's login shell from the password
// database when it is executable, else /bin/sh; without a working directory the child starts in
// HOME, else the password database's home directory, else "/". Errors are the OS error text
// (a program that cannot be found or run fails here, not in the child).
Expected<std::shared_ptr<ChildProcess>> spawn_on_pty(const PtyCommand& command, int slave_fd);

}  // namespace vashel
