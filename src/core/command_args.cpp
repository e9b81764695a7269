/*
 * Turns the JSON arguments of one call into typed values. Each getter first looks up its key
 * through required or optional, then hands the result to a shared helper that runs a JSON reader
 * on it. Lookup failures already carry the full argument-error text and pass through unchanged,
 * while a reader's failure is a bare cause that error_text wraps.
 */
#include "core/command_args.h"

#include <fmt/format.h>

namespace vashel {

CommandArgs::CommandArgs(std::string_view command, const Json* object)
    : m_command(command), m_object(object) {}

std::string CommandArgs::error_text(std::string_view key, std::string_view cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, cause);
}

// A null value under the key counts as present here and goes on to the reader, which decides
// whether to accept it. For command `open` and key `id`, an absent key gives "invalid args `id`
// for command `open`: command open missing required key id".
Expected<const Json*> CommandArgs::required(std::string_view key) const {
    if (m_object == nullptr) {
        return unexpected(error_text(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                             "bytes payload",
                             m_command, key)));
    }
    if (m_object->is_object()) {
        auto it = m_object->find(key);
        // Points into the caller's JSON, so that object must outlive the pointer and stay
        // unmodified while it is used.
        if (it != m_object->end()) return &*it;
    }
    return unexpected(
        error_text(key, fmt::format("command {} missing required key {}", m_command, key)));
}

// Success with nullptr means "not given", while an error means the call had no JSON arguments at
// all. Callers must check for both.
Expected<const Json*> CommandArgs::optional(std::string_view key) const {
    if (m_object == nullptr) {
        return unexpected(error_text(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                             "bytes payload",
                             m_command, key)));
    }
    // Arguments that are JSON but no object, such as an array, hold no keys, so an optional key
    // counts as absent.
    if (!m_object->is_object()) return static_cast<const Json*>(nullptr);
    auto it = m_object->find(key);
    if (it == m_object->end() || it->is_null()) return static_cast<const Json*>(nullptr);
    return &*it;
}

namespace {

// The lookup error is returned as it is, because wrapping it again would repeat the "invalid args"
// prefix.
template <typename T, typename Reader>
Expected<T> read_required(const CommandArgs& args, Expected<const Json*> value,
                          std::string_view key, Reader reader) {
    if (!value.has_value()) return unexpected(std::move(value).error());
    auto read = reader(*value.value());
    if (!read.has_value()) return unexpected(args.error_text(key, read.error()));
    return T(std::move(read).value());
}

// A null pointer ends in an empty optional before the reader runs, so a present value of the wrong
// type is still an error and is not taken as absent.
template <typename T, typename Reader>
Expected<std::optional<T>> read_optional(const CommandArgs& args, Expected<const Json*> value,
                                         std::string_view key, Reader reader) {
    if (!value.has_value()) return unexpected(std::move(value).error());
    if (value.value() == nullptr) return std::optional<T>();
    auto read = reader(*value.value());
    if (!read.has_value()) return unexpected(args.error_text(key, read.error()));
    return std::optional<T>(T(std::move(read).value()));
}

}  // namespace

Expected<std::string> CommandArgs::text(std::string_view key) const {
    return read_required<std::string>(*this, required(key), key, json_read_string);
}
Expected<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) const {
    return read_optional<std::string>(*this, optional(key), key, json_read_string);
}
Expected<uint16_t> CommandArgs::u16(std::string_view key) const {
    return read_required<uint16_t>(*this, required(key), key, json_read_u16);
}
Expected<uint32_t> CommandArgs::u32(std::string_view key) const {
    return read_required<uint32_t>(*this, required(key), key, json_read_u32);
}
Expected<std::optional<uint32_t>> CommandArgs::opt_u32(std::string_view key) const {
    return read_optional<uint32_t>(*this, optional(key), key, json_read_u32);
}
Expected<std::optional<uint64_t>> CommandArgs::opt_u64(std::string_view key) const {
    return read_optional<uint64_t>(*this, optional(key), key, json_read_u64);
}
Expected<std::optional<int64_t>> CommandArgs::opt_i64(std::string_view key) const {
    return read_optional<int64_t>(*this, optional(key), key, json_read_i64);
}
Expected<bool> CommandArgs::boolean(std::string_view key) const {
    return read_required<bool>(*this, required(key), key, json_read_bool);
}
Expected<std::optional<bool>> CommandArgs::opt_bool(std::string_view key) const {
    return read_optional<bool>(*this, optional(key), key, json_read_bool);
}
Expected<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
    return read_required<std::vector<std::string>>(*this, required(key), key,
                                                   json_read_string_list);
}
// Returns a copy, so the result stays usable after the call's arguments are gone.
Expected<Json> CommandArgs::any(std::string_view key) const {
    VASHEL_ASSIGN_OR_RETURN(const Json* value, required(key));
    return Json(*value);
}

}  // namespace vashel
