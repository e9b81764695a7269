// For the transfer queue tests: a recording event sink with a hook run inside emit (on the
// emitting worker thread), the events of one job, and a bounded wait for its final event.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace vashel::test {

class JobEventSink : public RecordingEventSink {
  public:
    void emit(std::string_view name, Json payload) override {
        std::function<void(const Json&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_hook_mutex);
            hook = m_hook;
        }
        if (hook) hook(payload);
        RecordingEventSink::emit(name, std::move(payload));
    }
    void set_hook(std::function<void(const Json&)> hook) {
        std::lock_guard<std::mutex> lock(m_hook_mutex);
        m_hook = std::move(hook);
    }

    std::vector<Json> of(const std::string& job_id) {
        std::vector<Json> out;
        for (const auto& event : events_named("transfer-queue-event")) {
            if (event.payload.value("jobId", "") == job_id) out.push_back(event.payload);
        }
        return out;
    }

    // The job's events once its final one arrived (empty after the time-out).
    std::vector<Json> until_end(const std::string& job_id,
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto events = of(job_id);
            for (const auto& event : events) {
                const std::string status = event.value("status", "");
                if (status == "completed" || status == "cancelled" || status == "error") {
                    return events;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

  private:
    std::mutex m_hook_mutex;
    std::function<void(const Json&)> m_hook;
};

// A sink that lives to the end of the process: workers may still be inside emit() when a test
// that saw their last event ends. Cleared by each user.
inline JobEventSink& lasting_job_sink() {
    static auto* sink = new JobEventSink;
    return *sink;
}

// "status progress" of each event, with the message for non-progress events.
inline std::vector<std::string> summary(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string line =
            e["status"].get<std::string>() + " " + std::to_string(e["progress"].get<int>());
        if (!e["message"].is_null()) line += " " + e["message"].get<std::string>();
        out.push_back(line);
    }
    return out;
}

}  // namespace vashel::test
