/*
 * Collects JSON events into the text of one array and reuses the largest buffer handed back; an
 * empty m_text means that no batch is open.
 */
#include "framework/internal/event_batch.h"

namespace vashel {

void EventBatch::add(std::string_view event_json) {
    if (m_text.empty()) {
        m_text.swap(m_spare);
        m_text.assign(1, '[');
    } else {
        m_text.push_back(',');
    }
    m_text += event_json;
}

std::string EventBatch::take() {
    if (m_text.empty()) return {};
    m_text.push_back(']');
    // This NUL is part of the string and counts in its size().
    m_text.push_back('\0');
    std::string out;
    out.swap(m_text);
    return out;
}

void EventBatch::recycle(std::string buffer) {
    buffer.clear();
    if (buffer.capacity() > m_spare.capacity()) m_spare.swap(buffer);
}

}  // namespace vashel
