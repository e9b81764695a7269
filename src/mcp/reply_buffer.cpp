#include "mcp/reply_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace vashel {

namespace {

constexpr size_t kFirstCapacity = 2 << 20;

// The mapping of the last reply, kept for the next: its pages are already backed, so a long
// reply after a long reply does not fault its memory in again. Handed to the kernel as free to
// take back (MADV_FREE) while it waits, so an idle server holds nothing it needs.
struct SpareMapping {
    std::mutex mutex;
    char* base = nullptr;
    size_t capacity = 0;
};

SpareMapping& spare() {
    static auto* mapping = new SpareMapping;
    return *mapping;
}

// Whole huge pages where the kernel gives them on request: a long reply then takes a fault
// per 2 MiB instead of per 4 KiB.
void ask_for_huge_pages(char* base, size_t capacity) {
    (void)::madvise(base, capacity, MADV_HUGEPAGE);
}

}  // namespace

ReplyBuffer::ReplyBuffer(size_t front_room) {
    reserve(std::max(kFirstCapacity, front_room * 2));
    m_begin = m_end = front_room;
}

ReplyBuffer::~ReplyBuffer() {
    release();
}

ReplyBuffer::ReplyBuffer(ReplyBuffer&& other) noexcept
    : m_base(std::exchange(other.m_base, nullptr)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_begin(std::exchange(other.m_begin, 0)),
      m_end(std::exchange(other.m_end, 0)) {}

ReplyBuffer& ReplyBuffer::operator=(ReplyBuffer&& other) noexcept {
    if (this != &other) {
        release();
        m_base = std::exchange(other.m_base, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_begin = std::exchange(other.m_begin, 0);
        m_end = std::exchange(other.m_end, 0);
    }
    return *this;
}

void ReplyBuffer::release() {
    if (m_base == nullptr) return;
    (void)::madvise(m_base, m_capacity, MADV_FREE);
    SpareMapping& kept = spare();
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        // The larger of the two is kept.
        if (kept.capacity < m_capacity) {
            std::swap(kept.base, m_base);
            std::swap(kept.capacity, m_capacity);
        }
    }
    if (m_base != nullptr) ::munmap(m_base, m_capacity);
    m_base = nullptr;
    m_capacity = 0;
}

void ReplyBuffer::reserve(size_t capacity) {
    if (m_base == nullptr) {
        SpareMapping& kept = spare();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.base != nullptr && kept.capacity >= capacity) {
            m_base = std::exchange(kept.base, nullptr);
            m_capacity = std::exchange(kept.capacity, 0);
            return;
        }
    }
    if (m_base == nullptr) {
        void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        m_base = static_cast<char*>(mapped);
    } else {
        void* moved = ::mremap(m_base, m_capacity, capacity, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        m_base = static_cast<char*>(moved);
    }
    m_capacity = capacity;
    ask_for_huge_pages(m_base, m_capacity);
}

char* ReplyBuffer::tail(size_t bytes) {
    if (m_capacity - m_end < bytes) {
        size_t capacity = m_capacity;
        while (capacity - m_end < bytes)
            capacity *= 2;
        reserve(capacity);
    }
    return m_base + m_end;
}

void ReplyBuffer::append(std::string_view bytes) {
    std::memcpy(tail(bytes.size()), bytes.data(), bytes.size());
    grow(bytes.size());
}

void ReplyBuffer::prepend(std::string_view bytes) {
    if (bytes.size() > m_begin) {
        const size_t length = size();
        tail(bytes.size());
        std::memmove(m_base + bytes.size(), m_base + m_begin, length);
        m_begin = 0;
        m_end = length + bytes.size();
        std::memcpy(m_base, bytes.data(), bytes.size());
        return;
    }
    m_begin -= bytes.size();
    std::memcpy(m_base + m_begin, bytes.data(), bytes.size());
}

}  // namespace vashel
