#include "terminal/local_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "core/error_text.h"
#include "core/events.h"
#include "core/fd_io.h"
#include "core/file_read.h"
#include "core/private_dir.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "terminal/terminal_events.h"

namespace vashel {

namespace {

constexpr size_t kReadChunk = 4096;
constexpr auto kPausedPoll = std::chrono::milliseconds(5);
constexpr int kReaderPollMs = 250;
constexpr int kWriterPollMs = 100;
constexpr size_t kMaxWriteChunk = 64 * 1024;
constexpr auto kExitEventDelay = std::chrono::milliseconds(50);
constexpr auto kKillCheckInterval = std::chrono::milliseconds(50);
constexpr int kKillChecks = 5;
constexpr size_t kMaxFileNameLength = 255;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = ::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string shell_display_name(const std::string& path) {
    if (ends_with(path, "zsh")) return "Zsh";
    if (ends_with(path, "bash")) return "Bash";
    if (ends_with(path, "fish")) return "Fish";
    return path;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    constexpr std::size_t kMaxBytes = 1 << 20;
    auto text = read_regular_file(path, kMaxBytes);
    if (!text.has_value() || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(text).value();
}

std::filesystem::path temporary_directory() {
    const char* tmp = ::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return tmp;
    return "/tmp";
}

// Opens (creating when missing) our private directory for start-up files: a real directory, not
// a link, owned by us, with no access for anyone else.
// The temporary directory itself must exist already.
Expected<ScopedFd> open_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir.parent_path(), ec))
        return unexpected("no such directory");
    VASHEL_TRY(make_private_dir(dir));
    ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return unexpected(last_os_error_text());
    return fd;
}

void wait_readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
}

void send_exit_once(const std::string& exit_event, const SharedFlag& exit_sent) {
    if (!exit_sent->exchange(true)) emit_event(exit_event);
}

// The start-up file as written, so that it can be removed once its shell has ended unless a
// later terminal of the same id has written its own in its place.
struct StartupFile {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<StartupFile> identify_startup_file(const std::optional<std::string>& path) {
    struct stat st = {};
    if (!path.has_value() || ::lstat(path->c_str(), &st) != 0) return std::nullopt;
    return StartupFile{*path, st.st_dev, st.st_ino};
}

void remove_startup_file(const std::optional<StartupFile>& file) {
    struct stat st = {};
    if (!file.has_value() || ::lstat(file->path.c_str(), &st) != 0) return;
    if (st.st_dev == file->dev && st.st_ino == file->ino) (void)::unlink(file->path.c_str());
}

void run_local_child_waiter(std::shared_ptr<ChildProcess> child, const std::string& exit_event,
                            SharedFlag exit_sent, const std::optional<StartupFile>& startup) {
    child->wait_and_reap();
    remove_startup_file(startup);
    std::this_thread::sleep_for(kExitEventDelay);
    send_exit_once(exit_event, exit_sent);
}

}  // namespace

Json to_json(const ShellProfile& profile) {
    Json out = Json::object();
    out["id"] = profile.id;
    out["name"] = profile.name;
    out["is_default"] = profile.is_default;
    return out;
}

std::string default_local_shell() {
    return env_text("SHELL").value_or("/bin/bash");
}

std::vector<ShellProfile> local_shells(const std::filesystem::path& shells_file,
                                       const std::string& default_shell) {
    std::vector<ShellProfile> shells;
    std::string content = read_utf8_file(shells_file).value_or("");
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::string path(trim_white_space(line));
        if (path.empty() || path[0] != '/') continue;
        bool seen = false;
        for (const auto& shell : shells)
            seen = seen || shell.id == path;
        if (seen) continue;
        shells.push_back(
            {path, fmt::format("{} ({})", shell_display_name(path), path), path == default_shell});
    }
    bool has_default = false;
    for (const auto& shell : shells)
        has_default = has_default || shell.id == default_shell;
    if (!has_default) {
        shells.push_back({default_shell, fmt::format("Default ({})", default_shell), true});
    }
    std::stable_sort(
        shells.begin(), shells.end(),
        [](const ShellProfile& a, const ShellProfile& b) { return a.is_default && !b.is_default; });
    return shells;
}

std::optional<std::string> configured_local_shell() {
    return config_or_default(load_config()).terminal_settings.local_shell;
}

