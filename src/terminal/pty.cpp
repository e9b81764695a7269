/*
 * Opens pseudo-terminal pairs, forks a program onto the slave side and follows the child until it
 * is collected. spawn_on_pty does the PATH search and builds argv and envp before the fork, so
 * exec_child works only with system calls on pointers that are ready. A close-on-exec pipe carries
 * an errno back from the child, which turns a failed exec into an ordinary error for the caller.
 * The ChildProcess it returns guards the pid with a mutex and m_reaped: wait_and_reap sleeps
 * without the lock and takes it only to collect, so the other methods stay usable while the child
 * runs.
 */
#include "terminal/pty.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error_text.h"

extern char** environ;

namespace vashel {

namespace {

constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

Status set_window_size(int fd, PtySize size) {
    struct winsize ws = {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return unexpected(last_os_error_text());
    return ok_status();
}

std::optional<std::string> password_entry_field(bool want_shell) {
    struct passwd entry = {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // tested. The fields of entry point into buffer, which is why the value is copied out as a
    // std::string.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    const char* value = want_shell ? entry.pw_shell : entry.pw_dir;
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string default_shell_variable() {
    auto shell = password_entry_field(true);
    if (shell.has_value() && ::access(shell->c_str(), X_OK) == 0) return *shell;
    return "/bin/sh";
}

std::string default_working_directory() {
    const char* home = ::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    return password_entry_field(false).value_or("/");
}

bool is_executable_file(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The file to execute: a program with a slash as it is, else the first executable match on PATH.
Expected<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return unexpected(os_error_text(ENOENT));
    // A path with a slash is not tested here; if it cannot be run, execve fails in the child and
    // its errno comes back over the pipe.
    if (program.find('/') != std::string::npos) return program;
    const char* path_env = ::getenv("PATH");
    std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The test is <= so that an empty last element still counts: "/bin:" has size 5, the first
    // pass leaves start at 5, and the second pass takes the empty text as ".".
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return unexpected(os_error_text(ENOENT));
}

// Later settings win: the inherited variables come first, then SHELL, then command.env, so a SHELL
// given by the command replaces the default one.
std::vector<std::string> child_environment(const PtyCommand& command) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
        std::string text(*item);
        size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        entries.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    }
    auto set = [&](const std::string& name, const std::string& value) {
        for (auto& entry : entries) {
            if (entry.first == name) {
                entry.second = value;
                return;
            }
        }
        entries.emplace_back(name, value);
    };
    set("SHELL", default_shell_variable());
    for (const auto& [name, value] : command.env)
        set(name, value);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& [name, value] : entries)
        out.push_back(name + "=" + value);
    return out;
}

// The pointers borrow the strings' own storage, so items must outlive the result and stay
// unchanged. The closing null is how execve finds the end.
std::vector<char*> c_array(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int slave_fd, int error_fd, const char* file, char* const* argv,
                             char* const* envp, const char* cwd) {
    // A blocked signal mask and ignored signals survive execve, so both are reset here. sigaction
    // refuses SIGKILL and SIGSTOP, and its result is ignored.
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);

    int err = 0;
    // TIOCSCTTY works only for a session leader, so setsid has to come first. The first failure is
    // kept in err and skips everything up to the report.
    if (::setsid() < 0 || ::ioctl(slave_fd, TIOCSCTTY, 0) != 0) err = errno;
    for (int target = 0; err == 0 && target <= 2; ++target) {
        if (::dup2(slave_fd, target) < 0) err = errno;
    }
    if (err == 0) {
        // A slave already numbered 0 to 2 is now a standard descriptor and must stay open. The
        // call below marks descriptors from 3 up close-on-exec instead of closing them, because
        // error_fd is still needed if execve fails.
        if (slave_fd > 2) ::close(slave_fd);
        // Descriptors someone else left inheritable must not reach the shell.
        ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
        if (::chdir(cwd) != 0 && ::chdir("/") != 0) {
            // Starting without a usable directory still beats not starting.
        }
        ::execve(file, argv, envp);
        err = errno;
    }
    // An int is far below the pipe's atomic write size, so the parent gets the whole errno or
    // nothing. _exit then skips the exit handlers and stdio buffers copied from the parent.
    ssize_t ignored = ::write(error_fd, &err, sizeof(err));
    (void)ignored;
    ::_exit(127);
}

}  // namespace

