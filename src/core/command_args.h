// Reads the arguments of one command call by key, with the argument-error texts the front end
// shows: "invalid args `{key}` for command `{command}`: {cause}". Used by the dispatcher for the
// application's commands and by the window layer for its plugin commands. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

// Every failure is the full argument-error text.
class CommandArgs {
  public:
    // `object` is the call's JSON arguments, or nullptr when the call carried a raw byte body.
    CommandArgs(std::string_view command, const Json* object);

    const std::string& command() const { return m_command; }

    Expected<std::string> text(std::string_view key) const;
    Expected<std::optional<std::string>> opt_text(std::string_view key) const;
    Expected<uint16_t> u16(std::string_view key) const;
    Expected<uint32_t> u32(std::string_view key) const;
    Expected<std::optional<uint32_t>> opt_u32(std::string_view key) const;
    Expected<std::optional<uint64_t>> opt_u64(std::string_view key) const;
    Expected<std::optional<int64_t>> opt_i64(std::string_view key) const;
    Expected<bool> boolean(std::string_view key) const;
    Expected<std::optional<bool>> opt_bool(std::string_view key) const;
    Expected<std::vector<std::string>> texts(std::string_view key) const;
    // Any JSON value, null included; only an absent key fails.
    Expected<Json> any(std::string_view key) const;

    // A named type read by its own reader, which answers the cause text on failure.
    template <typename T, typename Reader>
    Expected<T> record(std::string_view key, Reader reader) const {
        VASHEL_ASSIGN_OR_RETURN(const Json* value, required(key));
        auto read = reader(*value);
        if (!read.has_value()) return unexpected(error_text(key, read.error()));
        return T(std::move(read).value());
    }

    template <typename T, typename Reader>
    Expected<std::optional<T>> opt_record(std::string_view key, Reader reader) const {
        VASHEL_ASSIGN_OR_RETURN(const Json* value, optional(key));
        if (value == nullptr) return std::optional<T>();
        auto read = reader(*value);
        if (!read.has_value()) return unexpected(error_text(key, read.error()));
        return std::optional<T>(T(std::move(read).value()));
    }

    std::string error_text(std::string_view key, std::string_view cause) const;

  private:
    // The value under `key`; fails for a bytes payload or an absent key.
    Expected<const Json*> required(std::string_view key) const;
    // The value under `key`, or nullptr when absent or null.
    Expected<const Json*> optional(std::string_view key) const;

    std::string m_command;
    const Json* m_object;
};

}  // namespace vashel
