/*
 * Passes named events from the emitting thread to one process-wide sink, held as a plain pointer
 * in an atomic, and implements a sink that stores events for later inspection. Delivery runs
 * synchronously on the emitter's thread. The recorder appends under its mutex and then signals,
 * and its waiters count the stored events under that same mutex.
 */
#include "core/events.h"

#include <atomic>

namespace vashel {

namespace {
std::atomic<EventSink*> g_sink{nullptr};
}

void set_event_sink(EventSink* sink) {
    // Pairs with the acquire load in event_sink(): a thread that sees the new pointer also sees
    // the writes made to the sink before this store.
    g_sink.store(sink, std::memory_order_release);
}

EventSink* event_sink() {
    return g_sink.load(std::memory_order_acquire);
}

void emit_event(std::string_view name, Json payload) {
    // Loaded once, so the null check and the call use the same pointer even if the sink is
    // replaced in between.
    EventSink* sink = event_sink();
    if (sink == nullptr) return;
    try {
        sink->emit(name, std::move(payload));
    } catch (...) {
        // A delivery failure never reaches the emitter.
    }
}

void RecordingEventSink::emit(std::string_view name, Json payload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({std::string(name), std::move(payload)});
    }
    m_cv.notify_all();
}

std::vector<RecordedEvent> RecordingEventSink::events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<RecordedEvent> RecordingEventSink::events_named(std::string_view name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedEvent> out;
    for (const auto& e : m_events) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

bool RecordingEventSink::wait_for(std::string_view prefix, size_t count,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count is taken anew on each wake-up, so spurious wake-ups do no harm, and a count of 0
    // succeeds at once.
    return m_cv.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& e : m_events) {
            // Searching backwards from position 0 can match only at the start: "job" matches
            // "job.done" but not "my.job".
            if (e.name.rfind(prefix, 0) == 0) ++n;
        }
        return n >= count;
    });
}

void RecordingEventSink::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

}  // namespace vashel
