// Replies of command bodies whose module answers a text or nothing: the value as JSON (a string,
// or null), or the module's error text unchanged. Pure functions, any thread.
#pragma once

#include <string>
#include <utility>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

inline Expected<Json> text_result(Expected<std::string> result) {
    if (!result.has_value()) return unexpected(std::move(result).error());
    return Json(std::move(result).value());
}

inline Expected<Json> null_result(Status status) {
    if (!status.has_value()) return unexpected(std::move(status).error());
    return Json();
}

}  // namespace vashel
