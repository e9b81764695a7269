// vashel-invoke: drives the real dispatcher without a window, for integration tests.
// Input, one JSON object per line on stdin:
//   {"id":N,"cmd":"NAME","args":{...}}   a command call (args may be omitted)
//   {"sleep_ms":N}                       pause reading
//   {"wait_event":"PREFIX","timeout_ms":N}  block until an event whose name starts with PREFIX
//                                        has been printed, or print {"timeout":"PREFIX"}
// Output, one JSON object per line: {"id":N,"ok":VALUE} / {"id":N,"err":"TEXT"} per call, in
// the order the calls end (they run on the dispatcher's executors, as in the window),
// {"event":"NAME","payload":VALUE} per event. At end of input it waits at most 30 s for
// outstanding asynchronous replies, then exits 0.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_executors.h"
#include "app/dispatcher.h"
#include "app/entry.h"
#include "core/events.h"
#include "core/json.h"
#include "core/json_text.h"

namespace vashel {
namespace {

class Printer : public EventSink {
  public:
    void print(const Json& line) {
        std::string text = dump_compact(line);
        text.push_back('\n');
        std::lock_guard<std::mutex> lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // {"id":ID,"ok":VALUE} or {"id":ID,"err":TEXT}; a value written as text goes out as it
    // stands, in its own write, never copied into the line.
    void print_reply(const Json& id, Reply reply) {
        std::string head = "{\"id\":";
        append_json_value(head, id);
        head += reply.ok ? ",\"ok\":" : ",\"err\":";
        if (reply.text.empty()) {
            append_json_value(head, reply.value);
            head += "}\n";
            std::lock_guard<std::mutex> lock(m_mutex);
            std::fwrite(head.data(), 1, head.size(), stdout);
            std::fflush(stdout);
            return;
        }
        const std::string_view text = reply.text.view();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::fwrite(head.data(), 1, head.size(), stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fwrite("}\n", 1, 2, stdout);
        std::fflush(stdout);
    }

    void emit(std::string_view name, Json payload) override {
        Json line = Json::object();
        line["event"] = std::string(name);
        line["payload"] = std::move(payload);
        print(line);
        {
            std::lock_guard<std::mutex> lock(m_events_mutex);
            m_event_names.emplace_back(name);
        }
        m_events_cv.notify_all();
    }

    // Waits for an event with the prefix that was printed after the previous wait's match.
    bool wait_event(const std::string& prefix, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_events_mutex);
        return m_events_cv.wait_for(lock, timeout, [&] {
            for (size_t i = m_consumed; i < m_event_names.size(); ++i) {
                if (m_event_names[i].rfind(prefix, 0) == 0) {
                    m_consumed = i + 1;
                    return true;
                }
            }
            return false;
        });
    }

    void call_started() {
        std::lock_guard<std::mutex> lock(m_calls_mutex);
        ++m_outstanding;
    }
    void call_finished() {
        {
            std::lock_guard<std::mutex> lock(m_calls_mutex);
            --m_outstanding;
        }
        m_calls_cv.notify_all();
    }
    void wait_calls(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_calls_mutex);
        m_calls_cv.wait_for(lock, timeout, [&] { return m_outstanding == 0; });
    }

  private:
    std::mutex m_mutex;
    std::mutex m_events_mutex;
    std::condition_variable m_events_cv;
    std::vector<std::string> m_event_names;
    size_t m_consumed = 0;
    std::mutex m_calls_mutex;
    std::condition_variable m_calls_cv;
    size_t m_outstanding = 0;
};

int run() {
    reopen_closed_standard_descriptors();
    ignore_sigpipe();
    static Printer printer;
    set_event_sink(&printer);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = parse_json(line);
        if (!parsed.has_value() || !parsed->is_object()) {
            Json out = Json::object();
            out["error"] = parsed.has_value() ? "not an object" : parsed.error();
            printer.print(out);
            continue;
        }
        const Json& input = parsed.value();
        if (auto sleep = input.find("sleep_ms"); sleep != input.end()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep->get<int64_t>()));
            continue;
        }
        if (auto wait = input.find("wait_event"); wait != input.end()) {
            auto timeout = std::chrono::milliseconds(input.value("timeout_ms", 5000));
            std::string prefix = wait->get<std::string>();
            if (!printer.wait_event(prefix, timeout)) {
                Json out = Json::object();
                out["timeout"] = prefix;
                printer.print(out);
            }
            continue;
        }
        Json id = input.value("id", Json());
        InvokeRecord record;
        record.command = input.value("cmd", std::string());
        if (auto args = input.find("args"); args != input.end()) record.args = *args;
        record.repeated_key = first_repeated_key(line, "args");
        record.reply = [id](Reply reply) {
            printer.print_reply(id, std::move(reply));
            printer.call_finished();
        };
        printer.call_started();
        std::string name = record.command;
        if (!invoke_handler(std::move(record))) {
            Json out = Json::object();
            out["id"] = id;
            out["err"] = command_not_found_text(name);
            printer.print(out);
            printer.call_finished();
        }
    }
    printer.wait_calls(std::chrono::seconds(30));
    shut_down_executors(std::chrono::seconds(5));
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace
}  // namespace vashel

int main() {
    return vashel::run();
}
