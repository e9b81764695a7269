#include "git/process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "git/process/error.h"

extern char** environ;

namespace vashel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 16384;
constexpr size_t kFirstCapacity = 65536;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// How long the readers may still run once git has ended, for descendants holding a pipe.
constexpr auto kReaderGrace = std::chrono::seconds(2);

constexpr std::array<std::string_view, 5> kFixedEnv = {
    "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"};

// Variables that would point git at another repository than its working directory's.
constexpr std::array<std::string_view, 7> kRemovedEnv = {"GIT_DIR",
                                                         "GIT_WORK_TREE",
                                                         "GIT_INDEX_FILE",
                                                         "GIT_OBJECT_DIRECTORY",
                                                         "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                         "GIT_COMMON_DIR",
                                                         "GIT_NAMESPACE"};

bool env_name_is(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool drop = false;
        for (std::string_view fixed : kFixedEnv)
            drop = drop || env_name_is(entry, fixed.substr(0, fixed.find('=')));
        for (std::string_view removed : kRemovedEnv)
            drop = drop || env_name_is(entry, removed);
        if (!drop) env.emplace_back(entry);
    }
    for (std::string_view fixed : kFixedEnv)
        env.emplace_back(fixed);
    return env;
}

// The program found in an absolute PATH entry; an empty, "." or relative entry is skipped so
// that nothing in the repository is ever run.
std::optional<std::string> find_on_path(const std::string& program) {
    const char* path_env = std::getenv("PATH");
    std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate += program;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

struct Pipe {
    ScopedFd read;
    ScopedFd write;
};

Expected<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return git_failure({GitErrorKind::Io, last_os_error_text()});
    return Pipe{ScopedFd(fds[0]), ScopedFd(fds[1])};
}

// Posix-spawn attributes and file actions as RAII.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawnattr_init(&m_attr);
        ::posix_spawn_file_actions_init(&m_actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawnattr_t* attr() { return &m_attr; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }

  private:
    posix_spawnattr_t m_attr;
    posix_spawn_file_actions_t m_actions;
};

// What one pipe reader collected.
struct Collected {
    std::string bytes;
    bool truncated = false;
    bool done = false;
};

// Shared between a run and its reader threads; the stop descriptor tells the readers (and the
// writer) to give up.
struct RunShared {
    std::mutex mutex;
    std::condition_variable cv;
    std::array<Collected, 2> streams;
    ScopedFd stop;

    void signal_stop() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop.get(), &one, sizeof one);
    }
};

// Reads until end of stream or a stop, keeping at most kGitStreamCap bytes.
void read_pipe_capped(ScopedFd fd, const std::shared_ptr<RunShared>& shared, size_t index,
                      const GitStdoutConsumer* consumer, std::stop_source* enough) {
    std::string buffer;
    buffer.reserve(kFirstCapacity);
    bool truncated = false;
    std::array<char, kReadSize> chunk;
    while (true) {
        std::array<pollfd, 2> fds = {pollfd{fd.get(), POLLIN, 0},
                                     pollfd{shared->stop.get(), POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents == 0) break;  // only the stop fired
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (consumer != nullptr) {
            if (!enough->stop_requested() && !(*consumer)(std::string_view(chunk.data(), n)))
                enough->request_stop();
            continue;
        }
        size_t room = kGitStreamCap - std::min(kGitStreamCap, buffer.size());
        size_t take = std::min(room, static_cast<size_t>(n));
        buffer.append(chunk.data(), take);
        if (take < static_cast<size_t>(n)) truncated = true;
    }
    fd.reset();
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->streams[index] = Collected{std::move(buffer), truncated, true};
    }
    shared->cv.notify_all();
}