PtyCommand local_shell_command(const std::string& shell,
                               const std::optional<std::string>& startup_file) {
    PtyCommand command;
    command.program = shell;
    if (ends_with(shell, "bash") && startup_file.has_value()) {
        command.args = {"--rcfile", *startup_file, "-i"};
    } else if (ends_with(shell, "bash") || ends_with(shell, "zsh") || ends_with(shell, "fish")) {
        command.args = {"-l", "-i"};
    } else {
        command.args = {"-i"};
    }
    return command;
}

std::vector<std::pair<std::string, std::string>> local_shell_environment() {
    std::vector<std::pair<std::string, std::string>> env = {
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"TERM_PROGRAM", "Vashel"},
    };
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
        if (!env_text(name).has_value()) env.emplace_back(name, "en_US.UTF-8");
    }
    return env;
}

const std::string& bash_integration_script() {
    static const std::string script =
        R"BASH(# Vashel shell integration for bash: reports the working directory (OSC 7) and the
# running command as window title (OSC 0).
if [ "${VASHEL_SHELL_INTEGRATION:-}" = "1" ]; then
    return 0 2>/dev/null
fi
export VASHEL_SHELL_INTEGRATION=1

_VASHEL_IN_HOOK=0
_VASHEL_LAST_CMD=""

__vashel_precmd() {
    local __vashel_status=$?
    _VASHEL_IN_HOOK=1
    _VASHEL_LAST_CMD=""
    local __vashel_host
    __vashel_host=$(hostname -s 2>/dev/null || hostname 2>/dev/null || echo localhost)
    printf '\033]7;file://%s%s\033\\' "$__vashel_host" "$PWD"
    printf '\033]0;%s\033\\' "${PWD##*/}"
    _VASHEL_IN_HOOK=0
    return $__vashel_status
}

__vashel_debug() {
    if [ "$_VASHEL_IN_HOOK" = "1" ]; then return 0; fi
    if [ "$BASH_COMMAND" = "__vashel_precmd" ]; then return 0; fi
    if [ "$BASH_COMMAND" = "$PROMPT_COMMAND" ]; then return 0; fi
    case "$BASH_COMMAND" in *telnet*) return 0 ;; esac
    if [ "$BASH_COMMAND" = "$_VASHEL_LAST_CMD" ]; then return 0; fi
    _VASHEL_LAST_CMD=$BASH_COMMAND
    local __vashel_first=${BASH_COMMAND%% *}
    if [ -n "$__vashel_first" ]; then
        printf '\033]0;%s\033\\' "$__vashel_first"
    fi
    return 0
}

# Started with --rcfile instead of -l (bash 3.2 on macOS ignores --rcfile for login shells),
# so load what a login shell would. /etc/profile already runs the system bashrc where there is
# one; running it again would reset the user's PS1.
if [ -f /etc/profile ]; then
    . /etc/profile
fi
if [ -e ~/.bash_profile ]; then
    . ~/.bash_profile
elif [ -e ~/.bash_login ]; then
    . ~/.bash_login
elif [ -e ~/.profile ]; then
    . ~/.profile
fi
if [ -e ~/.bashrc ]; then
    . ~/.bashrc
fi

if [ -n "${PROMPT_COMMAND:-}" ]; then
    PROMPT_COMMAND="__vashel_precmd;${PROMPT_COMMAND}"
else
    PROMPT_COMMAND="__vashel_precmd"
fi

if [ -z "$(trap -p DEBUG)" ]; then
    trap '__vashel_debug' DEBUG
fi
)BASH";
    return script;
}

std::optional<std::string> bash_startup_file_name(const std::string& session_id) {
    std::string token;
    for (unsigned char c : session_id) {
        bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (plain) {
            token.push_back(static_cast<char>(c));
        } else {
            token += fmt::format("_{:02X}", c);
        }
    }
    std::string name = fmt::format("vashel-bashrc-{}.sh", token);
    if (name.size() > kMaxFileNameLength) return std::nullopt;
    return name;
}

