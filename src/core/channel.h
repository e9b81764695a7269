// A bounded multi-producer channel with a single consumer side: try_send never blocks; the
// receiver polls or waits with a deadline. Thread-safe. The channel closes for receivers when
// every Sender is gone, and for senders when the Receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vashel {

enum class SendError { Full, Closed };
enum class RecvStatus { Value, Empty, Closed };

template <typename T>
class ChannelState {
  public:
    explicit ChannelState(size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    size_t capacity;
    size_t senders = 0;
    bool receiver_alive = true;
};

template <typename T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : m_state(std::move(state)) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ++m_state->senders;
    }
    Sender(const Sender& other) : Sender(other.m_state) {}
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, or answers why not (the value is dropped).
    std::optional<SendError> try_send(T value) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->receiver_alive) return SendError::Closed;
        if (m_state->items.size() >= m_state->capacity) return SendError::Full;
        m_state->items.push_back(std::move(value));
        m_state->cv.notify_all();
        return std::nullopt;
    }

  private:
    void release() {
        if (!m_state) return;
        // The state may die with our reference: unlock before letting it go.
        std::shared_ptr<ChannelState<T>> state = std::move(m_state);
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->senders;
        state->cv.notify_all();
    }

    std::shared_ptr<ChannelState<T>> m_state;
};

template <typename T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!m_state) return;
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->items.clear();
    }

    RecvStatus try_recv(T& out) { return recv_until(out, std::chrono::steady_clock::time_point()); }

    // Waits until a value arrives, every sender is gone, or `deadline` passes.
    RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->cv.wait_until(lock, deadline,
                               [&] { return !m_state->items.empty() || m_state->senders == 0; });
        if (!m_state->items.empty()) {
            out = std::move(m_state->items.front());
            m_state->items.pop_front();
            return RecvStatus::Value;
        }
        return m_state->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }

  private:
    std::shared_ptr<ChannelState<T>> m_state;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    auto state = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vashel