Expected<PtyPair> open_pty(PtySize size) {
    ScopedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) return unexpected(last_os_error_text());
    // The slave cannot be opened until the master is unlocked, so this precedes the open below.
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return unexpected(last_os_error_text());
    }
    char name[128] = {};
    // ptsname_r returns its error number, so the text is made from rc and not from errno.
    if (int rc = ::ptsname_r(master.get(), name, sizeof(name)); rc != 0) {
        return unexpected(os_error_text(rc));
    }
    ScopedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) return unexpected(last_os_error_text());
    VASHEL_TRY(set_window_size(master.get(), size));
    return PtyPair{std::move(master), std::move(slave)};
}

Status resize_pty(int master_fd, PtySize size) {
    return set_window_size(master_fd, size);
}

Expected<ScopedFd> clone_pty_fd(int master_fd) {
    // The minimum of 3 keeps the copy off the standard descriptors even when one of them is
    // closed.
    ScopedFd copy(::fcntl(master_fd, F_DUPFD_CLOEXEC, 3));
    if (!copy.valid()) return unexpected(last_os_error_text());
    return copy;
}

void ChildProcess::wait_and_reap() {
    siginfo_t info = {};
    // WNOWAIT leaves the ended child as a zombie, so its pid cannot be reused before the lock is
    // taken. Collecting it and setting m_reaped then look like one step to the other methods.
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped) return;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}

bool ChildProcess::has_exited() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped) return true;
    siginfo_t info = {};
    // With WNOHANG a child that still runs also gives 0, but si_pid stays 0, which tells the two
    // apart. ECHILD counts as ended, other errors as still running.
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid != 0;
}

bool ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped) return false;
    // A child that has ended but is not yet collected still accepts the signal, so true does not
    // prove that it is running.
    return ::kill(m_pid, sig) == 0;
}

std::optional<std::string> ChildProcess::working_directory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped) return std::nullopt;
    std::string link = "/proc/" + std::to_string(m_pid) + "/cwd";
    std::string target(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target silently, so a result that fills all 4096 bytes is rejected as
    // possibly incomplete; 4095 bytes is the longest accepted.
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    return target;
}

Expected<std::shared_ptr<ChildProcess>> spawn_on_pty(const PtyCommand& command, int slave_fd) {
    VASHEL_ASSIGN_OR_RETURN(std::string file, resolve_program(command.program));
    std::vector<std::string> argv_items;
    argv_items.push_back(command.program);
    argv_items.insert(argv_items.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_items = child_environment(command);
    std::string cwd = command.cwd.value_or(default_working_directory());
    std::vector<char*> argv = c_array(argv_items);
    std::vector<char*> envp = c_array(env_items);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return unexpected(last_os_error_text());
    ScopedFd error_read(pipe_fds[0]);
    ScopedFd error_write(pipe_fds[1]);

    pid_t pid = ::fork();
    if (pid < 0) return unexpected(last_os_error_text());
    if (pid == 0) {
        exec_child(slave_fd, error_write.get(), file.c_str(), argv.data(), envp.data(),
                   cwd.c_str());
    }
    // The parent's write end must be closed before the read, or the read would never meet end of
    // file after a successful exec.
    error_write.reset();
    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(error_read.get(), &child_errno, sizeof(child_errno));
    } while (got < 0 && errno == EINTR);
    // Zero bytes mean that execve closed the pipe and the program is running. A full int means the
    // child failed, and it is collected here because no ChildProcess will exist to do it.
    if (got == static_cast<ssize_t>(sizeof(child_errno))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return unexpected(os_error_text(child_errno));
    }
    return std::make_shared<ChildProcess>(pid);
}

}  // namespace vashel
