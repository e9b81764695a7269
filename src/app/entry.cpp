/*
 * Starts the process and picks one of two ways to run it. vashel_main first puts descriptors,
 * SIGPIPE and the descriptor limit in order, then scans the arguments. In headless mode the vault
 * session is prepared before LineReader feeds standard input to the MCP code line by line, and the
 * process ends there without returning; otherwise the desktop hooks are handed to the window mode.
 */
#include "app/entry.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "app/command_executors.h"
#include "app/commands/desktop.h"
#include "config/config.h"
#include "core/json.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "framework/window.h"
#include "mcp/mcp.h"
#include "ssh/internal/active_sessions.h"
#include "vault/vault.h"
#include "vault/wipe.h"

namespace vashel {

void reopen_closed_standard_descriptors() {
    // Ascending order matters: open returns the lowest free number, so with 0 and 1 closed the
    // first pass fills 0 and the second fills 1.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// A write to a closed pipe then fails with EPIPE instead of killing the process, which lets
// run_headless_loop see the failure and stop.
void ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void raise_descriptor_limit() {
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool wants_headless_mode(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--mcp") return true;
    }
    return false;
}

void prepare_headless_vault_session() {
    auto config = load_config();
    if (!config.has_value()) return;
    auto unlocked = auto_unlock_vault(*config, RememberedPassword::Skip);
    // Only the unlock's effect on the session is wanted here, so the returned entries are wiped at
    // once.
    if (unlocked.has_value()) wipe_entries(unlocked->entries);
}

namespace {

// Reads through one 8192-byte buffer; hands out one line at a time (line feed included).
class LineReader {
  public:
    explicit LineReader(int fd) : m_fd(fd) {}

    // False at end of input with nothing read, or on a read error.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            if (m_pos < m_len) {
                const char* start = m_buffer + m_pos;
                const void* nl = std::memchr(start, '\n', m_len - m_pos);
                if (nl != nullptr) {
                    size_t n = static_cast<const char*>(nl) - start + 1;
                    line.append(start, n);
                    m_pos += n;
                    return true;
                }
                // No line feed in the rest of the buffer: keep this part and read on, so a line
                // may be longer than 8192 bytes.
                line.append(start, m_len - m_pos);
                m_pos = m_len;
            }
            ssize_t got = ::read(m_fd, m_buffer, sizeof m_buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // A last line without a line feed is still handed out once; the next call reads 0
            // bytes with an empty line and returns false.
            if (got == 0) return !line.empty();
            m_pos = 0;
            m_len = static_cast<size_t>(got);
        }
    }

  private:
    int m_fd;
    char m_buffer[8192];
    size_t m_pos = 0;
    size_t m_len = 0;
};

}  // namespace

int run_headless_loop(int in_fd, std::FILE* out) {
    LineReader reader(in_fd);
    std::string line;
    while (reader.next(line)) {
        if (!is_valid_utf8(line)) break;
        std::optional<McpReply> reply = mcp_reply_line(line);
        // Blank lines and notifications get no reply.
        if (!reply) continue;
        const std::string_view text = reply->text();
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) break;
        // Flushed per reply, since a client may wait for this answer before it sends more.
        if (std::fflush(out) != 0) break;
    }
    return 0;
}

int vashel_main(int argc, char** argv) {
    reopen_closed_standard_descriptors();
    ignore_sigpipe();
    raise_descriptor_limit();
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (wants_headless_mode(args)) {
        prepare_headless_vault_session();
        run_headless_loop(STDIN_FILENO, stdout);
        // _exit runs no destructors or exit handlers and leaves stdio buffers unwritten, hence the
        // flush first.
        std::fflush(stdout);
        ::_exit(0);
    }
    // SSH sessions of an earlier run are not open any more: neither listed nor used.
    hold_active_sessions_for_window();
    WindowHooks hooks = desktop_window_hooks();
    hooks.before_exit = [] {
        // A save the page made just before closing still reaches the disk.
        shut_down_executors(std::chrono::seconds(3));
        release_active_sessions_for_window();
    };
    return run_window_mode(argc, argv, std::move(hooks));
}

}  // namespace vashel
