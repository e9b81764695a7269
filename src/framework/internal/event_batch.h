// The events waiting for the page, as the JSON text of one array of `[name,payload]` pairs that
// the page reads with JSON.parse (never as script source). Not thread-safe: its owner locks.
#pragma once

#include <string>
#include <string_view>

namespace vashel {

class EventBatch {
  public:
    // Appends one event's JSON text (from append_event_json).
    void add(std::string_view event_json);
    bool empty() const { return m_text.empty(); }
    // The batch's text followed by one NUL (the serialised form of a GVariant string), leaving
    // the batch empty.
    std::string take();
    // Takes a buffer handed out by take() back, so that a flood allocates no fresh pages.
    void recycle(std::string buffer);

  private:
    std::string m_text;
    std::string m_spare;
};

}  // namespace vashel
