// The events of a terminal tab, local or SSH: their names for a session id and their payloads.
// Emitting goes through the process event sink (core/events.h); callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vashel {

// "terminal-output:{id}" (a text), "terminal-exit:{id}" (no payload), "terminal-status:{id}"
// (TerminalStatusEvent), "terminal-fingerprint:{id}" (FingerprintEvent) and
// "terminal-os-detected:{id}" (a text).
std::string terminal_output_event(std::string_view session_id);
std::string terminal_exit_event(std::string_view session_id);
std::string terminal_status_event(std::string_view session_id);
std::string terminal_fingerprint_event(std::string_view session_id);
std::string terminal_os_detected_event(std::string_view session_id);

struct TerminalStatusEvent {
    std::string status;  // "connecting", "ready", "canceled" or "error"
    std::optional<std::string> message;
};

struct FingerprintEvent {
    std::string host;
    uint16_t port = 0;
    std::string fingerprint;
    bool is_changed = false;
};

Json to_json(const TerminalStatusEvent& event);
Json to_json(const FingerprintEvent& event);

// Emits "terminal-status:{session_id}".
void emit_terminal_status(std::string_view session_id, std::string_view status,
                          std::optional<std::string> message);
void emit_terminal_status_named(std::string_view event_name, const TerminalStatusEvent& event);
// Emits `text` as a JSON string under `event_name`.
void emit_text_event(std::string_view event_name, std::string text);

}  // namespace vashel
