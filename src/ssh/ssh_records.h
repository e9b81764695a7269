// The records of the SSH terminal path: the connection description the front end sends and the
// request kept for open SSH terminals. Plain values; the readers are callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

enum class SshAuthMethod { Password, Key };

// "Password" or "Key", as diagnostic lines print it.
std::string_view ssh_auth_method_display(SshAuthMethod method);
// "password" or "key", the JSON form.
std::string_view ssh_auth_method_json(SshAuthMethod method);

// Accepts "password", "key", or an object with exactly one of those keys mapped to null.
Expected<SshAuthMethod> read_ssh_auth_method(const Json& value);

struct SshConnectionInput {
    std::optional<std::string> name;
    std::string host;
    uint16_t port = 0;
    std::string user;
    SshAuthMethod security_type = SshAuthMethod::Password;
    std::optional<std::string> password;  // password, or the key's passphrase
    std::optional<std::string> key_path;
    std::optional<std::string> key_value;
    std::optional<std::string> vault_id;
    std::optional<uint64_t> keep_alive_interval_ms;
    std::optional<uint32_t> max_keep_alive_count;
    std::optional<uint64_t> ready_timeout_ms;
    std::optional<bool> compression;
    std::optional<bool> allow_mcp_headless;
};

// Reads the object form (camelCase keys, unknown keys ignored, null counts as absent) or the
// array form (the fields in declaration order). The error is the cause text.
Expected<SshConnectionInput> read_ssh_connection_input(const Json& value);

// The JSON object form, absent fields left out.
Json to_json(const SshConnectionInput& input);

// What McpSessionInfo keeps for an open SSH terminal.
struct SshConnectRequest {
    SshConnectionInput input;
    std::string host;
    std::string user;
    std::optional<std::string> name;
    uint16_t port = 0;
};

SshConnectRequest make_ssh_connect_request(SshConnectionInput input);

}  // namespace vashel
