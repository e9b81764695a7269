/*
 * Stores SFTP session handles in a hash map through functions that take the map by reference, so
 * the caller locks the registry first and holds that lock across the call.
 */
#include "ssh/sftp_sessions.h"

namespace vashel {

LockedRegistry<SftpSessionMap>& sftp_sessions() {
    // Allocated on first use and never deleted, so threads still running at process exit can go on
    // using it.
    static auto* registry = new LockedRegistry<SftpSessionMap>("lock error");
    return *registry;
}

void sftp_session_map_insert(SftpSessionMap& map) {
    map.reserve(map.size() + 1);
}

void sftp_sessions_insert(SftpSessionMap& map, std::string sftp_id, SftpSession session) {
    sftp_session_map_insert(map);
    map.insert_or_assign(std::move(sftp_id), std::move(session));
}

std::optional<SftpSession> sftp_sessions_get(const SftpSessionMap& map,
                                             const std::string& sftp_id) {
    auto it = map.find(sftp_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<SftpSession> sftp_sessions_remove(SftpSessionMap& map, const std::string& sftp_id) {
    auto it = map.find(sftp_id);
    if (it == map.end()) return std::nullopt;
    // Taken out before the erase, which destroys the handle stored in the node.
    SftpSession session = std::move(it->second);
    map.erase(it);
    return session;
}

}  // namespace vashel
