// LockedRegistry<T>: process-wide state behind one mutex whose lock remembers that a holder
// failed (left by an exception). Later lockers then get the registry's own error text instead
// of the state. Thread-safe; hold a Guard only for map operations, never across I/O or events.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/expected.h"

namespace vashel {

template <typename T>
class LockedRegistry {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions(other.m_exceptions) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_owner != nullptr && std::uncaught_exceptions() > m_exceptions) {
                m_owner->m_poisoned = true;
            }
        }
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

      private:
        friend class LockedRegistry;
        Guard(LockedRegistry* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}
        LockedRegistry* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    explicit LockedRegistry(std::string poisoned_text)
        : m_poisoned_text(std::move(poisoned_text)) {}

    // The guard, or the registry's error text when an earlier holder failed.
    Expected<Guard> lock() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_poisoned) return unexpected(m_poisoned_text);
        return Guard(this, std::move(lock));
    }

    // Like lock(), but also hands out a poisoned state, reporting it through `poisoned`.
    Guard lock_even_if_poisoned(bool& poisoned) {
        std::unique_lock<std::mutex> lock(m_mutex);
        poisoned = m_poisoned;
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_poisoned;
    }

    const std::string& poisoned_text() const { return m_poisoned_text; }

    // For tests of the poisoned paths.
    void poison_for_test() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_poisoned = true;
    }

  private:
    std::mutex m_mutex;
    T m_value{};
    bool m_poisoned = false;
    std::string m_poisoned_text;
};

}  // namespace vashel
