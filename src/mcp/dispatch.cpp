#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/unicode.h"
#include "core/utf8.h"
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
    return sorted_copy(result);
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

// Per byte: 0 copies it, 1 takes a two-character escape, 2 a \u00XX escape.
constexpr std::array<unsigned char, 256> make_escape_table() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 2;
    for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'})
        table[c] = 1;
    return table;
}
constexpr auto kEscapes = make_escape_table();

// True when one of the 8 bytes at `at` needs an escape (below 0x20, '"' or '\\'), so that plain
// runs are skipped a word at a time.
bool word_needs_escape(const char* at) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t control = (w - 0x20 * kOnes) & ~w & kHigh;
    return (control | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) != 0;
}

// Appends `text` as a JSON string, as dump_compact writes valid UTF-8. Sized first and copied in
// runs: replies of many megabytes are common.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t size = text.size() + 2;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) {
            i += 7;
            continue;
        }
        const unsigned char kind = kEscapes[static_cast<unsigned char>(text[i])];
        size += kind == 0 ? 0 : kind == 1 ? 1 : 5;
    }
    const size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    *p++ = '"';
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) {
            i += 7;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const unsigned char kind = kEscapes[c];
        if (kind == 0) continue;
        std::memcpy(p, text.data() + run, i - run);
        p += i - run;
        run = i + 1;
        *p++ = '\\';
        if (kind == 2) {
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 0xF];
            continue;
        }
        switch (c) {
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default: *p++ = static_cast<char>(c);
        }
    }
    std::memcpy(p, text.data() + run, text.size() - run);
    p += text.size() - run;
    *p = '"';
}

// The compact text of `value`, as dump_compact writes it.
void append_compact(std::string& out, const Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (is_utf8_text(text)) return append_json_string(out, text);
        out += dump_compact(value);
        return;
    }
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            append_compact(out, Json(key));
            out.push_back(':');
            append_compact(out, member);
        }
        out.push_back('}');
        return;
    }
    if (value.is_array()) {
        out.push_back('[');
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out.push_back(',');
            append_compact(out, value[i]);
        }
        out.push_back(']');
        return;
    }
    out += dump_compact(value);
}

}  // namespace

bool is_utf8_text(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word & 0x8080808080808080ull) return is_valid_utf8(text.substr(i));
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) & 0x80) return is_valid_utf8(text.substr(i));
    }
    return true;
}

std::string mcp_json_text(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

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
    // Every object built here already has its members in key order; only the copied id may not.
    if (answer.error) return error_reply(sorted_copy(*id), *answer.error);
    Json reply = Json::object();
    reply["id"] = sorted_copy(*id);
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(answer.result);
    return reply;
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
    std::string text = mcp_json_text(reply);
    text.push_back('\n');
    return text;
}

}  // namespace vashel
