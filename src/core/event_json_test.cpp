/*
 * Compares append_event_json with dump_compact over payloads chosen to put escapes, multi-byte
 * characters and invalid bytes at awkward positions, then parses the result back.
 */
#include "core/event_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vashel {
namespace {

// Bytes 00 to 1F, then DEL, which JSON lets through unescaped. That makes 33 bytes, so a second
// copy sits one byte later within the eight-byte words.
std::string all_control_bytes() {
    std::string text;
    for (int c = 0; c < 0x20; ++c)
        text.push_back(static_cast<char>(c));
    return text + "\x7f";
}

// The fast path must write exactly what the general JSON writer writes, wherever an escape
// falls relative to the eight-byte words it tests.
TEST(EventJson, WritesWhatTheGeneralWriterWrites) {
    struct Case {
        const char* label;
        std::string name;
        Json payload;
    };
    // In the word-edge case the backslashes are at offsets 7 and 16: the last byte of the first
    // word and the first of the third.
    const Case cases[] = {
        {"empty text", "terminal-output:a", Json("")},
        {"plain words", "terminal-output:a", Json(std::string(1000, 'x') + "tail")},
        {"quote in the first word", "e", Json("ab\"cdefghijk")},
        {"backslash on a word edge", "e", Json("abcdefg\\hijklmno\\")},
        {"escape in a short tail", "e", Json("abcdefgh\n\r")},
        {"every control byte", "e", Json(all_control_bytes() + all_control_bytes())},
        {"ANSI colours", "e", Json("\x1b[1;31mred\x1b[0m\r\n")},
        {"multi-byte UTF-8 across words", "e",
         Json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ok")},
        {"invalid UTF-8 is replaced", "e", Json(std::string("ab\xC3(cdefgh\xFF", 11))},
        {"name with a quote", "odd\"name", Json("x")},
        {"object payload", "terminal-status:a", Json{{"status", "ready"}, {"n", 3}}},
        {"null payload", "terminal-exit:a", Json()},
        {"number payload", "e", Json(2.5)},
    };
    for (const Case& c : cases) {
        // Existing text shows that the writer appends and does not overwrite.
        std::string out = "prefix,";
        append_event_json(out, c.name, c.payload);
        EXPECT_EQ(out, "prefix," + dump_compact(Json::array({c.name, c.payload}))) << c.label;
        // Skips the seven characters of "prefix,".
        auto parsed = parse_json(out.substr(7));
        ASSERT_TRUE(parsed.has_value()) << c.label;
    }
}

}  // namespace
}  // namespace vashel
