// The SFTP tree walks of the transfer jobs, on a channel of the job's own. Every library call on
// the channel takes the session's lock for that one request, so other users of the session (its
// listings, other jobs) interleave with the job request by request.
#pragma once

#include <libssh2_sftp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/expected.h"
#include "ssh/ssh_session.h"
#include "transfer/internal/transfer_job_internal.h"

namespace vashel {

class JobSftpChannel {
  public:
    JobSftpChannel(SshSessionPtr session, LIBSSH2_SFTP* sftp)
        : m_session(std::move(session)), m_sftp(sftp) {}
    ~JobSftpChannel();  // shuts the subsystem down under the session's lock
    JobSftpChannel(const JobSftpChannel&) = delete;
    JobSftpChannel& operator=(const JobSftpChannel&) = delete;

    SshSession& session() const { return *m_session; }
    LIBSSH2_SFTP* raw() const { return m_sftp; }
    // The library's text for the last failure (call with the session's lock held).
    std::string error_text() const;

  private:
    SshSessionPtr m_session;
    LIBSSH2_SFTP* m_sftp;
};

// Looks `sftp_id` up ("lock error", "SFTP session not found") and opens a channel on it,
// holding the session's lock only for the opening ("SFTP subsystem error: {}").
Expected<std::unique_ptr<JobSftpChannel>> open_job_sftp_channel(const std::string& sftp_id);

Expected<uint64_t> sftp_tree_size(JobSftpChannel& channel, const std::string& remote,
                                  int depth = 0);
Status sftp_download_tree(JobSftpChannel& channel, const std::string& remote,
                          const std::string& local, TransferCounters& counters, int depth = 0);
Status sftp_upload_tree(JobSftpChannel& channel, const std::string& local,
                        const std::string& remote, TransferCounters& counters,
                        DirAncestry& ancestry);

}  // namespace vashel
