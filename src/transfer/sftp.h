// SFTP sessions of the remote file browser: connect (saved host keys only) into the process-wide
// session map, the listing and the file commands. Blocking, callable from any thread; each
// operation holds its session's lock for its whole run, every libssh2 call bounded by the
// session's 15 s time-out. No secret reaches an error text or a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/expected.h"
#include "ssh/ssh_records.h"
#include "transfer/dir_snapshot.h"

namespace vashel {

struct SftpConnectArgs {
    std::string sftp_id;
    std::string host;
    uint16_t port = 0;
    std::string username;
    SshAuthMethod security_type = SshAuthMethod::Password;
    std::optional<std::string> password;  // the password, or the key's passphrase
    std::optional<std::string> key_path;
    std::optional<std::string> key_value;
    std::optional<std::string> vault_id;  // its secret replaces password or key_value
};

// Connects and stores the session under its id, replacing an entry of that id.
Status sftp_connect(SftpConnectArgs args);
// Lists `path` as given, or the remote home directory when none or blank.
Expected<TransferDirSnapshot> sftp_list_dir(const std::string& sftp_id,
                                            const std::optional<std::string>& path);
// Removes the entry and cancels the session at once, without waiting for its lock: a running
// operation (a command, a listing, a queue job) fails at its next read or write with "…:
// operation cancelled", and the session closes when it lets go. Never fails.
void sftp_disconnect(const std::string& sftp_id);

// The synchronous file commands, answering what the command answers.
Expected<std::string> sftp_copy_to_local(const std::string& sftp_id, const std::string& remote_path,
                                         const std::string& local_dest_dir,
                                         const std::optional<std::string>& dest_name);
Expected<std::string> sftp_copy_from_local(const std::string& sftp_id,
                                           const std::string& local_path,
                                           const std::string& remote_dest_dir,
                                           const std::optional<std::string>& dest_name);
Expected<std::string> sftp_read_text_file(const std::string& sftp_id, const std::string& path);
Status sftp_write_text_file(const std::string& sftp_id, const std::string& path,
                            const std::string& content);
Status sftp_delete_item(const std::string& sftp_id, const std::string& path);
Expected<std::string> sftp_rename_item(const std::string& sftp_id, const std::string& path,
                                       const std::string& new_name);
Expected<std::string> sftp_create_dir(const std::string& sftp_id, const std::string& parent_path,
                                      const std::string& name);
Expected<std::string> sftp_create_file(const std::string& sftp_id, const std::string& parent_path,
                                       const std::string& name);
Status sftp_set_permissions(const std::string& sftp_id, const std::string& path, uint32_t mode);

}  // namespace vashel
