/*
 * Converts SSH connection settings between JSON and their C++ record, and wraps the record in a
 * connect request. Reading is driven by one table that pairs each JSON key with a reader for its
 * member; the object form looks fields up by key, the array form by position in the same table.
 * Writing is spelled out by hand in to_json, so a new field has to be added both there and in the
 * table to survive a round trip.
 */
#include "ssh/ssh_records.h"

#include <fmt/format.h>

#include <array>
#include <functional>

namespace vashel {

std::string_view ssh_auth_method_display(SshAuthMethod method) {
    return method == SshAuthMethod::Key ? "Key" : "Password";
}

std::string_view ssh_auth_method_json(SshAuthMethod method) {
    return method == SshAuthMethod::Key ? "key" : "password";
}

namespace {

constexpr std::string_view kMethodVariants = "expected `password` or `key`";

// Matches the lower-case JSON spelling exactly, so the display form "Key" is refused as an unknown
// variant.
Expected<SshAuthMethod> method_from_name(const std::string& name) {
    if (name == "password") return SshAuthMethod::Password;
    if (name == "key") return SshAuthMethod::Key;
    return unexpected(fmt::format("unknown variant `{}`, {}", name, kMethodVariants));
}

using FieldReader = std::function<Status(SshConnectionInput&, const Json&)>;

// Builds a reader bound to one member. JSON null leaves the member empty, the same result as a
// missing key; other values go through `read`, whose error is passed on with the member unchanged.
template <typename T, typename Read>
FieldReader optional_field(std::optional<T> SshConnectionInput::*member, Read read) {
    return [member, read](SshConnectionInput& input, const Json& value) -> Status {
        if (value.is_null()) return ok_status();
        VASHEL_ASSIGN_OR_RETURN(T parsed, read(value));
        input.*member = std::move(parsed);
        return ok_status();
    };
}

// Unlike the optional kind, null gets no special treatment here: it goes to `read` like other
// values.
template <typename T, typename Read>
FieldReader required_field(T SshConnectionInput::*member, Read read) {
    return [member, read](SshConnectionInput& input, const Json& value) -> Status {
        VASHEL_ASSIGN_OR_RETURN(T parsed, read(value));
        input.*member = std::move(parsed);
        return ok_status();
    };
}

// One row of the table. `required` only decides what happens when the field is absent; a value
// that is present goes through `read` either way.
struct FieldSpec {
    std::string_view key;
    bool required;
    FieldReader read;
};

// The row order is part of the format: a field's index here is its position in the array form, so
// moving a row changes the meaning of existing arrays. The array size must match the number of
// rows, because a spare row would have an empty key and an empty reader. The table is built once,
// on first use.
const std::array<FieldSpec, 14>& field_specs() {
    static const std::array<FieldSpec, 14> specs = {{
        {"name", false, optional_field(&SshConnectionInput::name, json_read_string)},
        {"host", true, required_field(&SshConnectionInput::host, json_read_string)},
        {"port", true, required_field(&SshConnectionInput::port, json_read_u16)},
        {"user", true, required_field(&SshConnectionInput::user, json_read_string)},
        {"securityType", true,
         required_field(&SshConnectionInput::security_type, read_ssh_auth_method)},
        {"password", false, optional_field(&SshConnectionInput::password, json_read_string)},
        {"keyPath", false, optional_field(&SshConnectionInput::key_path, json_read_string)},
        {"keyValue", false, optional_field(&SshConnectionInput::key_value, json_read_string)},
        {"vaultId", false, optional_field(&SshConnectionInput::vault_id, json_read_string)},
        {"keepAliveIntervalMs", false,
         optional_field(&SshConnectionInput::keep_alive_interval_ms, json_read_u64)},
        {"maxKeepAliveCount", false,
         optional_field(&SshConnectionInput::max_keep_alive_count, json_read_u32)},
        {"readyTimeoutMs", false,
         optional_field(&SshConnectionInput::ready_timeout_ms, json_read_u64)},
        {"compression", false, optional_field(&SshConnectionInput::compression, json_read_bool)},
        {"allowMcpHeadless", false,
         optional_field(&SshConnectionInput::allow_mcp_headless, json_read_bool)},
    }};
    return specs;
}

// Walks the table rather than the input, so unknown keys are ignored and the first problem in
// table order is the one reported. An empty object gives "missing field `host`", as `name` before
// it is optional.
Expected<SshConnectionInput> read_object_form(const Json& value) {
    SshConnectionInput input;
    for (const auto& spec : field_specs()) {
        auto it = value.find(std::string(spec.key));
        if (it == value.end()) {
            if (spec.required) return unexpected(fmt::format("missing field `{}`", spec.key));
            continue;
        }
        VASHEL_TRY(spec.read(input, *it));
    }
    return input;
}

// Accepts 5 to 14 elements, because the last required field, securityType, sits at index 4. [null,
// "h", 22, "u", "key"] is complete, with null standing for no name.
Expected<SshConnectionInput> read_array_form(const Json& value) {
    const auto& specs = field_specs();
    if (value.size() > specs.size()) {
        return unexpected(
            fmt::format("invalid length {}, expected struct SshConnectionInput "
                        "with {} elements",
                        value.size(), specs.size()));
    }
    SshConnectionInput input;
    for (size_t i = 0; i < specs.size(); ++i) {
        // The input has run out. Trailing optional fields stay empty, but a required one is an
        // error: an array of 2 stops at index 2, the port, with "invalid length 2".
        if (i >= value.size()) {
            if (specs[i].required) {
                return unexpected(
                    fmt::format("invalid length {}, expected struct "
                                "SshConnectionInput with {} elements",
                                value.size(), specs.size()));
            }
            continue;
        }
        VASHEL_TRY(specs[i].read(input, value[i]));
    }
    return input;
}

}  // namespace

// Takes a plain name, "key", or an object with that name as its single key and null as the value,
// {"key": null}. A non-null value such as {"key": 1} is refused, since the variants carry no data.
Expected<SshAuthMethod> read_ssh_auth_method(const Json& value) {
    if (value.is_string()) return method_from_name(value.get<std::string>());
    if (value.is_object() && value.size() == 1) {
        const auto& entry = value.items().begin();
        if (!entry.value().is_null()) {
            return unexpected(json_type_message(entry.value(), "unit variant"));
        }
        return method_from_name(entry.key());
    }
    return unexpected(json_type_message(value, "enum SshAuthMethod"));
}

Expected<SshConnectionInput> read_ssh_connection_input(const Json& value) {
    if (value.is_object()) return read_object_form(value);
    if (value.is_array()) return read_array_form(value);
    return unexpected(json_type_message(value, "struct SshConnectionInput"));
}

// Empty optionals are left out rather than written as null. The password and key text are included
// when set, so the result is as secret as the input.
Json to_json(const SshConnectionInput& input) {
    Json out = Json::object();
    if (input.name) out["name"] = *input.name;
    out["host"] = input.host;
    out["port"] = input.port;
    out["user"] = input.user;
    out["securityType"] = std::string(ssh_auth_method_json(input.security_type));
    if (input.password) out["password"] = *input.password;
    if (input.key_path) out["keyPath"] = *input.key_path;
    if (input.key_value) out["keyValue"] = *input.key_value;
    if (input.vault_id) out["vaultId"] = *input.vault_id;
    if (input.keep_alive_interval_ms) out["keepAliveIntervalMs"] = *input.keep_alive_interval_ms;
    if (input.max_keep_alive_count) out["maxKeepAliveCount"] = *input.max_keep_alive_count;
    if (input.ready_timeout_ms) out["readyTimeoutMs"] = *input.ready_timeout_ms;
    if (input.compression) out["compression"] = *input.compression;
    if (input.allow_mcp_headless) out["allowMcpHeadless"] = *input.allow_mcp_headless;
    return out;
}

SshConnectRequest make_ssh_connect_request(SshConnectionInput input) {
    SshConnectRequest request;
    request.host = input.host;
    request.user = input.user;
    request.name = input.name;
    request.port = input.port;
    // The move comes last: the four fields above are copied out of `input`, which must still be
    // intact when they are read.
    request.input = std::move(input);
    return request;
}

}  // namespace vashel