std::optional<std::string> write_bash_startup_file(const std::string& session_id) {
    auto name = bash_startup_file_name(session_id);
    if (!name.has_value()) return std::nullopt;
    std::filesystem::path dir = temporary_directory() / fmt::format("vashel-{}", ::geteuid());
    std::string path = (dir / *name).string();
    if (!is_valid_utf8(path)) return std::nullopt;
    auto dir_fd = open_private_directory(dir);
    if (!dir_fd.has_value()) return std::nullopt;
    if (::unlinkat(dir_fd->get(), name->c_str(), 0) != 0 && errno != ENOENT) return std::nullopt;
    ScopedFd file(::openat(dir_fd->get(), name->c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return std::nullopt;
    if (!write_all_fd(file.get(), bash_integration_script()).has_value()) return std::nullopt;
    if (::close(file.release()) != 0) return std::nullopt;
    return path;
}

struct PtyInputWriter::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string queue;
    bool closed = false;
    std::optional<std::string> error;  // sticky: the terminal is gone
    ScopedFd fd;
};

namespace {

// Drains the queue; ends when the writer is released. The descriptor is non-blocking and the
// thread waits for room with poll, looking at `closed` in between: a write blocked on a terminal
// that never takes its input again would not wake even when the shell is gone, and would keep
// this thread and the terminal alive for ever.
void run_input_writer(const std::shared_ptr<PtyInputWriter::State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->cv.wait(lock, [&] { return state->closed || !state->queue.empty(); });
        if (state->closed) return;
        std::string chunk = state->queue.substr(0, kMaxWriteChunk);
        lock.unlock();
        ssize_t n = ::write(state->fd.get(), chunk.data(), chunk.size());
        int err = errno;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            struct pollfd p = {state->fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, kWriterPollMs) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
                err = EIO;
            }
        }
        lock.lock();
        if (state->closed) return;
        if (n > 0) {
            state->queue.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
        state->error = os_error_text(n < 0 ? err : EIO);
        state->queue.clear();
    }
}

}  // namespace

Expected<std::unique_ptr<PtyInputWriter>> PtyInputWriter::create(int master_fd) {
    VASHEL_ASSIGN_OR_RETURN(ScopedFd fd, clone_pty_fd(master_fd));
    // The flag is shared by every descriptor on the master; the output reader copes with EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected(last_os_error_text());
    }
    auto state = std::make_shared<State>();
    state->fd = std::move(fd);
    VASHEL_TRY(start_thread("shell-writer", [state] { run_input_writer(state); }));
    return std::unique_ptr<PtyInputWriter>(new PtyInputWriter(std::move(state)));
}

PtyInputWriter::~PtyInputWriter() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->closed = true;
        m_state->queue.clear();
    }
    m_state->cv.notify_all();
}

Status PtyInputWriter::write(std::string_view data) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->error.has_value()) return unexpected(*m_state->error);
        if (m_state->queue.size() + data.size() > kMaxQueuedBytes) {
            return unexpected(os_error_text(EAGAIN));
        }
        m_state->queue.append(data);
    }
    m_state->cv.notify_all();
    return ok_status();
}

LocalShellTerminal::LocalShellTerminal(ScopedFd master, std::unique_ptr<PtyInputWriter> writer,
                                       std::shared_ptr<ChildProcess> child, SharedFlag paused)
    : m_master(std::move(master)),
      m_writer(std::move(writer)),
      m_child(std::move(child)),
      m_paused(std::move(paused)),
      m_pid(static_cast<uint32_t>(m_child->pid())) {}

Status LocalShellTerminal::write(std::string_view data) {
    auto written = m_writer->write(data);
    if (!written.has_value()) {
        return unexpected(fmt::format("failed to write terminal input: {}", written.error()));
    }
    return ok_status();
}

Status LocalShellTerminal::resize(uint16_t cols, uint16_t rows) {
    auto resized = resize_pty(m_master.get(), PtySize{rows, cols});
    if (!resized.has_value()) {
        return unexpected(fmt::format("failed to resize terminal: {}", resized.error()));
    }
    return ok_status();
}

void LocalShellTerminal::set_paused(bool paused) {
    m_paused->store(paused);
}

void LocalShellTerminal::close() {
    m_paused->store(false);
    kill_local_shell(*m_child);
}

Expected<std::string> LocalShellTerminal::cwd() {
    // The shell's own handle reads the link only while its pid cannot belong to anyone else.
    std::optional<std::string> target = m_child->working_directory();
    if (!target.has_value()) return unexpected("could not resolve CWD");
    return utf8_lossy(*target);
}

