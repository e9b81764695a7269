/*
 * Keeps the open FTP sessions by id and runs connect, list, recursive delete, connection test and
 * disconnect on them. A connect builds and logs in a client on its own and only then puts it in
 * the registry; later operations look it up there and work under the session's connection lock.
 * Each session also holds a cancel flag that its client is given at connect, which lets a
 * disconnect interrupt work in progress. The connection test uses a client of its own and never
 * touches the registry.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/runtime.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "ftp/ftp.h"
#include "ftp/internal/ftp_sessions.h"
#include "ftp/internal/list_parser.h"
#include "ftp/remote_path.h"
#include "ssh/ssh_helpers.h"
#include "transfer/sftp_walks.h"

namespace vashel {

namespace {

using ftp::FtpClient;
using ftp::FtpClientOptions;

// Applied separately to the connect, the control I/O and the data connect, so it is not a limit
// for the test as a whole.
constexpr std::chrono::seconds kTestTimeout{10};
// The QUIT of a disconnect waits only briefly: its answer changes nothing.
constexpr std::chrono::seconds kQuitTimeout{5};

// freeaddrinfo releases the whole list, so only its head may be owned.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

int64_t now_unix_seconds() {
    return static_cast<int64_t>(now_unix_ms() / 1000);
}

std::string address_text(const FtpLogin& login) {
    return fmt::format("{}:{}", login.host, login.port);
}

// Turns one parsed record into a row for the caller, or nullopt for a name that must not be shown.
// Facts the server did not give stay unset instead of being filled with zeros.
std::optional<TransferDirEntry> entry_of(const std::string& listed,
                                         const ftp::FtpFileRecord& record) {
    if (!is_listable_name(record.name)) return std::nullopt;
    TransferDirEntry entry;
    entry.name = utf8_lossy(record.name);
    entry.path = join_remote_path(listed, entry.name);
    entry.is_dir = record.kind == ftp::FtpFileKind::Directory;
    entry.is_symlink = record.kind == ftp::FtpFileKind::Symlink;
    // A size reported for a directory is dropped.
    if (!entry.is_dir) entry.size = record.size;
    // The target is unsigned, so times before 1970 are left out. 1700000000 s with 250 ms becomes
    // 1700000000250.
    if (record.modified_unix_s && *record.modified_unix_s >= 0) {
        entry.modified_ms =
            static_cast<uint64_t>(*record.modified_unix_s) * 1000 + record.modified_millis;
    }
    if (record.unix_mode) entry.permissions = permissions_rwx(*record.unix_mode);
    return entry;
}

struct SessionOptions {
    std::mutex mutex;
    FtpClientOptions options;
};

// Created on first use and never destroyed, so threads still running at exit can use it.
SessionOptions& session_options() {
    static auto* options = new SessionOptions();
    return *options;
}

}  // namespace

// Like the options, the registry is never destroyed, which matters for background work that
// outlives main.
LockedRegistry<FtpSessionMap>& ftp_sessions() {
    static auto* registry = new LockedRegistry<FtpSessionMap>("lock error");
    return *registry;
}

// Returns a shared handle and releases the registry lock, so a long transfer does not block other
// sessions. The session stays alive for its holder even if a disconnect erases it meanwhile.
Expected<FtpSession> ftp_sessions_get(const std::string& ftp_id) {
    VASHEL_ASSIGN_OR_RETURN(auto map, ftp_sessions().lock());
    const auto found = map->find(ftp_id);
    if (found == map->end()) return unexpected("FTP session not found — try reconnecting");
    return found->second;
}

// FTP commands end at CR LF, so a value with a line break in it would be sent as more than one
// command.
Status check_ftp_argument(std::string_view key, std::string_view value) {
    // The length is given explicitly because a view made from the literal alone would stop at the
    // NUL and not search for it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return {};
    return unexpected(fmt::format("invalid FTP argument {}: CR, LF and NUL are not allowed", key));
}

// Listed names get joined to their folder's path. A slash, "." or ".." would make that path point
// somewhere other than a direct child, which the recursive delete depends on.
bool is_listable_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string_view::npos;
}

Status ftp_quit(FtpClient& client) {
    return client.quit();
}

// Deletes depth first and stops at the first folder that fails; what was removed by then stays
// removed. For /a holding /a/b the order is: enter and list /a, enter and list /a/b, go up, remove
// /a/b, go up, remove /a.
Status ftp_delete_recursive(FtpClient& client, const std::string& dir, int depth) {
    // Checked before any command is sent for this folder, so a tree that never ends stops the
    // recursion with an error.
    VASHEL_TRY(check_tree_depth(depth, dir));
    auto entered = client.cwd(dir);
    if (!entered.has_value())
        return unexpected(fmt::format("cwd {} failed: {}", dir, entered.error()));
    // The listing is of the working directory, so it has to follow the cwd. It is complete before
    // the loop starts, so the recursion can change directory without disturbing it.
    auto listing = list_working_dir(client, now_unix_seconds());
    if (!listing.has_value())
        return unexpected(fmt::format("list {} failed: {}", dir, listing.error()));
    for (const ftp::FtpFileRecord& record : listing.value().records) {
        if (!is_listable_name(record.name)) continue;
        const std::string child = join_remote_path(dir, record.name);
        if (record.kind == ftp::FtpFileKind::Directory) {
            // Where a link may be listed as a directory, DELE goes first: it removes a link (or
            // file) and fails on a directory, so the walk never deletes through a link.
            if (listing.value().links_may_look_like_dirs && client.dele(child).has_value()) {
                continue;
            }
            VASHEL_TRY(ftp_delete_recursive(client, child, depth + 1));
            continue;
        }
        // A file that cannot go makes the RMD below fail, which is reported.
        (void)client.dele(child);
    }
    // Each nested call ends with its own cdup, so the working directory is `dir` again at this
    // point. Leaving it first matters because servers may refuse to remove the directory a session
    // is in.
    auto up = client.cdup();
    if (!up.has_value()) {
        return unexpected(fmt::format("cdup after emptying {} failed: {}", dir, up.error()));
    }
    auto removed = client.rmd(dir);
    if (!removed.has_value()) {
        return unexpected(fmt::format("rmdir {} failed: {}", dir, removed.error()));
    }
    return {};
}

// Sessions already connected keep the options they were attached with; only later connects read
// the new ones.
void set_ftp_session_options(const FtpClientOptions& options) {
    std::lock_guard lock(session_options().mutex);
    session_options().options = options;
}

FtpClientOptions ftp_session_options() {
    std::lock_guard lock(session_options().mutex);
    return session_options().options;
}

Json to_json(const FtpTestResult& result) {
    Json j = Json::object();
    j["ok"] = result.ok;
    j["message"] = result.message;
    return j;
}

// All network work happens before the registry is touched, so a failed attempt leaves an existing
// session under the same id in place.
Status ftp_connect(const std::string& ftp_id, const FtpLogin& login) {
    VASHEL_ASSIGN_OR_RETURN(std::string password, resolve_password(login));
    const std::string address = address_text(login);
    auto socket = tcp_connect_any(address);
    if (!socket.has_value()) {
        return unexpected(fmt::format("failed to connect to {}: {}", address, socket.error()));
    }
    // Commands are small writes that each wait for an answer; without Nagle's algorithm they go
    // out at once.
    const int on = 1;
    (void)::setsockopt(socket.value().get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    auto session = std::make_shared<FtpSessionState>();
    FtpClientOptions options = ftp_session_options();
    // The client keeps a pointer to the flag, so the flag must live as long as the client. Both
    // end up in the same heap-allocated session.
    options.cancel = &session->cancel;
    auto client = FtpClient::attach(std::move(socket).value(), options);
    if (!client.has_value()) {
        return unexpected(fmt::format("FTP handshake failed: {}", client.error()));
    }
    auto greeted = client.value().read_greeting();
    if (!greeted.has_value()) {
        return unexpected(fmt::format("FTP handshake failed: {}", greeted.error()));
    }
    auto logged_in = client.value().login(login.username, password);
    // Binary mode for every transfer: an ASCII-mode server would rewrite line ends.
    if (logged_in.has_value()) logged_in = client.value().binary_mode();
    // A refused switch to binary mode is reported as a login failure too.
    if (!logged_in.has_value()) {
        return unexpected(fmt::format("FTP login failed: {}", logged_in.error()));
    }
    {
        VASHEL_ASSIGN_OR_RETURN(auto connection, session->connection.lock());
        *connection = std::move(client).value();
    }
    // Declared outside the block so that an old session is closed after the registry lock is
    // released, not under it.
    FtpSession replaced;
    {
        VASHEL_ASSIGN_OR_RETURN(auto map, ftp_sessions().lock());
        FtpSession& slot = (*map)[ftp_id];
        replaced = std::exchange(slot, std::move(session));
    }
    // `replaced` closes (without QUIT) here, or once the operation still holding it ends.
    return {};
}

// Without a path, or with a blank one, the server's current directory is listed.
Expected<TransferDirSnapshot> ftp_list_dir(const std::string& ftp_id,
                                           const std::optional<std::string>& path) {
    std::optional<std::string> wanted;
    if (path) {
        const std::string_view trimmed = trim_white_space(*path);
        if (!trimmed.empty()) wanted = std::string(trimmed);
    }
    // Rejected before the session is looked up, so a bad path never reaches the connection.
    if (wanted) VASHEL_TRY(check_ftp_argument("path", *wanted));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Expected<TransferDirSnapshot> {
        std::string dir;
        if (wanted) {
            dir = *wanted;
        } else {
            auto current = client.pwd();
            if (!current.has_value()) {
                return unexpected(fmt::format("pwd failed: {}", current.error()));
            }
            dir = std::move(current).value();
        }
        auto entered = client.cwd(dir);
        if (!entered.has_value()) {
            return unexpected(fmt::format("failed to open {}: {}", dir, entered.error()));
        }
        // Asking again after the cwd gives the server's own form of the path, for example for a
        // relative one. If that fails the requested path is used, since the listing itself can
        // still work.
        auto canonical = client.pwd();
        const std::string listed = utf8_lossy(canonical.has_value() ? canonical.value() : dir);
        auto listing = list_working_dir(client, now_unix_seconds());
        if (!listing.has_value()) {
            return unexpected(fmt::format("failed to list {}: {}", listed, listing.error()));
        }
        TransferDirSnapshot snapshot;
        for (const ftp::FtpFileRecord& record : listing.value().records) {
            if (auto entry = entry_of(listed, record))
                snapshot.entries.push_back(std::move(*entry));
        }
        sort_dir_entries(snapshot.entries);
        snapshot.path = listed;
        snapshot.parent_path = remote_parent_path(listed);
        return snapshot;
    });
}

// A password or host that cannot be resolved is an error; from the connect on, each failure is a
// normal result with ok false and a message to show.
Expected<FtpTestResult> ftp_test_connection(const FtpLogin& login) {
    VASHEL_ASSIGN_OR_RETURN(std::string password, resolve_password(login));
    const std::string address = address_text(login);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(login.port);
    if (::getaddrinfo(login.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        if (found != nullptr) ::freeaddrinfo(found);
        return unexpected(fmt::format("could not resolve {}", address));
    }
    // Takes ownership here so that each return below frees the list.
    const AddrInfoPtr addresses(found);
    auto refused = [](std::string message) { return FtpTestResult{false, std::move(message)}; };
    // Only the first resolved address is tried.
    auto socket =
        ftp::connect_within(addresses->ai_addr, addresses->ai_addrlen, kTestTimeout, nullptr);
    if (!socket.has_value()) {
        return refused(fmt::format("Failed to connect to {}: {}", address, socket.error()));
    }
    FtpClientOptions options;
    options.io_timeout = kTestTimeout;
    options.data_connect_timeout = kTestTimeout;
    auto client = FtpClient::attach(std::move(socket).value(), options);
    if (!client.has_value()) {
        return refused(fmt::format("FTP handshake failed: {}", client.error()));
    }
    auto greeted = client.value().read_greeting();
    if (!greeted.has_value()) {
        return refused(fmt::format("FTP handshake failed: {}", greeted.error()));
    }
    auto logged_in = client.value().login(login.username, password);
    if (!logged_in.has_value()) {
        return refused(fmt::format("Login failed: {}", logged_in.error()));
    }
    auto home = client.value().pwd();
    // The login has already succeeded, so a failed PWD only costs the real path and "/" is shown.
    const std::string home_dir = home.has_value() ? utf8_lossy(home.value()) : "/";
    (void)ftp_quit(client.value());
    return FtpTestResult{true, fmt::format("Connected — home directory: {}", home_dir)};
}

// An unknown id is silently ignored, so a second disconnect does nothing.
void ftp_disconnect(const std::string& ftp_id) {
    FtpSession session;
    {
        auto map = ftp_sessions().lock();
        if (!map.has_value()) return;
        auto found = map.value()->find(ftp_id);
        if (found == map.value()->end()) return;
        // The entry is taken out under the registry lock, so no new operation can find the session
        // once it is being cancelled.
        session = std::move(found->second);
        map.value()->erase(found);
    }
    // Whoever still works on the connection gives up within a poll slice; QUIT goes out once it
    // has, away from the caller, which must not wait for either.
    session->cancel.store(true);
    // The task owns the handle, which keeps the client alive until QUIT is done; the connection
    // closes when the last holder lets go.
    Runtime::instance().spawn_blocking([session = std::move(session)] {
        auto connection = session->connection.lock();
        // Has to come after the lock is gained: cleared earlier, the running operation might miss
        // the cancel; left set, it would cancel the QUIT as well.
        session->cancel.store(false);
        if (!connection.has_value()) return;
        connection.value()->set_io_timeout(kQuitTimeout);
        (void)ftp_quit(*connection.value());
    });
}

}  // namespace vashel
