#include <fmt/format.h>

#include "core/unicode.h"
#include "mcp/internal/mcp_tools.h"
#include "mcp/mcp.h"

namespace vashel {

namespace {

constexpr const char* kRunCommandDescription =
    "Run a shell command on an open SSH connection via a fresh exec channel. Only works against a "
    "session_id returned by list_open_connections. There is no PTY and no interactive prompt "
    "handling \u2014 if the command needs input (e.g. a sudo password), construct the command to "
    "read from stdin (e.g. \"sudo -S -p '' <cmd>\") and supply that input via the stdin field.";

struct RpcError {
    int code;
    std::string message;
};

// A method's result, or the JSON-RPC error that replaces it.
struct Answer {
    Answer(Json value) : result(std::move(value)) {}         // NOLINT: a result converts implicitly
    Answer(RpcError failure) : error(std::move(failure)) {}  // NOLINT
    Json result;
    std::optional<RpcError> error;
};

Answer fail(int code, std::string message) {
    return RpcError{code, std::move(message)};
}

Json typed(const char* type) {
    Json property = Json::object();
    property["type"] = type;
    return property;
}

Json tool_descriptors() {
    Json list_schema = Json::object();
    list_schema["additionalProperties"] = false;
    list_schema["properties"] = Json::object();
    list_schema["type"] = "object";
    Json list_tool = Json::object();
    list_tool["description"] = "List currently-open SSH terminal tabs in Vashel.";
    list_tool["inputSchema"] = std::move(list_schema);
    list_tool["name"] = "list_open_connections";

    Json properties = Json::object();
    properties["session_id"] = typed("string");
    properties["command"] = typed("string");
    Json stdin_property = typed("string");
    stdin_property["description"] =
        "Text written to the command's stdin before EOF, e.g. a sudo password followed by a "
        "newline. Never logged.";
    properties["stdin"] = std::move(stdin_property);
    Json timeout_property = typed("integer");
    timeout_property["minimum"] = 1;
    properties["timeout_ms"] = std::move(timeout_property);
    Json run_schema = Json::object();
    run_schema["type"] = "object";
    run_schema["properties"] = std::move(properties);
    run_schema["required"] = Json::array({"session_id", "command"});
    run_schema["additionalProperties"] = false;
    Json run_tool = Json::object();
    run_tool["description"] = kRunCommandDescription;
    run_tool["inputSchema"] = std::move(run_schema);
    run_tool["name"] = "run_command";

    Json result = Json::object();
    result["tools"] = Json::array({std::move(list_tool), std::move(run_tool)});
    return result;
}

Json tool_result(std::string text, bool is_error) {
    Json content = Json::object();
    content["text"] = std::move(text);
    content["type"] = "text";
    Json result = Json::object();
    result["content"] = Json::array({std::move(content)});
    result["isError"] = is_error;
    return result;
}

Json initialize_result(const Json& params) {
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object();
    Json server = Json::object();
    server["name"] = "vashel-mcp";
    server["version"] = "1.9.1";
    Json result = Json::object();
    result["capabilities"] = std::move(capabilities);
    std::string version = "2025-06-18";
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) version = it->get<std::string>();
    }
    result["protocolVersion"] = std::move(version);
    result["serverInfo"] = std::move(server);
    return result;
}

Json empty_list(const char* member) {
    Json result = Json::object();
    result[member] = Json::array();
    return result;
}

Answer call_tool(const Json& params) {
    std::string name;
    Json arguments = Json::object();
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end() && it->is_string()) {
            name = it->get<std::string>();
        }
        if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
    }
    if (name == "list_open_connections") return {tool_result(list_open_connections(), false)};
    if (name == "run_command") {
        auto args = decode_run_command_args(arguments);
        if (!args.has_value()) {
            return fail(-32602, fmt::format("invalid params: {}", args.error()));
        }
        auto out = run_command(*args);
        if (!out.has_value()) return {tool_result(out.error(), true)};
        return {tool_result(std::move(out).value(), false)};
    }
    return fail(-32602, fmt::format("unknown tool: {}", name));
}

Answer dispatch(const std::string& method, const Json& params) {
    if (method == "initialize") return {initialize_result(params)};
    if (method == "ping") return {Json::object()};
    if (method == "tools/list") return {tool_descriptors()};
    if (method == "tools/call") return call_tool(params);
    if (method == "resources/list") return {empty_list("resources")};
    if (method == "prompts/list") return {empty_list("prompts")};
    return fail(-32601, fmt::format("method not found: {}", method));
}

Json error_reply(Json id, const RpcError& error) {
    Json body = Json::object();
    body["code"] = error.code;
    body["message"] = error.message;
    Json reply = Json::object();
    reply["error"] = std::move(body);
    reply["id"] = std::move(id);
    reply["jsonrpc"] = "2.0";
    return reply;
}

}  // namespace

std::optional<Json> mcp_handle_request(Json request) {
    if (!request.is_object()) return std::nullopt;
    auto id = request.find("id");
    if (id == request.end()) return std::nullopt;
    std::string method;
    if (auto m = request.find("method"); m != request.end() && m->is_string()) {
        method = m->get<std::string>();
    }
    Json params;
    if (auto p = request.find("params"); p != request.end()) params = *p;
    Answer answer = dispatch(method, params);
    if (answer.error) return sorted_copy(error_reply(*id, *answer.error));
    Json reply = Json::object();
    reply["id"] = *id;
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(answer.result);
    return sorted_copy(reply);
}

std::optional<std::string> mcp_reply_line(std::string_view line) {
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    Json reply;
    auto parsed = parse_json(trimmed);
    if (!parsed.has_value()) {
        reply = error_reply(nullptr, RpcError{-32700, "parse error: " + parsed.error()});
    } else {
        auto answer = mcp_handle_request(std::move(parsed).value());
        if (!answer) return std::nullopt;
        reply = std::move(*answer);
    }
    std::string text = dump_compact(reply);
    text.push_back('\n');
    return text;
}

}  // namespace vashel
