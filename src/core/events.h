// The event sink: workers reach the front end only through named events with a JSON payload,
// delivered to all windows. emit_event is callable from any thread; events from one thread
// arrive in the order emitted. Without an installed sink events are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vashel {

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, Json payload) = 0;
};

// Installs the process-wide sink (not owned; it must outlive every emitter). nullptr removes it.
void set_event_sink(EventSink* sink);
EventSink* event_sink();

void emit_event(std::string_view name, Json payload = Json());

struct RecordedEvent {
    std::string name;
    Json payload;
};

// Keeps every event for tests, with bounded waits.
class RecordingEventSink : public EventSink {
  public:
    void emit(std::string_view name, Json payload) override;
    std::vector<RecordedEvent> events();
    std::vector<RecordedEvent> events_named(std::string_view name);
    // Waits until at least `count` events whose name starts with `prefix` exist, or the time-out.
    bool wait_for(std::string_view prefix, size_t count, std::chrono::milliseconds timeout);
    void clear();

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<RecordedEvent> m_events;
};

// Installs a sink for the lifetime of the object and restores the previous one afterwards.
class ScopedEventSink {
  public:
    explicit ScopedEventSink(EventSink* sink) : m_previous(event_sink()) { set_event_sink(sink); }
    ~ScopedEventSink() { set_event_sink(m_previous); }
    ScopedEventSink(const ScopedEventSink&) = delete;
    ScopedEventSink& operator=(const ScopedEventSink&) = delete;

  private:
    EventSink* m_previous;
};

}  // namespace vashel
