// Large uploads over an SFTP subsystem of their own on the session, in write requests as large as
// the server says it takes (its "limits@openssh.com" extension, protocol version 3). The
// library's own writes carry at most 30,000 bytes a request, so a large file costs the server one
// file write and one reply for every 30 kB; here a request carries up to 256 KiB. Owned by the
// SftpChannel that opened it (same thread rules); every call takes the session's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "ssh/ssh_session.h"
#include "transfer/sftp_walks.h"

namespace vashel {

class SftpLargeWrites {
  public:
    // Nothing when the subsystem does not open or the server declares no write size above the
    // library's own; the caller then writes through the library.
    static std::unique_ptr<SftpLargeWrites> open(const SshSessionPtr& session);
    ~SftpLargeWrites();  // closes the channel under the session's lock
    SftpLargeWrites(const SftpLargeWrites&) = delete;
    SftpLargeWrites& operator=(const SftpLargeWrites&) = delete;

    // False once a failure of the channel itself left its stream unusable.
    bool usable() const { return !m_broken; }
    // The file bytes carried by one write request.
    size_t request_size() const { return m_request_size; }

    // Opens `path` with the SFTP open `flags` and permission bits `mode` (a failure is
    // CopySide::Create with the SSH error text), copies local_fd from its position to its end
    // and closes the remote file, its reply awaited. The hook sees every acknowledged request;
    // stopped early, the requests already sent are answered and the file closed first.
    Expected<uint64_t> upload(int local_fd, std::string_view path, unsigned long flags, long mode,
                              const SftpCopyHook& hook, CopySide* failed);

  private:
    struct Reply {
        uint8_t type = 0;
        uint32_t id = 0;   // the version for the version reply
        std::string body;  // what follows the id
    };
    struct Pending {
        uint32_t id;
        size_t bytes;
    };

    explicit SftpLargeWrites(std::unique_ptr<SshChannel> channel) : m_channel(std::move(channel)) {}
    Status handshake();
    Status send(std::string_view bytes);
    Expected<Reply> receive();
    // Sends a request (its id already in place) and waits for the reply to it.
    Expected<Reply> request(const std::string& packet, uint32_t id);
    Unexpected broken(std::string text);
    Unexpected session_error();
    // The end of a copy: its first failure and the side it came from.
    struct Failure {
        std::string text;
        CopySide side = CopySide::Target;
    };
    // Takes the next write acknowledgement: its bytes are added to `acked` and shown to the
    // hook (unless one failure is kept already); a failed status or hook is kept in `failure`.
    // An error is the channel's own failure.
    Status take_ack(const SftpCopyHook& hook, uint64_t& acked, std::optional<Failure>& failure);
    Status close_handle(const std::string& handle);

    std::unique_ptr<SshChannel> m_channel;
    size_t m_request_size = 0;
    uint32_t m_next_id = 1;
    bool m_broken = false;
    std::string m_in;  // received bytes not yet parsed
    std::deque<Pending> m_pending;
    size_t m_pending_bytes = 0;
    std::vector<char> m_buffer;
};

}  // namespace vashel
