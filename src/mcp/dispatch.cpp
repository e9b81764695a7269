/*
 * Answers JSON-RPC requests for the MCP server, either as one line of text or as already parsed
 * JSON. Both entry points go through handle, which drops notifications, and dispatch, which picks
 * the method and yields an Answer. An Answer carries a result, an error or the escaped output of a
 * command. Results and errors are built as JSON and then serialised. Command output on the text
 * path instead stays in its own buffer, and the reply is written around it.
 */
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/unicode.h"
#include "core/utf8.h"
#include "mcp/internal/json_text.h"
#include "mcp/internal/mcp_tools.h"
#include "mcp/mcp.h"

namespace vashel {

namespace {

constexpr const char* kRunCommandDescription =
    "Run a shell command on an open SSH connection via a fresh exec channel. Only works against a "
    "session_id returned by list_open_connections. There is no PTY and no interactive prompt "
    "handling \u2014 if the command needs input (e.g. a sudo password), construct the command to "
    "read from stdin (e.g. \"sudo -S -p '' <cmd>\") and supply that input via the stdin field.";

// The codes used here are -32700 for text that does not parse, -32600 for a request that is not an
// object, -32601 for an unknown method and -32602 for an unknown tool or bad arguments.
struct RpcError {
    int code;
    std::string message;
};

// A method's result, or the JSON-RPC error that replaces it, or the text of a successful tool
// result already escaped as the body of its JSON string (a command's output).
struct Answer {
    Answer(Json value) : result(std::move(value)) {}         // NOLINT: a result converts implicitly
    Answer(RpcError failure) : error(std::move(failure)) {}  // NOLINT
    Answer(ReplyBuffer text) : tool_text(std::move(text)) {}  // NOLINT
    // Stays null when error or tool_text is set, so readers must test those two before using it.
    Json result;
    std::optional<RpcError> error;
    std::optional<ReplyBuffer> tool_text;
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
    // The run_command schema above is filled out of key order, so the whole tree is sorted here
    // before it is sent.
    return sorted_copy(result);
}

// Members are added in key order, which handle relies on when it sorts nothing but the id. The
// envelope written by hand in mcp_reply_line has the same shape, so the two must change together.
Json tool_result(std::string text, bool is_error) {
    Json content = Json::object();
    content["text"] = std::move(text);
    content["type"] = "text";
    Json result = Json::object();
    result["content"] = Json::array({std::move(content)});
    result["isError"] = is_error;
    return result;
}

// The client's protocol version when this server speaks it, else the latest one it does.
std::string negotiated_protocol_version(const Json& params) {
    static constexpr const char* kSupported[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
    constexpr const char* kLatest = "2025-06-18";
    // Missing or malformed params are not an error: the client is offered kLatest, just as when it
    // asks for a version that is not in kSupported.
    if (!params.is_object()) return kLatest;
    auto it = params.find("protocolVersion");
    if (it == params.end() || !it->is_string()) return kLatest;
    const std::string& asked = it->get_ref<const std::string&>();
    for (const char* version : kSupported) {
        if (asked == version) return asked;
    }
    return kLatest;
}

Json initialize_result(const Json& params) {
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object();
    Json server = Json::object();
    server["name"] = "vashel-mcp";
    server["version"] = "1.9.1";
    Json result = Json::object();
    result["capabilities"] = std::move(capabilities);
    result["protocolVersion"] = negotiated_protocol_version(params);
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
    // A call without arguments is decoded as an empty object, while a value that is present is
    // passed on whatever its type and judged by decode_run_command_args.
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
        // A failed run is reported as a tool result with isError set, not as a JSON-RPC error; bad
        // arguments take the error path above.
        if (!out.has_value()) return {tool_result(out.error(), true)};
        return {std::move(out).value()};
    }
    // A missing or non-string name also ends here, since name is then still empty.
    return fail(-32602, fmt::format("unknown tool: {}", name));
}

Answer dispatch(const std::string& method, const Json& params) {
    if (method == "initialize") return {initialize_result(params)};
    if (method == "ping") return {Json::object()};
    if (method == "tools/list") return {tool_descriptors()};
    if (method == "tools/call") return call_tool(params);
    // Resources and prompts are not among the announced capabilities, but a client that asks
    // anyway gets an empty list instead of "method not found".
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

// The request's id with its answer.
struct Handled {
    Json id;
    Answer answer;
};

// Nothing for a notification.
std::optional<Handled> handle(Json request) {
    // Batches are not supported: an array is no request either.
    if (!request.is_object()) return Handled{nullptr, RpcError{-32600, "invalid request"}};
    auto id = request.find("id");
    // This returns before dispatch, so a tools/call without an id runs nothing. An id that is
    // present but null still gets an answer.
    if (id == request.end()) return std::nullopt;
    std::string method;
    if (auto m = request.find("method"); m != request.end() && m->is_string()) {
        method = m->get<std::string>();
    }
    // Stays null when the request has no params; the methods that read it check for an object
    // first.
    Json params;
    if (auto p = request.find("params"); p != request.end()) params = *p;
    // Every object built here already has its members in key order; only the copied id may not.
    return Handled{sorted_copy(*id), dispatch(method, params)};
}

Json reply_json(Handled handled) {
    Answer& answer = handled.answer;
    if (answer.error) return error_reply(std::move(handled.id), *answer.error);
    if (answer.tool_text) {
        // The buffer holds the escaped body of a JSON string, so adding quotes and parsing
        // restores the plain text: a backslash followed by n becomes a line feed. If that parse
        // fails, the text is empty. Callers of mcp_handle_request come this way; mcp_reply_line
        // handles tool_text itself.
        auto text = parse_json("\"" + std::string(answer.tool_text->text()) + "\"");
        answer.result = tool_result(text.has_value() ? text->get<std::string>() : "", false);
    }
    Json reply = Json::object();
    reply["id"] = std::move(handled.id);
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(answer.result);
    return reply;
}

McpReply reply_text(const Json& reply) {
    std::string text = mcp_json_text(reply);
    text.push_back('\n');
    return McpReply(std::move(text));
}

}  // namespace

McpReply::McpReply(std::string text) : m_text(std::move(text)) {}
McpReply::McpReply(ReplyBuffer text) : m_text(std::move(text)) {}

// The view points into this object, so it must not be used after the McpReply is destroyed, moved
// or assigned to.
std::string_view McpReply::text() const {
    if (const auto* small = std::get_if<std::string>(&m_text)) return *small;
    return std::get<ReplyBuffer>(m_text).text();
}

std::optional<Json> mcp_handle_request(Json request) {
    auto handled = handle(std::move(request));
    if (!handled) return std::nullopt;
    return reply_json(std::move(*handled));
}

std::optional<McpReply> mcp_reply_line(std::string_view line) {
    std::string_view trimmed = trim_white_space(line);
    // A blank line gets no reply, not a parse error.
    if (trimmed.empty()) return std::nullopt;
    auto parsed = parse_json(trimmed);
    if (!parsed.has_value()) {
        // No id could be read from the line, so the reply carries a null one.
        return reply_text(error_reply(nullptr, RpcError{-32700, "parse error: " + parsed.error()}));
    }
    auto handled = handle(std::move(parsed).value());
    if (!handled) return std::nullopt;
    if (!handled->answer.tool_text) return reply_text(reply_json(std::move(*handled)));
    // A command's output goes out in the buffer it was escaped into, the reply written around it.
    ReplyBuffer text = std::move(*handled->answer.tool_text);
    // The text is already escaped and must not be escaped again. With id 7 and output ok the line
    // becomes
    // {"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}],"isError":false}},
    // followed by the line feed that reply_text adds to other replies.
    text.prepend(R"({"id":)" + mcp_json_text(handled->id) +
                 R"(,"jsonrpc":"2.0","result":{"content":[{"text":")");
    text.append("\",\"type\":\"text\"}],\"isError\":false}}\n");
    return McpReply(std::move(text));
}

}  // namespace vashel
