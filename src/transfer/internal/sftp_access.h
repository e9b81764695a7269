// Shared by the SFTP listing and file commands: the session look-up and one locked operation on a
// fresh SFTP subsystem, and the remote path rules of the commands.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "ssh/sftp_sessions.h"
#include "transfer/sftp_channel.h"

namespace vashel {

// Runs `call` (closing a handle or channel, with the session's lock held) with a one-second
// time-out instead of the session's own when the session's last call stalled or lost its socket,
// so that a failed operation ends soon after the request that failed.
void stalled_teardown(LIBSSH2_SESSION* session, const std::function<void()>& call);

// Before a subsystem's channel is closed (with the session's lock held): our end of file, then
// the server's end of file and close awaited, so that the next operation never meets a server
// still closing it.
void await_server_close(LIBSSH2_CHANNEL* channel);

// A new reference to the stored session; "lock error", or `not_found` for an unknown id.
Expected<SftpSession> find_sftp_session(const std::string& sftp_id, const char* not_found);

// The path without its last component, trailing "/" ignored: "/" directly under the root, ""
// for a relative one-component path, none for "/" and "".
std::optional<std::string> sftp_parent_path(std::string_view path);

// Runs `work(channel)` with the session locked and an SFTP subsystem open for the whole run;
// the subsystem is shut down, then the lock released, then the reference dropped.
template <typename F>
auto with_sftp_channel(const std::string& sftp_id, const char* not_found, F work)
    -> decltype(work(std::declval<SftpChannel&>())) {
    auto session = find_sftp_session(sftp_id, not_found);
    if (!session.has_value()) return unexpected(std::move(session).error());
    auto guard = (*session)->lock();
    auto channel = SftpChannel::open(*session);
    if (!channel.has_value()) {
        return unexpected(fmt::format("SFTP subsystem error: {}", channel.error()));
    }
    return work(**channel);
}

}  // namespace vashel
