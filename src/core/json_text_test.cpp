/*
 * Compares the text writer with dump_compact byte for byte, and checks the buffer and the reply
 * type built on it. The main test sends each value of a table down three paths: typed calls
 * through write_typed, a whole tree through value(), and an append to a std::string. The others
 * cover comma placement, growth, moves and prepending in JsonText, and a ReplyValue held as text
 * against one held as a tree.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/base64.h"

namespace vashel {
namespace {

// Writes a tree through the writer's typed calls, as a reply writer does from its source.
void write_typed(JsonWriter& w, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: w.null(); break;
        case Json::value_t::boolean: w.boolean(v.get<bool>()); break;
        case Json::value_t::number_integer: w.integer(v.get<int64_t>()); break;
        // Kept apart from the signed case because the largest uint64_t does not fit an int64_t.
        case Json::value_t::number_unsigned: w.unsigned_integer(v.get<uint64_t>()); break;
        case Json::value_t::number_float: w.real(v.get<double>()); break;
        case Json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
        case Json::value_t::array:
            w.begin_array();
            for (const Json& item : v)
                write_typed(w, item);
            w.end_array();
            break;
        case Json::value_t::object:
            w.begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The key must come directly before the recursive call, which writes exactly one
                // value for it.
                w.key(it.key());
                write_typed(w, it.value());
            }
            w.end_object();
            break;
        default: w.value(v);
    }
}

std::string bytes(const char* data, size_t n) {
    // The explicit length keeps NUL bytes inside the text; building from the pointer alone would
    // stop at the first.
    return std::string(data, n);
}

std::string every_control_byte() {
    std::string text;
    for (int c = 0; c < 0x20; ++c)
        text.push_back(static_cast<char>(c));
    // 0x7f lies outside the escaped range and must come out unchanged. The text is 33 bytes long,
    // so when it is doubled the second copy sits one place further along in the eight-byte words.
    return text + "\x7f";
}

// Every cell form a reply carries, written by the text writer, must come out byte for byte as
// the tree writer writes the same value: the page and the tests cannot tell the two apart.
TEST(JsonWriter, WritesWhatTheTreeWriterWrites) {
    struct Case {
        const char* label;
        Json value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Several texts aim at the word-wise scan. In the quotes case the quote is byte 7 and the
    // first backslash byte 15, the last of their words, and the other two fall in the tail. The
    // long text is 625 clean words and then a newline alone in the tail, and it also outgrows the
    // first 4096-byte block. The invalid UTF-8 cases take the path through dump_compact.
    const Case cases[] = {
        {"NUL inside a text", Json(bytes("a\0b", 3))},
        {"every control byte twice", Json(every_control_byte() + every_control_byte())},
        {"quotes and backslashes on word edges", Json("abcdefg\"hijklmn\\\\\"")},
        {"multi-byte UTF-8", Json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF")},
        {"a lone continuation byte", Json(bytes("ok\x80ok", 5))},
        {"a sequence cut short", Json(bytes("abc\xE2\x82", 5))},
        {"a cut sequence before ASCII", Json(bytes("ab\xC3(cdefgh\xFF", 11))},
        {"an overlong NUL", Json(bytes("\xC0\x80", 2))},
        {"a surrogate half", Json(bytes("\xED\xA0\x80x", 4))},
        {"above U+10FFFF", Json(bytes("\xF4\x90\x80\x80", 4))},
        {"Latin-1 bytes", Json(bytes("na\xEFve \xE9t\xE9", 9))},
        {"empty text", Json("")},
        {"a long plain text", Json(std::string(5000, 'x') + "\n")},
        {"blob as base64", Json(base64_encode(bytes("\0\xff\x10\x80", 4)))},
        {"NULL", Json()},
        {"true and false", Json::array({true, false})},
        {"integer bounds",
         Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      int64_t{0}, int64_t{-1}})},
        {"unsigned above the signed range", Json(std::numeric_limits<uint64_t>::max())},
        {"floats",
         Json::array({0.1, 2.5, 100.0, 1e20, 1e21, 1e-7, -0.0, 5e-324, 1.7976931348623157e308,
                      1.0 / 3.0, 123456789.125, static_cast<double>(3.4028235e38f)})},
        {"non-finite floats become null", Json::array({std::nan(""), inf, -inf})},
        {"keys with escapes", Json{{"a\"b", 1}, {bytes("\x01\xff", 2), 2}, {"", 3}}},
        {"empty containers", Json{{"o", Json::object()}, {"a", Json::array()}}},
        {"a result page",
         Json{{"columns", Json::array({Json{{"name", "id"}, {"dataType", "INT4"}}})},
              {"rows", Json::array({Json{{"id", 1}, {"t", "x"}}, Json{{"id", Json()}, {"t", ""}}})},
              {"totalCount", Json()},
              {"executionTimeMs", 12u},
              {"executedSql", "SELECT *\nFROM \"t\""}}},
    };
    for (const Case& c : cases) {
        JsonText text;
        JsonWriter w(text);
        write_typed(w, c.value);
        EXPECT_EQ(text.view(), dump_compact(c.value)) << c.label;

        JsonText whole;
        // The writer is a temporary, but it only refers to `whole`, so the text outlives it.
        JsonWriter(whole).value(c.value);
        EXPECT_EQ(whole.view(), dump_compact(c.value)) << c.label << " (as a tree)";

        // Text already present shows that the call appends and does not overwrite.
        std::string appended = "prefix";
        append_json_value(appended, c.value);
        EXPECT_EQ(appended, "prefix" + dump_compact(c.value)) << c.label << " (into a string)";
    }
}

TEST(JsonWriter, OptionalTextsAndMixedValues) {
    JsonText text;
    JsonWriter w(text);
    // Puts an empty object, a filled one and a number side by side, where a comma flag left over
    // from an inner level would show. The quote in the first key must be escaped by key_text,
    // since written_key copies its bytes unchanged.
    w.begin_array()
        .optional_string(std::nullopt)
        .optional_string(std::string("x"))
        .value(Json{{"k", {1, 2}}})
        .begin_object()
        .end_object()
        .begin_object()
        .written_key(JsonWriter::key_text("a\"b"))
        .integer(1)
        .written_key(JsonWriter::key_text("c"))
        .null()
        .end_object()
        .integer(-3)
        .end_array();
    EXPECT_EQ(text.view(), R"([null,"x",{"k":[1,2]},{},{"a\"b":1,"c":null},-3])");
}

// A text grown far past its first block keeps every byte in order, and a move hands the buffer
// over whole.
TEST(JsonText, GrowsAndMoves) {
    JsonText text;
    std::string expected;
    // The pieces add up to 1,288,890 bytes, so the buffer doubles nine times from its first 4096.
    for (int i = 0; i < 200000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        // Every third piece goes in byte by byte, so both push_back and append meet a full buffer.
        if (i % 3 == 0) {
            for (char c : piece)
                text.push_back(c);
        } else {
            text.append(piece);
        }
        expected += piece;
    }
    EXPECT_EQ(text.view(), expected);
    JsonText moved(std::move(text));
    EXPECT_TRUE(text.empty());  // NOLINT: a moved-from text is empty by contract
    EXPECT_EQ(moved.view(), expected);
    JsonText assigned;
    // Gives the target a buffer of its own, which the move must replace and not extend.
    assigned.append("old");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), expected.size());

    // A head put in front afterwards, into a text with and without room to spare.
    for (const std::string& body : {std::string(), std::string("]}"), expected}) {
        // The empty body starts with no buffer and `]}` leaves plenty of room. The long body is
        // appended in one call to an empty text, which makes the capacity exactly its size, so the
        // head forces a growth.
        JsonText text;
        text.append(body);
        text.prepend("{\"a\":[");
        text.prepend("");
        EXPECT_EQ(text.view(), "{\"a\":[" + body);
    }
}

TEST(ReplyValue, TextAndTreeGiveTheSameBytes) {
    const Json tree = {{"a", 1}, {"b", "two"}};
    JsonText text;
    JsonWriter(text).value(tree);
    // Only the text is set here and `value` stays null, so equal bytes below can only come from
    // the text.
    const ReplyValue written(std::move(text));
    const ReplyValue plain(tree);
    std::string a = "{\"ok\":", b = "{\"ok\":";
    written.append_to(a);
    plain.append_to(b);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(written.is_text());
    EXPECT_FALSE(plain.is_text());
    // Parses the text back, which shows that it is a complete JSON value as well as the right
    // bytes.
    EXPECT_EQ(written.to_json(), tree);
}

}  // namespace
}  // namespace vashel
