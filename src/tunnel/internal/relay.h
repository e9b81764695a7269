// The byte relay between a local TCP socket (the near side) and a far side (an SSH channel, or a
// socket in tests). Both sides are non-blocking; the relay waits in poll() with a bounded time-out
// so that the stop flag is seen within 100 ms. An end of stream on one side is passed on as a
// half-close to the other (EOF on the channel, shutdown(SHUT_WR) on the socket) while the other
// direction keeps flowing; the relay ends once both directions are closed.
//
// A far side provides:
//   IoResult read(char*, size_t); IoResult write(const char*, size_t);
//   IoKind send_eof();            // Data when sent, WouldBlock to retry
//   void poll_spec(pollfd&, bool want_read, bool want_write); // fd < 0 when nothing to wait on
//   int max_wait_ms();            // cap of one wait (short when a session is shared)
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "tunnel/internal/socket_io.h"

namespace vashel {

enum class RelayEnd { Closed, Stopped, FarWriteFailed, NearWriteFailed };

template <typename Far>
RelayEnd relay_bytes(int near_fd, Far& far, const std::atomic<bool>& stop, size_t buffer_size) {
    struct Pending {
        std::vector<char> bytes;
        size_t length = 0;
        size_t offset = 0;
        bool empty() const { return offset == length; }
    };
    Pending up{std::vector<char>(buffer_size)};    // near -> far
    Pending down{std::vector<char>(buffer_size)};  // far -> near
    bool near_eof = false;
    bool far_eof = false;
    bool far_eof_sent = false;
    bool near_shut = false;

    while (true) {
        if (stop.load(std::memory_order_relaxed)) return RelayEnd::Stopped;
        bool progress = false;

        if (!near_eof && up.empty()) {
            IoResult r = socket_read(near_fd, up.bytes.data(), up.bytes.size());
            if (r.kind == IoKind::Data) {
                up.length = r.bytes;
                up.offset = 0;
                progress = true;
            } else if (r.kind == IoKind::Eof) {
                near_eof = true;
                progress = true;
            } else if (r.kind == IoKind::Failed) {
                return RelayEnd::Closed;
            }
        }
        if (!up.empty()) {
            IoResult w = far.write(up.bytes.data() + up.offset, up.length - up.offset);
            if (w.kind == IoKind::Data) {
                up.offset += w.bytes;
                progress = true;
            } else if (w.kind != IoKind::WouldBlock) {
                return RelayEnd::FarWriteFailed;
            }
        }
        if (near_eof && up.empty() && !far_eof_sent) {
            IoKind sent = far.send_eof();
            if (sent == IoKind::Failed) return RelayEnd::Closed;
            if (sent == IoKind::Data) {
                far_eof_sent = true;
                progress = true;
            }
        }

        if (!far_eof && down.empty()) {
            IoResult r = far.read(down.bytes.data(), down.bytes.size());
            if (r.kind == IoKind::Data) {
                down.length = r.bytes;
                down.offset = 0;
                progress = true;
            } else if (r.kind == IoKind::Eof) {
                far_eof = true;
                progress = true;
            } else if (r.kind == IoKind::Failed) {
                return RelayEnd::Closed;
            }
        }
        if (!down.empty()) {
            IoResult w =
                socket_write(near_fd, down.bytes.data() + down.offset, down.length - down.offset);
            if (w.kind == IoKind::Data) {
                down.offset += w.bytes;
                progress = true;
            } else if (w.kind != IoKind::WouldBlock) {
                return RelayEnd::NearWriteFailed;
            }
        }
        if (far_eof && down.empty() && !near_shut) {
            ::shutdown(near_fd, SHUT_WR);
            near_shut = true;
            progress = true;
        }

        if (far_eof_sent && near_shut) return RelayEnd::Closed;
        if (progress) continue;

        pollfd fds[2] = {};
        fds[0].fd = near_fd;
        fds[0].events = static_cast<short>(((!near_eof && up.empty()) ? POLLIN : 0) |
                                           (!down.empty() ? POLLOUT : 0));
        if (fds[0].events == 0) fds[0].fd = -1;  // a hung-up socket would wake poll at once
        far.poll_spec(fds[1], !far_eof && down.empty(), !up.empty() || (near_eof && !far_eof_sent));
        int wait_ms = std::min(100, far.max_wait_ms());
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return RelayEnd::Closed;
    }
}

}  // namespace vashel
