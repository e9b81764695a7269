// The one serialiser of events on their way to the page: an event becomes the JSON array
// `[name,payload]`, appended to a buffer. Text payloads (terminal output) take a fast path
// that copies runs needing no escape whole. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace vashel {

// Appends `value` as compact JSON, as dump_compact writes it (invalid UTF-8 replaced).
void append_json_value(std::string& out, const Json& value);

// Appends `[name,payload]`.
void append_event_json(std::string& out, std::string_view name, const Json& payload);

}  // namespace vashel