void kill_local_shell(ChildProcess& child) {
    child.signal(SIGHUP);
    for (int check = 0; check < kKillChecks; ++check) {
        if (child.has_exited()) return;
        if (check + 1 < kKillChecks) std::this_thread::sleep_for(kKillCheckInterval);
    }
    child.signal(SIGKILL);
}

void run_local_pty_reader(ScopedFd reader, SharedFlag paused, const std::string& output_event,
                          const std::string& exit_event, SharedFlag exit_sent) {
    std::vector<uint8_t> pending;
    char buffer[kReadChunk];
    for (;;) {
        while (paused->load())
            std::this_thread::sleep_for(kPausedPoll);
        ssize_t n = ::read(reader.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            wait_readable(reader.get(), kReaderPollMs);
            continue;
        }
        if (n <= 0) break;
        std::string text =
            decode_utf8_chunk(pending, std::string_view(buffer, static_cast<size_t>(n)));
        if (!text.empty()) emit_event(output_event, Json(std::move(text)));
    }
    if (!pending.empty()) {
        std::string text = utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(pending.data()), pending.size()));
        if (!text.empty()) emit_event(output_event, Json(std::move(text)));
    }
    send_exit_once(exit_event, exit_sent);
}

Status start_local_shell(const std::string& session_id, PtySize size,
                         const std::optional<std::string>& cwd) {
    SharedFlag paused = make_shared_flag();
    auto pair = open_pty(size);
    if (!pair.has_value()) return unexpected(fmt::format("failed to open PTY: {}", pair.error()));

    std::string shell = configured_local_shell().value_or(default_local_shell());
    std::optional<std::string> startup_file;
    if (ends_with(shell, "bash")) startup_file = write_bash_startup_file(session_id);
    const std::optional<StartupFile> startup = identify_startup_file(startup_file);

    PtyCommand command = local_shell_command(shell, startup_file);
    command.env = local_shell_environment();
    std::error_code ec;
    if (cwd.has_value() && std::filesystem::is_directory(*cwd, ec)) command.cwd = *cwd;

    auto child = spawn_on_pty(command, pair->slave.get());
    if (!child.has_value()) {
        return unexpected(fmt::format("failed to spawn shell: {}", child.error()));
    }
    std::shared_ptr<ChildProcess> process = std::move(child).value();
    auto abandon = [&](std::string text) -> Status {
        pair->slave.reset();
        pair->master.reset();
        kill_local_shell(*process);
        process->wait_and_reap();
        return unexpected(std::move(text));
    };

    auto writer = PtyInputWriter::create(pair->master.get());
    if (!writer.has_value()) {
        return abandon(fmt::format("failed to create PTY writer: {}", writer.error()));
    }
    auto reader = clone_pty_fd(pair->master.get());
    if (!reader.has_value()) {
        return abandon(fmt::format("failed to create PTY reader: {}", reader.error()));
    }

    std::string output_event = terminal_output_event(session_id);
    std::string exit_event = terminal_exit_event(session_id);
    SharedFlag exit_sent = make_shared_flag();
    auto waiter = start_thread("shell-waiter", [process, exit_event, exit_sent, startup] {
        run_local_child_waiter(process, exit_event, exit_sent, startup);
    });
    if (!waiter.has_value()) {
        return abandon(fmt::format("failed to start terminal threads: {}", waiter.error()));
    }
    auto reader_fd = std::make_shared<ScopedFd>(std::move(reader).value());
    auto reading = start_thread("shell-reader", [reader_fd, paused, output_event, exit_event,
                                                 exit_sent] {
        run_local_pty_reader(std::move(*reader_fd), paused, output_event, exit_event, exit_sent);
    });
    if (!reading.has_value()) {
        // The waiter already runs and reports the end once the shell is gone.
        pair->slave.reset();
        pair->master.reset();
        kill_local_shell(*process);
        return unexpected(fmt::format("failed to start terminal threads: {}", reading.error()));
    }
    pair->slave.reset();

    TerminalSessionPtr session = std::make_unique<LocalShellTerminal>(
        std::move(pair->master), std::move(writer).value(), process, paused);
    TerminalSessionPtr replaced;
    {
        auto guard = terminal_sessions().lock();
        if (!guard.has_value()) {
            session.reset();
            kill_local_shell(*process);
            return unexpected(guard.error());
        }
        replaced = terminal_sessions_insert(**guard, session_id, std::move(session));
    }
    return ok_status();
}

}  // namespace vashel
