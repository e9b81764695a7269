// The FtpSessionMap and the steps that the FTP operations share: session look-up and locking,
// argument checks, QUIT and the recursive directory delete. Module-private.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/expected.h"
#include "core/registry.h"
#include "ftp/ftp.h"
#include "ftp/internal/ftp_client.h"
#include "ftp/internal/list_parser.h"

namespace vashel {

// One logged-in control connection behind its own lock ("session lock error" once a holder
// failed). `cancel` ends the current wait of whoever holds the lock (set by ftp_disconnect).
struct FtpSessionState {
    std::atomic<bool> cancel{false};
    LockedRegistry<ftp::FtpClient> connection{"session lock error"};
};
using FtpSession = std::shared_ptr<FtpSessionState>;
using FtpSessionMap = std::unordered_map<std::string, FtpSession>;

// Created on first use; its lock answers "lock error" once a holder failed.
LockedRegistry<FtpSessionMap>& ftp_sessions();

// A new reference to the session of `ftp_id`: "lock error" or
// "FTP session not found — try reconnecting".
Expected<FtpSession> ftp_sessions_get(const std::string& ftp_id);

// Runs `work(FtpClient&)` with the session of `ftp_id` looked up and locked.
template <typename Work>
auto with_ftp_session(const std::string& ftp_id, Work work)
    -> decltype(work(std::declval<ftp::FtpClient&>())) {
    VASHEL_ASSIGN_OR_RETURN(FtpSession session, ftp_sessions_get(ftp_id));
    VASHEL_ASSIGN_OR_RETURN(auto guard, session->connection.lock());
    return work(*guard);
}

// "invalid FTP argument {key}: CR, LF and NUL are not allowed" when `value` holds one of them.
Status check_ftp_argument(std::string_view key, std::string_view value);

// A listed name that may stand for a child: not empty, ".", "..", and without "/", CR, LF, NUL.
bool is_listable_name(std::string_view name);

// The login's password after the argument checks: the vault entry's secret when one is named
// (the vault's own error text otherwise), else the given password or the empty one.
Expected<std::string> resolve_password(const FtpLogin& login);

// QUIT, expecting 221.
Status ftp_quit(ftp::FtpClient& client);

// The working directory's records in the server's order, by the session's listing dialect
// (found out on its first listing: MLSD when FEAT offers it, else "LIST -a" while it shows at
// least what plain LIST shows, else plain LIST). Unreadable lines are left out.
struct FtpListing {
    std::vector<ftp::FtpFileRecord> records;
    // MLSD may describe a symbolic link as what it points to.
    bool links_may_look_like_dirs = false;
};
Expected<FtpListing> list_working_dir(ftp::FtpClient& client, int64_t now_unix_s);

// Deletes `dir` with everything in it; on return the working directory is its parent. A tree
// deeper than the SFTP walks' bound stops with their depth error.
Status ftp_delete_recursive(ftp::FtpClient& client, const std::string& dir, int depth = 0);

// The options of the connections that ftp_connect makes from now on (tests shorten the rate
// floor's window with it).
void set_ftp_session_options(const ftp::FtpClientOptions& options);
ftp::FtpClientOptions ftp_session_options();

}  // namespace vashel
