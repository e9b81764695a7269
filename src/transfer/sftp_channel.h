// RAII over libssh2's SFTP layer: one SFTP subsystem opened on a shared SSH session, and the
// remote files and directories opened on it. Every call takes the session's (recursive) lock, so
// a holder of that lock may call freely and other users interleave request by request. The
// session outlives the subsystem, the subsystem its handles; declare them in that order.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "ssh/ssh_session.h"

namespace vashel {

class SftpLargeWrites;

class SftpChannel {
  public:
    // The error is the SSH library error text.
    static Expected<std::unique_ptr<SftpChannel>> open(SshSessionPtr session);
    ~SftpChannel();  // shuts the subsystem down under the session's lock
    SftpChannel(const SftpChannel&) = delete;
    SftpChannel& operator=(const SftpChannel&) = delete;

    LIBSSH2_SFTP* raw() const { return m_sftp; }
    SshSession& session() const { return *m_session; }
    // "[SFTP(status)] message" after an SFTP status, else "[Session(code)] message".
    std::string last_error_text() const;
    // A second subsystem for large uploads, opened at the first call and closed with this one;
    // null when the server takes no larger writes than the library sends, or it failed.
    SftpLargeWrites* large_writes();

  private:
    SftpChannel(SshSessionPtr session, LIBSSH2_SFTP* sftp);
    SshSessionPtr m_session;
    LIBSSH2_SFTP* m_sftp;
    std::unique_ptr<SftpLargeWrites> m_large_writes;
    bool m_large_writes_tried = false;
};

// An open remote file or directory; closed (reply awaited) when dropped.
class SftpHandle {
  public:
    SftpHandle(SftpChannel& channel, LIBSSH2_SFTP_HANDLE* handle)
        : m_channel(&channel), m_handle(handle) {}
    ~SftpHandle();
    SftpHandle(SftpHandle&& other) noexcept;
    SftpHandle& operator=(SftpHandle&&) = delete;
    SftpHandle(const SftpHandle&) = delete;

    LIBSSH2_SFTP_HANDLE* raw() const { return m_handle; }
    SftpChannel& channel() const { return *m_channel; }

  private:
    SftpChannel* m_channel;
    LIBSSH2_SFTP_HANDLE* m_handle;
};

enum class SftpStat { FollowLinks, OwnAttributes };

inline constexpr unsigned long kSftpReadFlags = LIBSSH2_FXF_READ;
inline constexpr unsigned long kSftpWriteFlags =
    LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
// A new file only: the server refuses a name that exists.
inline constexpr unsigned long kSftpCreateNewFlags =
    LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;

// Each answers the SSH library error text on failure; a path holding a NUL byte is refused with
// the Session(-34) text before anything is sent.
Expected<SftpHandle> sftp_open_file(SftpChannel& channel, std::string_view path,
                                    unsigned long flags, long mode);
Expected<SftpHandle> sftp_open_dir(SftpChannel& channel, std::string_view path);
Expected<LIBSSH2_SFTP_ATTRIBUTES> sftp_stat_path(SftpChannel& channel, std::string_view path,
                                                 SftpStat kind);
Status sftp_make_dir(SftpChannel& channel, std::string_view path, long mode);
Status sftp_remove_file(SftpChannel& channel, std::string_view path);
Status sftp_remove_dir(SftpChannel& channel, std::string_view path);
// With the overwrite, atomic and native flags.
Status sftp_rename_path(SftpChannel& channel, std::string_view from, std::string_view to);
// Sends the permissions alone.
Status sftp_set_mode(SftpChannel& channel, std::string_view path, unsigned long mode);
// Renames over an existing target in one step with posix-rename@openssh.com.
Status sftp_posix_rename(SftpChannel& channel, std::string_view from, std::string_view to);
// True for the failure of a request that the server does not offer (or refuses as a request).
bool sftp_request_unsupported(const SftpChannel& channel);

// Hands `bytes` to the library's pipelined write and answers how many the server acknowledged
// (at least one). A write that the channel does not take at once (a small window, no
// acknowledgement yet) is waited for on the session's socket and continued, up to the session's
// time-out; a socket that was shut down ends the wait with the library's error.
Expected<size_t> sftp_write_some(SftpHandle& file, std::string_view bytes);
// All of `bytes`, through sftp_write_some.
Status sftp_write_all(SftpHandle& file, std::string_view bytes);

// The attributes' file type (mask 0o170000) is a directory / a symbolic link.
bool sftp_attrs_dir(const LIBSSH2_SFTP_ATTRIBUTES& attrs);
bool sftp_attrs_symlink(const LIBSSH2_SFTP_ATTRIBUTES& attrs);

}  // namespace vashel
