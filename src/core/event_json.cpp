/*
 * Adds just the brackets and comma; name and payload go through the shared JSON text writer, which
 * does the escaping.
 */
#include "core/event_json.h"

#include "core/json_text.h"

namespace vashel {

void append_event_json(std::string& out, std::string_view name, const Json& payload) {
    out.push_back('[');
    append_json_string(out, name);
    out.push_back(',');
    append_json_value(out, payload);
    out.push_back(']');
}

}  // namespace vashel
