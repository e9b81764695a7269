/*
 * Gives tests their surroundings: directories, files, environment values, file locks and child
 * processes. The RAII types change something outside the object in the constructor and put it back
 * or release it in the destructor, so nested environment guards on one name must end in reverse
 * order. Temporary directories are made below binary_dir(), while run_process feeds a child and
 * drains both its outputs in a single poll loop until they close or the deadline passes. Setup
 * failures there and in TempDir throw, whereas a lock that cannot be taken is reported through
 * held().
 */
#include "testing/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vashel::test {

// The variable is read on every call, so a change takes effect at once; without it the current
// directory is used.
std::filesystem::path binary_dir() {
    const char* dir = std::getenv("VASHEL_BINARY_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::filesystem::path source_dir() {
    const char* dir = std::getenv("VASHEL_SOURCE_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

TempDir::TempDir() {
    std::filesystem::path base = binary_dir() / "test-tmp";
    std::filesystem::create_directories(base);
    std::string pattern = (base / "t-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so `pattern` must be writable and holds
    // the real name only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable first so that read-only fixtures can be removed too.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows links, so a link is skipped to keep its target, perhaps
        // outside this tree, untouched. A directory gets its rights before increment() descends
        // into it, which lets the walk enter one that was unreadable.
        if (!it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // Runs even when the walk stopped early on an error; the error_code overload reports failure
    // without throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // The text is copied before the variable changes, because the pointer from getenv may not
    // survive setenv. An empty m_old means the variable was unset, which differs from one set to
    // an empty string.
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout,
                          const std::vector<std::string>& extra_env) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec drops the child's copies of all six ends at execve, while the descriptors made
    // by dup2 stay open. Otherwise the child would hold the write end of its own stdin and never
    // see end of file there.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // An extra NAME=VALUE replaces the inherited NAME (getenv finds the first match).
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extra_env)
            replaced = replaced || name_of(extra) == name_of(entry);
        if (!replaced) env_strings.push_back(std::move(entry));
    }
    for (const auto& extra : extra_env)
        env_strings.push_back(extra);
    // execve wants null-terminated arrays of mutable pointers. These point into env_strings and
    // args_copy, so neither vector may change after this.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_copy = argv;
    std::vector<char*> args;
    for (auto& a : args_copy)
        args.push_back(a.data());
    args.push_back(nullptr);

    // All strings and arrays are ready before the fork, leaving the child only system calls to
    // make. execve does not search PATH, so argv[0] must be a usable path; if it fails, the child
    // exits with 127.
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    ProcessResult result;
    size_t written = 0;
    bool in_open = true;
    // Empty input closes stdin at once, so a child that reads it gets end of file.
    if (input.empty()) {
        ::close(in_pipe[1]);
        in_open = false;
    }
    bool out_open = true, err_open = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output and input are served together: a child blocked on a full stdout pipe would stop
    // reading stdin, and writing all the input first could then deadlock. Only the two outputs
    // keep the loop going; unsent input does not.
    while (out_open || err_open) {
        // Cut to whole milliseconds, so less than 1 ms left already counts as timed out. Output
        // collected before that stays in the result.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        // Closed streams are left out of fds, so positions shift: with stdout closed, stderr is at
        // 0 and stdin at 1. An index of -1 means not polled this round.
        int out_idx = -1, err_idx = -1, in_idx = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_idx = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_idx = n++;
        }
        if (in_open) {
            fds[n] = {in_pipe[1], POLLOUT, 0};
            in_idx = n++;
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        // After EINTR the revents fields are still the zeros set above, so the round does nothing
        // and the remaining time is computed again.
        if (ready < 0 && errno != EINTR) break;
        char buffer[65536];
        // Any event leads to a read, not just POLLIN: a closed writer may report only POLLHUP, and
        // the read returning 0 is what ends the stream.
        if (out_idx >= 0 && fds[out_idx].revents != 0) {
            ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
            if (got <= 0) {
                out_open = false;
            } else {
                result.out.append(buffer, static_cast<size_t>(got));
            }
        }
        if (err_idx >= 0 && fds[err_idx].revents != 0) {
            ssize_t got = ::read(err_pipe[0], buffer, sizeof buffer);
            if (got <= 0) {
                err_open = false;
            } else {
                result.err.append(buffer, static_cast<size_t>(got));
            }
        }
        if (in_idx >= 0 && fds[in_idx].revents != 0) {
            ssize_t put = ::write(in_pipe[1], input.data() + written, input.size() - written);
            // EAGAIN leaves `written` alone and the same bytes are tried again. Another error,
            // such as EPIPE from a child that closed its stdin, drops the remaining input but
            // keeps collecting output.
            if (put < 0 && errno != EAGAIN) {
                in_open = false;
            } else if (put > 0) {
                written += static_cast<size_t>(put);
            }
            if (written == input.size() || !in_open) {
                ::close(in_pipe[1]);
                in_open = false;
            }
        }
    }
    if (in_open) ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    // Each draw fills eight bytes and the last may be cut: for size 10, the second round starts at
    // 8 and copies min(8, 2) = 2 bytes.
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = gen();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
    }
    return out;
}

SharedFileLock::SharedFileLock(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes this return at once when another holder has an exclusive lock; m_fd then goes
    // back to -1 so that held() is false. Other shared holders do not conflict.
    if (m_fd >= 0 && ::flock(m_fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

SharedFileLock::~SharedFileLock() {
    // Closing the descriptor releases the flock.
    if (m_fd >= 0) ::close(m_fd);
}

void PrivateConfigDirs::write_config(const std::string& yaml) const {
    // Opening a file for writing does not create its parent directories.
    std::filesystem::create_directories(config_dir());
    write_file(config_dir() / "config.yaml", yaml);
}

}  // namespace vashel::test
