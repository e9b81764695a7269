/*
 * Builds a session's event names by putting its id after a fixed prefix, turns payload structs
 * into JSON and hands both to emit_event. The id goes in unchanged, so a listener has to use
 * exactly the same text. emit_terminal_status builds the name and passes it to
 * emit_terminal_status_named, which also serves callers that already hold one.
 */
#include "terminal/terminal_events.h"

#include <fmt/format.h>

#include "core/events.h"

namespace vashel {

std::string terminal_output_event(std::string_view session_id) {
    return fmt::format("terminal-output:{}", session_id);
}

std::string terminal_exit_event(std::string_view session_id) {
    return fmt::format("terminal-exit:{}", session_id);
}

std::string terminal_status_event(std::string_view session_id) {
    return fmt::format("terminal-status:{}", session_id);
}

std::string terminal_fingerprint_event(std::string_view session_id) {
    return fmt::format("terminal-fingerprint:{}", session_id);
}

std::string terminal_os_detected_event(std::string_view session_id) {
    return fmt::format("terminal-os-detected:{}", session_id);
}

Json to_json(const TerminalStatusEvent& event) {
    Json out = Json::object();
    out["status"] = event.status;
    // The key is written even without a message, so its presence says nothing about whether there
    // is one.
    out["message"] = json_or_null(event.message);
    return out;
}

Json to_json(const FingerprintEvent& event) {
    Json out = Json::object();
    out["host"] = event.host;
    out["port"] = event.port;
    out["fingerprint"] = event.fingerprint;
    // The key differs from the field name is_changed, so renaming the field must leave the key
    // alone.
    out["isChanged"] = event.is_changed;
    return out;
}

void emit_terminal_status(std::string_view session_id, std::string_view status,
                          std::optional<std::string> message) {
    TerminalStatusEvent event{std::string(status), std::move(message)};
    emit_terminal_status_named(terminal_status_event(session_id), event);
}

void emit_terminal_status_named(std::string_view event_name, const TerminalStatusEvent& event) {
    emit_event(event_name, to_json(event));
}

void emit_text_event(std::string_view event_name, std::string text) {
    emit_event(event_name, Json(std::move(text)));
}

}  // namespace vashel
