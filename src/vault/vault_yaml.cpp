#include "vault/internal/vault_yaml.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <yaml.h>

#include <array>
#include <cstring>
#include <optional>

#include "vault/wipe.h"

namespace vashel {

namespace {

constexpr int kMaxDepth = 128;

std::optional<size_t> entry_field(std::string_view key) {
    if (key == "id") return 0;
    if (key == "name") return 1;
    if (key == "secret") return 2;
    return std::nullopt;
}

void cleanse_buffer(unsigned char* start, unsigned char* end) {
    if (start != nullptr && end > start) OPENSSL_cleanse(start, static_cast<size_t>(end - start));
}

// ---- writer ----

class Emitter {
  public:
    Emitter() {
        m_ok = yaml_emitter_initialize(&m_emitter) != 0;
        if (!m_ok) return;
        yaml_emitter_set_output(&m_emitter, &Emitter::write_handler, this);
        yaml_emitter_set_unicode(&m_emitter, 1);
        yaml_emitter_set_width(&m_emitter, -1);
        yaml_emitter_set_indent(&m_emitter, 2);
    }
    ~Emitter() {
        if (!m_ok) return;
        cleanse_buffer(m_emitter.buffer.start, m_emitter.buffer.end);
        cleanse_buffer(m_emitter.raw_buffer.start, m_emitter.raw_buffer.end);
        yaml_emitter_delete(&m_emitter);
    }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    bool stream_start() {
        yaml_event_t e;
        return m_ok && yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING) && emit(e);
    }
    bool stream_end() {
        yaml_event_t e;
        return yaml_stream_end_event_initialize(&e) && emit(e);
    }
    bool document_start() {
        yaml_event_t e;
        return yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1) && emit(e);
    }
    bool document_end() {
        yaml_event_t e;
        return yaml_document_end_event_initialize(&e, 1) && emit(e);
    }
    bool mapping_start() {
        yaml_event_t e;
        return yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1,
                                                   YAML_BLOCK_MAPPING_STYLE) &&
               emit(e);
    }
    bool mapping_end() {
        yaml_event_t e;
        return yaml_mapping_end_event_initialize(&e) && emit(e);
    }
    bool sequence_start(bool empty) {
        yaml_event_t e;
        return yaml_sequence_start_event_initialize(
                   &e, nullptr, nullptr, 1,
                   empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE) &&
               emit(e);
    }
    bool sequence_end() {
        yaml_event_t e;
        return yaml_sequence_end_event_initialize(&e) && emit(e);
    }
    bool key(const char* text) { return scalar(text, YAML_PLAIN_SCALAR_STYLE); }
    bool value(const std::string& text) { return scalar(text, YAML_DOUBLE_QUOTED_SCALAR_STYLE); }

    std::string error() const {
        if (m_problem != nullptr) return m_problem;
        return m_emitter.problem != nullptr ? m_emitter.problem : "unable to emit YAML";
    }
    std::string& output() { return m_out; }

  private:
    bool scalar(std::string_view text, yaml_scalar_style_t style) {
        yaml_event_t e;
        const auto* bytes = reinterpret_cast<const yaml_char_t*>(text.data());
        if (yaml_scalar_event_initialize(&e, nullptr, nullptr, const_cast<yaml_char_t*>(bytes),
                                         static_cast<int>(text.size()), 1, 1, style) == 0) {
            m_problem = "a text is not valid UTF-8";
            return false;
        }
        return emit(e);
    }

    bool emit(yaml_event_t& event) { return yaml_emitter_emit(&m_emitter, &event) != 0; }

    static int write_handler(void* self, unsigned char* buffer, size_t size) {
        static_cast<Emitter*>(self)->m_out.append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    yaml_emitter_t m_emitter{};
    bool m_ok = false;
    std::string m_out;
    const char* m_problem = nullptr;
};

// ---- reader ----

