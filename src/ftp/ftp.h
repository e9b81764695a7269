// FTP sessions for the remote file browser: the process-wide map of logged-in connections by
// the front end's ftpId and the operations of the FTP commands on them. Callable from any
// thread; an operation holds its session's lock for its whole run (the map's lock only for the
// look-up), so operations on one session never interleave. Passwords never reach a log or an
// error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/expected.h"
#include "transfer/dir_snapshot.h"

namespace vashel {

struct FtpLogin {
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> vault_id;  // its secret replaces `password`
};

struct FtpTestResult {
    bool ok = false;
    std::string message;
};
Json to_json(const FtpTestResult& result);

// Connects, logs in and stores the connection under `ftp_id`, replacing an entry of that id.
Status ftp_connect(const std::string& ftp_id, const FtpLogin& login);
// Lists `path` (the server's current directory when none or blank).
Expected<TransferDirSnapshot> ftp_list_dir(const std::string& ftp_id,
                                           const std::optional<std::string>& path);
// Checks the login without storing anything; refusals are an `ok` false result.
Expected<FtpTestResult> ftp_test_connection(const FtpLogin& login);
// Removes the entry and cancels a running operation at once (it fails with "operation
// cancelled" inside its own text); QUIT then goes out in the background. Never waits, never
// fails.
void ftp_disconnect(const std::string& ftp_id);

// The synchronous file commands; each answers what the command answers.
Expected<std::string> ftp_download_file(const std::string& ftp_id, const std::string& remote_path,
                                        const std::string& local_dest_dir,
                                        const std::optional<std::string>& dest_name);
Expected<std::string> ftp_upload_file(const std::string& ftp_id, const std::string& local_path,
                                      const std::string& remote_dest_dir,
                                      const std::optional<std::string>& dest_name);
Status ftp_delete_item(const std::string& ftp_id, const std::string& path, bool is_dir);
Expected<std::string> ftp_rename_item(const std::string& ftp_id, const std::string& path,
                                      const std::string& new_name);
Expected<std::string> ftp_create_dir(const std::string& ftp_id, const std::string& parent_path,
                                     const std::string& name);
Expected<std::string> ftp_create_file(const std::string& ftp_id, const std::string& parent_path,
                                      const std::string& name);
Expected<std::string> ftp_read_text_file(const std::string& ftp_id, const std::string& path);
Status ftp_write_text_file(const std::string& ftp_id, const std::string& path,
                           const std::string& content);

}  // namespace vashel
