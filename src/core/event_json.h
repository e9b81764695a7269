// The serialiser of events on their way to the page: an event becomes the JSON array
// `[name,payload]`, appended to a buffer by the JSON text writer (core/json_text.h), whose
// string path copies runs needing no escape whole. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_text.h"

namespace vashel {

// Appends `[name,payload]`.
void append_event_json(std::string& out, std::string_view name, const Json& payload);

}  // namespace vashel
