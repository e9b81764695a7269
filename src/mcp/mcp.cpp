/*
 * Answers a request object that has an `id` with a -32601 error echoing that id and naming the
 * method, empty when it is not a string; other input yields no reply.
 */
#include "mcp/mcp.h"

#include <fmt/format.h>

namespace vashel {

std::optional<Json> mcp_handle_request(Json request) {
    if (!request.is_object()) return std::nullopt;
    auto id = request.find("id");
    if (id == request.end()) return std::nullopt;
    std::string method;
    if (auto m = request.find("method"); m != request.end() && m->is_string()) {
        method = m->get<std::string>();
    }
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = fmt::format("Method not found: {}", method);
    Json reply = Json::object();
    reply["error"] = std::move(error);
    reply["id"] = *id;
    reply["jsonrpc"] = "2.0";
    return reply;
}

}  // namespace vashel
