// The process-wide map of open SFTP sessions by the front end's sftpId. The map's lock is held
// only for one insert, lookup or removal; a looked-up handle keeps its session alive after the
// entry is gone. Lock order: the map, then a session's own lock, never the reverse.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/registry.h"
#include "ssh/ssh_session.h"

namespace vashel {

using SftpSession = SshSessionPtr;
using SftpSessionMap = std::unordered_map<std::string, SftpSession>;

// Its lock answers "lock error" once a holder failed.
LockedRegistry<SftpSessionMap>& sftp_sessions();
inline void sftp_sessions_init() {
    (void)sftp_sessions();
}
inline auto lock_sftp_sessions() {
    return sftp_sessions().lock();
}

// Makes room for one more entry (called under the lock before an insert).
void sftp_session_map_insert(SftpSessionMap& map);
// Stores the entry, releasing a handle stored before under the id.
void sftp_sessions_insert(SftpSessionMap& map, std::string sftp_id, SftpSession session);
std::optional<SftpSession> sftp_sessions_get(const SftpSessionMap& map, const std::string& sftp_id);
// Takes the entry out; the caller releases the handle outside the lock.
std::optional<SftpSession> sftp_sessions_remove(SftpSessionMap& map, const std::string& sftp_id);
// Drops one reference; the last one frees the session and closes its socket.
inline void release_sftp_session(SftpSession session) {
    session.reset();
}

}  // namespace vashel
