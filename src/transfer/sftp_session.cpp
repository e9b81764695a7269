// sftp_connect, sftp_list_dir and sftp_disconnect.
#include <fmt/format.h>

#include <utility>

#include "config/config.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "ssh/ssh_connect.h"
#include "ssh/ssh_helpers.h"
#include "transfer/internal/sftp_access.h"
#include "transfer/sftp.h"
#include "transfer/sftp_walks.h"

namespace vashel {

namespace {

constexpr uint64_t kTcpTimeoutMs = 10000;
constexpr uint64_t kSessionTimeoutMs = 15000;
// The home probe's output is a path; more than this is not one.
constexpr size_t kHomeProbeLimit = 64 * 1024;

// Filled by position, so the order must follow the fields of SshConnectTexts. The placeholders of
// the last two are host, port and fingerprint.
constexpr SshConnectTexts kSftpConnectTexts = {
    "failed to create SSH session: {}",
    "SSH handshake failed: {}",
    "Key auth failed: {}",
    "key_path or key_value is required for key auth",
    "Authentication failed",
    "{}",
    // The page reads the fingerprint from these two to offer the trust dialog.
    "host key for {}:{} is not trusted (fingerprint {}; no key stored)",
    "host key for {}:{} has changed (fingerprint {}; a different key is stored)",
};

// Moves the strings out of args, so a field needed later has to be taken before this call.
SshConnectionInput connection_input(SftpConnectArgs& args) {
    SshConnectionInput input;
    input.host = std::move(args.host);
    input.port = args.port;
    input.user = std::move(args.username);
    input.security_type = args.security_type;
    input.password = std::move(args.password);
    input.key_path = std::move(args.key_path);
    input.key_value = std::move(args.key_value);
    input.vault_id = std::move(args.vault_id);
    return input;
}

// The output of "echo $HOME" trimmed, or "/" when the probe fails or prints nothing.
std::string remote_home(const SshSessionPtr& session) {
    // sftp_list_dir() already holds this lock when it calls here, so it is taken a second time on
    // the same thread.
    auto guard = session->lock();
    auto channel = open_session_channel(session);
    if (!channel.has_value()) return "/";
    std::string out;
    LIBSSH2_CHANNEL* raw = (*channel)->raw();
    if (libssh2_channel_exec(raw, "echo $HOME") == 0) {
        char buffer[4096];
        // The limit is checked before a read, so the output can exceed it by less than one buffer.
        // An error or the end of the output stops the loop, and what has arrived is used.
        while (out.size() < kHomeProbeLimit) {
            const ssize_t n = libssh2_channel_read(raw, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        stalled_teardown(session->raw(), [raw] {
            (void)libssh2_channel_close(raw);
            (void)libssh2_channel_wait_closed(raw);
        });
    }
    // Runs whether or not the command started, and after the close above, because raw points into
    // the channel freed here.
    stalled_teardown(session->raw(), [&channel] { channel->reset(); });
    if (!is_valid_utf8(out)) return "/";
    // Also removes the newline that echo prints. The view refers to out, hence the copy on return.
    const std::string_view home = trim_white_space(out);
    return home.empty() ? "/" : std::string(home);
}

// Costs one or two extra requests per entry, as the attributes that came with the listing do not
// settle what a link leads to.
TransferDirEntry listing_entry(SftpChannel& channel, const SftpDirEntry& read) {
    TransferDirEntry entry;
    entry.name = read.name;
    entry.path = utf8_lossy(read.path);
    // Asks about the entry itself, not its target. If the request fails, the entry is simply shown
    // as no link.
    auto own = sftp_stat_path(channel, read.path, SftpStat::OwnAttributes);
    entry.is_symlink = own.has_value() && sftp_attrs_symlink(*own);
    entry.is_dir = sftp_attrs_dir(read.attrs);
    // A link to a directory is listed as a directory. If the target cannot be read, as with a
    // dangling link, the entry stays a non-directory.
    if (!entry.is_dir) {
        auto followed = sftp_stat_path(channel, read.path, SftpStat::FollowLinks);
        entry.is_dir = followed.has_value() && sftp_attrs_dir(*followed);
    }
    const LIBSSH2_SFTP_ATTRIBUTES& attrs = read.attrs;
    // Size, time and permissions come from the directory read, not from the followed target, and
    // each is left unset when the server did not send it.
    if (!entry.is_dir && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) entry.size = attrs.filesize;
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0) {
        // Seconds to milliseconds, widened first because the product does not fit in 32 bits:
        // 1700000000 becomes 1700000000000.
        entry.modified_ms = static_cast<uint64_t>(attrs.mtime) * 1000;
    }
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) {
        entry.permissions = permissions_rwx(static_cast<uint32_t>(attrs.permissions));
    }
    return entry;
}

}  // namespace

// The map is locked only during the lookup, so a long operation on the returned session does not
// block access to other sessions.
Expected<SftpSession> find_sftp_session(const std::string& sftp_id, const char* not_found) {
    VASHEL_ASSIGN_OR_RETURN(auto map, lock_sftp_sessions());
    auto session = sftp_sessions_get(*map, sftp_id);
    if (!session.has_value()) return unexpected(not_found);
    return std::move(*session);
}

// "/home/user/" loses its trailing slash, the last remaining slash is at index 5, and the result
// is "/home".
std::optional<std::string> sftp_parent_path(std::string_view path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    // Empty, or nothing but slashes: there is no parent.
    if (end == 0) return std::nullopt;
    const size_t slash = path.substr(0, end).rfind('/');
    if (slash == std::string_view::npos) return std::string();
    // Cutting at index 0 would give an empty string, which stands for a relative parent, so the
    // root is returned by name.
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

// The new connection is complete before the map is touched. If any step up to there fails, an
// existing session under the same id stays in place.
Status sftp_connect(SftpConnectArgs args) {
    const std::string sftp_id = std::move(args.sftp_id);
    SshConnectionInput input = connection_input(args);
    VASHEL_TRY(resolve_vault_secret(input));
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());

    SshConnectOptions options;
    options.host_keys = HostKeyPolicy::SavedKeysOnly;
    options.known_hosts = std::move(config.known_hosts);
    options.timeout_ms = kSessionTimeoutMs;
    options.tcp_timeout_ms = kTcpTimeoutMs;
    options.logins = LoginSources::InputOnly;
    options.texts = kSftpConnectTexts;
    VASHEL_ASSIGN_OR_RETURN(SshSessionPtr session, ssh_connect_session(input, options));

    std::optional<SftpSession> replaced;
    {
        VASHEL_ASSIGN_OR_RETURN(auto map, lock_sftp_sessions());
        // Removal and insertion share one lock, so no lookup can find the id missing in between.
        replaced = sftp_sessions_remove(*map, sftp_id);
        sftp_sessions_insert(*map, sftp_id, std::move(session));
    }
    // The replaced connection closes here, outside the map's lock, once no operation holds it.
    if (replaced.has_value()) release_sftp_session(std::move(*replaced));
    return ok_status();
}

Expected<TransferDirSnapshot> sftp_list_dir(const std::string& sftp_id,
                                            const std::optional<std::string>& path) {
    VASHEL_ASSIGN_OR_RETURN(
        SftpSession session,
        find_sftp_session(sftp_id, "SFTP session not found — try reconnecting"));
    // Held for the whole listing, so other work that needs this session's lock waits until it
    // ends. The channel is declared later and is therefore released first, still under the lock.
    auto guard = session->lock();
    // A missing or blank path means the remote home directory.
    const std::string_view given = path.has_value() ? trim_white_space(*path) : "";
    const std::string dir = given.empty() ? remote_home(session) : std::string(given);

    auto opened = SftpChannel::open(session);
    if (!opened.has_value()) {
        return unexpected(fmt::format("SFTP subsystem error: {}", opened.error()));
    }
    SftpChannel& channel = **opened;
    // Requests use the path's original bytes; the lossy UTF-8 form goes only into the snapshot and
    // error texts, since it may no longer name the same directory.
    auto read = read_sftp_dir(channel, dir);
    if (!read.has_value()) {
        return unexpected(fmt::format("failed to list {}: {}", utf8_lossy(dir), read.error()));
    }
    TransferDirSnapshot snapshot;
    snapshot.path = utf8_lossy(dir);
    // At the root the parent stays unset; for a single relative name it is set but empty.
    if (auto parent = sftp_parent_path(dir)) snapshot.parent_path = utf8_lossy(*parent);
    snapshot.entries.reserve(read->size());
    for (const SftpDirEntry& entry : *read)
        snapshot.entries.push_back(listing_entry(channel, entry));
    sort_dir_entries(snapshot.entries);
    return snapshot;
}

// An unknown id, or a map that cannot be locked, ends the call without an error.
void sftp_disconnect(const std::string& sftp_id) {
    std::optional<SftpSession> removed;
    {
        auto map = lock_sftp_sessions();
        if (!map.has_value()) return;
        // Taken out of the map before it is cancelled, so no new operation can find a session that
        // is about to end.
        removed = sftp_sessions_remove(**map, sftp_id);
    }
    if (!removed.has_value()) return;
    // Without the session's lock: a request running on it fails at its next read or write.
    (*removed)->cancel();
    release_sftp_session(std::move(*removed));
}

}  // namespace vashel