// Writes `input` to git's standard input and closes it; gives up at a stop. Never waited for.
void write_input(ScopedFd fd, std::string input, const std::shared_ptr<RunShared>& shared) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    while (written < input.size()) {
        std::array<pollfd, 2> fds = {pollfd{fd.get(), POLLOUT, 0},
                                     pollfd{shared->stop.get(), POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
        ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    fd.reset();
    // A write to a reader that left raises SIGPIPE on this thread only; take it off again.
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

class StopWake {
  public:
    explicit StopWake(std::stop_token token) {
        if (!token.stop_possible()) return;
        m_fd = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_fd.valid()) return;
        int fd = m_fd.get();
        m_callback.emplace(token, [fd] {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        });
    }
    int fd() const { return m_fd.get(); }

  private:
    ScopedFd m_fd;
    std::optional<std::stop_callback<std::function<void()>>> m_callback;
};

void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

enum class WaitEnd { Exited, TimedOut, Stopped, Failed };

struct WaitResult {
    WaitEnd end = WaitEnd::Exited;
    std::optional<int32_t> exit_code;
    int error = 0;
};

// Waits for the child with a deadline, woken by its pidfd (or every 50 ms without one) and by
// a stop request.
WaitResult wait_child(pid_t pid, Clock::time_point deadline, const StopWake& wake) {
    ScopedFd pidfd(open_pidfd(pid));
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {WaitEnd::Failed, std::nullopt, errno};
        if (r == pid) {
            WaitResult done;
            if (WIFEXITED(status)) done.exit_code = WEXITSTATUS(status);
            return done;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            kill_group_and_reap(pid);
            return {WaitEnd::TimedOut, std::nullopt, 0};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                    std::chrono::milliseconds(1);
        if (!pidfd.valid()) left = std::min<std::chrono::milliseconds>(left, kPollInterval);
        std::array<pollfd, 2> fds = {pollfd{pidfd.get(), POLLIN, 0}, pollfd{wake.fd(), POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready > 0 && fds[1].revents != 0) {
            kill_group_and_reap(pid);
            return {WaitEnd::Stopped, std::nullopt, 0};
        }
    }
}

std::thread start_or_throw(std::string name, std::function<void()> body) {
    auto thread = start_joinable_thread(std::move(name), std::move(body));
    if (!thread.has_value()) throw std::runtime_error("failed to start thread: " + thread.error());
    return std::move(thread).value();
}

}  // namespace

GitBackend parse_workspace_env(const std::optional<std::string>& env) {
    if (!env) return GitBackend::local();
    if (*env == "wsl") return GitBackend::wsl(std::nullopt);
    if (env->rfind("wsl:", 0) == 0) return GitBackend::wsl(env->substr(4));
    return GitBackend::local();
}

GitCommand git_build_command(const GitBackend& backend, const std::optional<std::string>& cwd,
                             const std::vector<std::string>& args) {
    GitCommand command;
    bool has_cwd = cwd.has_value() && !cwd->empty();
    if (backend.kind == GitBackend::Kind::Local) {
        command.program = "git";
        command.args = args;
        if (has_cwd) command.cwd = *cwd;
        return command;
    }
    command.program = "wsl.exe";
    if (backend.distro && !backend.distro->empty()) {
        command.args.push_back("-d");
        command.args.push_back(*backend.distro);
    }
    if (has_cwd) {
        command.args.push_back("--cd");
        command.args.push_back(*cwd);
    }
    command.args.push_back("--exec");
    command.args.push_back("git");
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

namespace {

Expected<GitRunOutput> run_impl(const GitBackend& backend, const std::optional<std::string>& cwd,
                                const std::vector<std::string>& args, int timeout_secs,
                                const std::optional<std::string>& input, std::stop_token stop,
                                const GitStdoutConsumer* consumer) {
    GitCommand command = git_build_command(backend, cwd, args);
    for (const std::string& arg : command.args)
        if (has_nul(arg)) return git_failure({GitErrorKind::NulInArgument, {}, {}});
    if (cwd && has_nul(*cwd)) return git_failure({GitErrorKind::NulInArgument, {}, {}});
    if (command.cwd) {
        struct stat st {};
        if (::stat(command.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return git_failure({GitErrorKind::NotADirectory, *command.cwd, {}});
    }
    std::optional<std::string> program = find_on_path(command.program);
    if (!program) return git_failure({GitErrorKind::SpawnFailed, os_error_text(ENOENT), {}});

    VASHEL_ASSIGN_OR_RETURN(Pipe out_pipe, make_pipe());
    VASHEL_ASSIGN_OR_RETURN(Pipe err_pipe, make_pipe());
    std::optional<Pipe> in_pipe;
    if (input) {
        VASHEL_ASSIGN_OR_RETURN(in_pipe, make_pipe());
    }

    SpawnSetup setup;
    ::posix_spawnattr_setflags(setup.attr(),
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::posix_spawnattr_setsigmask(setup.attr(), &empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    if (in_pipe) {
        ::posix_spawn_file_actions_adddup2(setup.actions(), in_pipe->read.get(), 0);
    } else {
        ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(setup.actions(), out_pipe.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(setup.actions(), err_pipe.write.get(), 2);
    ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    if (command.cwd) ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.cwd->c_str());

    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings;
    argv_strings.push_back(command.program);
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), argv.data(),
                           envp.data());
    if (rc != 0) return git_failure({GitErrorKind::SpawnFailed, os_error_text(rc), {}});
    out_pipe.write.reset();
    err_pipe.write.reset();
    if (in_pipe) in_pipe->read.reset();

    auto shared = std::make_shared<RunShared>();
    shared->stop = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->stop.valid()) {
        int err = errno;
        kill_group_and_reap(pid);
        return git_failure({GitErrorKind::Io, os_error_text(err), {}});
    }
    // A consumer that has read enough ends the run like a stop request.
    std::stop_source enough;
    std::stop_callback<std::function<void()>> forward(stop, [&enough] { enough.request_stop(); });
    std::thread out_reader, err_reader;
    try {
        if (in_pipe) {
            auto fd = std::make_shared<ScopedFd>(std::move(in_pipe->write));
            Status started = start_thread("git-stdin", [fd, data = *input, shared]() mutable {
                write_input(std::move(*fd), std::move(data), shared);
            });
            if (!started.has_value())
                throw std::runtime_error("failed to start thread: " + started.error());
        }
        auto out_fd = std::make_shared<ScopedFd>(std::move(out_pipe.read));
        out_reader = start_or_throw("git-stdout", [out_fd, shared, consumer, &enough] {
            read_pipe_capped(std::move(*out_fd), shared, 0, consumer, &enough);
        });
        auto err_fd = std::make_shared<ScopedFd>(std::move(err_pipe.read));
        err_reader = start_or_throw("git-stderr", [err_fd, shared] {
            read_pipe_capped(std::move(*err_fd), shared, 1, nullptr, nullptr);
        });
    } catch (...) {
        kill_group_and_reap(pid);
        shared->signal_stop();
        if (out_reader.joinable()) out_reader.join();
        throw;
    }

    StopWake wake(enough.get_token());
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
    WaitResult waited = wait_child(pid, deadline, wake);
    if (waited.end == WaitEnd::Failed) {
        kill_group_and_reap(pid);
        shared->signal_stop();
        out_reader.join();
        err_reader.join();
        return git_failure({GitErrorKind::Io, os_error_text(waited.error), {}});
    }

    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->cv.wait_until(lock, Clock::now() + kReaderGrace,
                              [&] { return shared->streams[0].done && shared->streams[1].done; });
    }
    shared->signal_stop();
    out_reader.join();
    err_reader.join();

    GitRunOutput output;
    output.stdout_bytes = std::move(shared->streams[0].bytes);
    output.stderr_bytes = std::move(shared->streams[1].bytes);
    output.truncated = shared->streams[0].truncated;
    output.exit_code = waited.exit_code;
    output.timed_out = waited.end == WaitEnd::TimedOut;
    return output;
}

}  // namespace

Expected<GitRunOutput> git_run(const GitBackend& backend, const std::optional<std::string>& cwd,
                               const std::vector<std::string>& args, int timeout_secs,
                               const std::optional<std::string>& input, std::stop_token stop) {
    return run_impl(backend, cwd, args, timeout_secs, input, std::move(stop), nullptr);
}

Expected<GitRunOutput> git_run_streaming(const GitBackend& backend,
                                         const std::optional<std::string>& cwd,
                                         const std::vector<std::string>& args, int timeout_secs,
                                         const GitStdoutConsumer& consumer) {
    return run_impl(backend, cwd, args, timeout_secs, std::nullopt, {}, &consumer);
}

namespace {

std::vector<std::string> split_output_lines(const std::string& bytes) {
    std::string text = utf8_lossy(bytes);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

Expected<std::vector<std::string>> git_output_lines(const GitBackend& backend,
                                                    const std::optional<std::string>& cwd,
                                                    const std::vector<std::string>& args) {
    VASHEL_ASSIGN_OR_RETURN(GitRunOutput output,
                            git_run(backend, cwd, args, kGitDefaultTimeoutSecs));
    if (output.timed_out) return git_failure(git_timeout("git command"));
    if (!output.success()) return std::vector<std::string>{};
    return split_output_lines(output.stdout_bytes);
}

Expected<std::optional<std::string>> git_output_first_line(const GitBackend& backend,
                                                           const std::optional<std::string>& cwd,
                                                           const std::vector<std::string>& args) {
    VASHEL_ASSIGN_OR_RETURN(GitRunOutput output,
                            git_run(backend, cwd, args, kGitDefaultTimeoutSecs));
    if (output.timed_out) return git_failure(git_timeout("git command"));
    if (!output.success()) return std::optional<std::string>();
    std::string text = utf8_lossy(output.stdout_bytes);
    std::string_view first = std::string_view(text).substr(0, text.find('\n'));
    std::string_view trimmed = trim_white_space(first);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

}  // namespace vashel
