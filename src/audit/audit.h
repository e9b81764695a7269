// The audit log: security-relevant events of SSH sessions, tunnels and the MCP server, one
// compact JSON object per line in audit.log.jsonl of the configuration directory, trimmed to the
// configured number of lines. append_audit_event never fails its caller; appends and trims of
// every thread and process are serialised by an advisory lock. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"

namespace vashel {

struct AuditEvent {
    uint64_t ts = 0;  // milliseconds since 1970
    std::string event;
    std::string user;
    std::string host;
    std::string detail;
    std::optional<std::string> session_id;
};

// Records one event now. Failures to open or write the log are printed to standard error
// ("[audit] failed to open audit log: {}", "[audit] failed to write audit event: {}"); every
// other failure is silent.
void append_audit_event(std::string_view event, std::string_view user, std::string_view host,
                        std::string_view detail,
                        std::optional<std::string_view> session_id = std::nullopt);

// audit.log.jsonl in the configuration directory.
std::filesystem::path audit_log_path();

// Every line of `file` (split at line feeds, a carriage return before a line feed dropped, a
// last line without a line feed included), or the I/O error; the whole text must be UTF-8 and
// at most 64 MiB. Closes the file.
Expected<std::vector<std::string>> read_lines(ScopedFd file);

// The event of one line, or nothing when the line is not such an object.
std::optional<AuditEvent> parse_audit_event_json(std::string_view line);

// `ts`, `event`, `user`, `host`, `detail`, then `sessionId` only when present.
Json to_json(const AuditEvent& event);
std::string serialize_audit_event_json(const AuditEvent& event);

// The events of the last `limit` lines, newest first; an absent log is empty.
// Errors: "open: {}", "read: {}".
Expected<std::vector<AuditEvent>> read_audit_events(uint64_t limit);

// Empties the log (creating it when absent, never the directory). Error: "clear: {}".
Status clear_audit_log();

// The line limit of the configuration: maxAuditLogLines clamped to 100..50000, else 5000.
uint32_t audit_line_limit();

}  // namespace vashel
