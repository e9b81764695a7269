// The text of one reply that may run to hundreds of megabytes: reserved address space that grows
// in place (the kernel moves its pages, nothing is copied), with room kept in front so that the
// reply's opening can be put before a body written first. Pages are taken only as bytes are
// written; the largest mapping given back is kept (free for the kernel to take) for the next
// reply. Not thread-safe; move-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace vashel {

class ReplyBuffer {
  public:
    // `front_room` bytes stay free before the first byte written.
    explicit ReplyBuffer(size_t front_room = 4096);
    ~ReplyBuffer();
    ReplyBuffer(ReplyBuffer&& other) noexcept;
    ReplyBuffer& operator=(ReplyBuffer&& other) noexcept;
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    // At least `bytes` writable bytes after the end; throws std::bad_alloc when the system has
    // no more address space, as a string would.
    char* tail(size_t bytes);
    // Counts `bytes` written at tail() as part of the text.
    void grow(size_t bytes) { m_end += bytes; }
    void append(std::string_view bytes);
    // Puts `bytes` before the text: in the front room, or by moving the text when it is too
    // small.
    void prepend(std::string_view bytes);

    std::string_view text() const { return {m_base + m_begin, m_end - m_begin}; }
    size_t size() const { return m_end - m_begin; }

  private:
    void reserve(size_t capacity);
    void release();

    char* m_base = nullptr;
    size_t m_capacity = 0;
    size_t m_begin = 0;
    size_t m_end = 0;
};

}  // namespace vashel
