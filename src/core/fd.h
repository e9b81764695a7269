// ScopedFd: owns one file descriptor and closes it on destruction. Not thread-safe.
#pragma once

#include <unistd.h>

#include <utility>

namespace vashel {

// A negative number means that no descriptor is held. Moving leaves -1 in the source, so two
// objects do not close the same descriptor.
class ScopedFd {
  public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd(ScopedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        // The source is emptied before reset closes the descriptor held here.
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~ScopedFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives up ownership without closing; the caller must close the result.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd = -1;
};

}  // namespace vashel