class EventReader {
  public:
    explicit EventReader(std::string_view text) {
        yaml_parser_initialize(&m_parser);
        yaml_parser_set_input_string(&m_parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~EventReader() {
        release();
        cleanse_buffer(m_parser.buffer.start, m_parser.buffer.end);
        cleanse_buffer(m_parser.raw_buffer.start, m_parser.raw_buffer.end);
        yaml_parser_delete(&m_parser);
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // Moves to the next event; the current one is released (its scalar wiped).
    Status next() {
        release();
        if (yaml_parser_parse(&m_parser, &m_event) == 0) return unexpected(parser_error());
        m_has_event = true;
        if (m_event.type == YAML_ALIAS_EVENT) {
            return unexpected(at_mark("aliases are not supported", m_event.start_mark));
        }
        return {};
    }

    yaml_event_type_t type() const { return m_event.type; }
    std::string scalar_text() const {
        return std::string(reinterpret_cast<const char*>(m_event.data.scalar.value),
                           m_event.data.scalar.length);
    }
    bool is_plain_scalar() const {
        return m_event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
               m_event.data.scalar.tag == nullptr;
    }

    // How the current event is named in a type message: by its kind only, since every text of
    // the payload may be a secret.
    std::string describe() const {
        switch (m_event.type) {
            case YAML_MAPPING_START_EVENT: return "map";
            case YAML_SEQUENCE_START_EVENT: return "sequence";
            case YAML_SCALAR_EVENT: break;
            default: return "unexpected event";
        }
        const std::string text = scalar_text();
        if (is_plain_scalar()) {
            if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
                return "unit value";
            if (text == "true" || text == "True" || text == "TRUE" || text == "false" ||
                text == "False" || text == "FALSE") {
                return "boolean";
            }
            if (looks_integer(text)) return "integer";
        }
        return "string";
    }

    std::string type_error(std::string_view expected) const {
        return at_mark(fmt::format("invalid type: {}, expected {}", describe(), expected),
                       m_event.start_mark);
    }

    std::string at_mark(std::string_view message, const yaml_mark_t& mark) const {
        return fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
    }

    // Skips the value whose first event is current (a whole mapping or sequence).
    Status skip_value() {
        int depth = 0;
        for (;;) {
            switch (m_event.type) {
                case YAML_MAPPING_START_EVENT:
                case YAML_SEQUENCE_START_EVENT:
                    if (++depth > kMaxDepth) {
                        return unexpected(at_mark("recursion limit exceeded", m_event.start_mark));
                    }
                    break;
                case YAML_MAPPING_END_EVENT:
                case YAML_SEQUENCE_END_EVENT: --depth; break;
                default: break;
            }
            if (depth == 0) return {};
            VASHEL_TRY(next());
        }
    }

  private:
    static bool looks_integer(const std::string& text) {
        size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
        if (i == text.size()) return false;
        for (; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
        }
        return true;
    }

    void release() {
        if (!m_has_event) return;
        if (m_event.type == YAML_SCALAR_EVENT && m_event.data.scalar.value != nullptr) {
            OPENSSL_cleanse(m_event.data.scalar.value, m_event.data.scalar.length);
        }
        yaml_event_delete(&m_event);
        m_has_event = false;
    }

    std::string parser_error() const {
        std::string message = m_parser.problem != nullptr ? m_parser.problem : "invalid YAML";
        message = at_mark(message, m_parser.problem_mark);
        if (m_parser.context != nullptr) {
            message += ", " + at_mark(m_parser.context, m_parser.context_mark);
        }
        return message;
    }

    yaml_parser_t m_parser{};
    yaml_event_t m_event{};
    bool m_has_event = false;
};

// Reads one entry; the current event is its first.
Expected<VaultEntry> read_entry(EventReader& reader) {
    if (reader.type() != YAML_MAPPING_START_EVENT) {
        return unexpected(reader.type_error("struct VaultEntry"));
    }
    std::array<std::optional<std::string>, 3> fields;
    static constexpr std::array<const char*, 3> kNames = {"id", "name", "secret"};
    for (;;) {
        VASHEL_TRY(reader.next());
        if (reader.type() == YAML_MAPPING_END_EVENT) break;
        if (reader.type() != YAML_SCALAR_EVENT) {
            return unexpected(reader.type_error("field identifier"));
        }
        const std::optional<size_t> index = entry_field(reader.scalar_text());
        VASHEL_TRY(reader.next());
        if (!index) {
            VASHEL_TRY(reader.skip_value());
            continue;
        }
        if (fields[*index]) {
            return unexpected(fmt::format("duplicate field `{}`", kNames[*index]));
        }
        if (reader.type() != YAML_SCALAR_EVENT) return unexpected(reader.type_error("a string"));
        fields[*index] = reader.scalar_text();
    }
    if (!fields[0]) return unexpected(std::string("missing field `id`"));
    if (!fields[2]) return unexpected(std::string("missing field `secret`"));
    return VaultEntry{std::move(*fields[0]), fields[1] ? std::move(*fields[1]) : std::string(),
                      std::move(*fields[2])};
}

Status read_entries(EventReader& reader, std::vector<VaultEntry>& entries) {
    if (reader.type() == YAML_SCALAR_EVENT && reader.is_plain_scalar() &&
        reader.describe() == "unit value") {
        return {};  // null reads as absent
    }
    if (reader.type() != YAML_SEQUENCE_START_EVENT) {
        return unexpected(reader.type_error("a sequence"));
    }
    for (;;) {
        VASHEL_TRY(reader.next());
        if (reader.type() == YAML_SEQUENCE_END_EVENT) return {};
        VASHEL_ASSIGN_OR_RETURN(VaultEntry entry, read_entry(reader));
        entries.push_back(std::move(entry));
    }
}

Expected<std::vector<VaultEntry>> read_payload(EventReader& reader) {
    std::vector<VaultEntry> entries;
    if (reader.type() != YAML_MAPPING_START_EVENT) {
        return unexpected(reader.type_error("struct VaultPayload"));
    }
    bool seen = false;
    for (;;) {
        VASHEL_TRY(reader.next());
        if (reader.type() == YAML_MAPPING_END_EVENT) return entries;
        if (reader.type() != YAML_SCALAR_EVENT) {
            return unexpected(reader.type_error("field identifier"));
        }
        const bool is_entries = reader.scalar_text() == "entries";
        VASHEL_TRY(reader.next());
        if (!is_entries) {
            VASHEL_TRY(reader.skip_value());
            continue;
        }
        if (seen) return unexpected(std::string("duplicate field `entries`"));
        seen = true;
        VASHEL_TRY(read_entries(reader, entries));
    }
}

}  // namespace

Expected<std::string> write_vault_payload_yaml(const std::vector<VaultEntry>& entries) {
    Emitter emitter;
    bool ok = emitter.stream_start() && emitter.document_start() && emitter.mapping_start() &&
              emitter.key("entries") && emitter.sequence_start(entries.empty());
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        const VaultEntry& entry = entries[i];
        ok = emitter.mapping_start() && emitter.key("id") && emitter.value(entry.id) &&
             emitter.key("name") && emitter.value(entry.name) && emitter.key("secret") &&
             emitter.value(entry.secret) && emitter.mapping_end();
    }
    ok = ok && emitter.sequence_end() && emitter.mapping_end() && emitter.document_end() &&
         emitter.stream_end();
    if (!ok) {
        wipe_string(emitter.output());
        return unexpected(emitter.error());
    }
    return std::move(emitter.output());
}

Expected<std::vector<VaultEntry>> read_vault_payload_yaml(std::string_view text) {
    EventReader reader(text);
    VASHEL_TRY(reader.next());  // stream start
    VASHEL_TRY(reader.next());
    if (reader.type() == YAML_STREAM_END_EVENT) {
        return unexpected(std::string("EOF while parsing a value"));
    }
    VASHEL_TRY(reader.next());  // the document's first node
    auto entries = read_payload(reader);
    if (!entries.has_value()) return entries;
    auto finish = [&]() -> Status {
        VASHEL_TRY(reader.next());  // document end
        VASHEL_TRY(reader.next());
        if (reader.type() != YAML_STREAM_END_EVENT) {
            return unexpected(std::string(
                "deserializing from YAML containing more than one document is not supported"));
        }
        return {};
    };
    if (auto done = finish(); !done.has_value()) {
        wipe_entries(entries.value());
        return unexpected(std::move(done).error());
    }
    return entries;
}

}  // namespace vashel
