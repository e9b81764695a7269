/*
 * Checks the label lookup, the preview decoder and the save encoder against tables of literal
 * bytes. Most tests call one function per row; the round trip feeds the decoder's content and
 * reported encoding straight into the encoder and expects the starting bytes. The tables hold no
 * shared state, so rows can be added in any order. Byte strings with embedded zeros carry an
 * explicit length, because construction from a plain literal would stop at the first zero.
 */
#include "transfer/text_encoding.h"

#include <gtest/gtest.h>

namespace vashel {
namespace {

// Several labels share one name, so the result is the standard's name and not the label passed in.
// A no-break space inside "latin1" is not dropped, so that row matches nothing.
TEST(TextEncoding, LabelsOfTheEncodingStandard) {
    const struct {
        const char* label;
        std::optional<std::string_view> name;
    } cases[] = {
        {"utf-8", "UTF-8"},
        {" UTF8\t", "UTF-8"},
        {"latin1", "windows-1252"},
        {"ISO-8859-1", "windows-1252"},
        {"ascii", "windows-1252"},
        {"utf-16", "UTF-16LE"},
        {"UTF-16BE", "UTF-16BE"},
        {"sjis", "Shift_JIS"},
        {"ks_c_5601-1987", "EUC-KR"},
        {"gb2312", "GBK"},
        {"iso-2022-kr", "replacement"},
        {"koi8-ru", "KOI8-U"},
        {"x-user-defined", "x-user-defined"},
        {"utf-7", std::nullopt},
        {"", std::nullopt},
        {"latin\u00a01", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoding_for_label(c.label), c.name) << c.label;
}

// A byte-order mark followed by invalid UTF-8 does not count as "utf-8-bom": the mark stays in the
// content and the lone E9 becomes U+FFFD. The pair 3D D8 00 DE is D83D DE00, which joins to
// U+1F600. In windows-1252 byte 80 is the euro sign, while 81 decodes to the control character
// U+0081.
TEST(TextEncoding, PreviewDecodingChain) {
    const struct {
        std::string bytes;
        std::string content;
        std::string encoding;
    } cases[] = {
        {"", "", "utf-8"},
        {"plain é", "plain é", "utf-8"},
        {"\xEF\xBB\xBFhi", "hi", "utf-8-bom"},
        {"\xEF\xBB\xBF", "", "utf-8-bom"},
        {"\xEF\xBB\xBFh\xE9", "\xEF\xBB\xBFh\xEF\xBF\xBD", "utf-8-lossy"},
        {std::string("\xFF\xFEh\0i\0", 6), "hi", "utf-16le"},
        {std::string("\xFE\xFF\0h\0i", 6), "hi", "utf-16be"},
        // An unpaired surrogate and an odd last byte each become U+FFFD.
        {std::string("\xFF\xFE\x00\xD8h\0x", 7), "\xEF\xBF\xBDh\xEF\xBF\xBD", "utf-16le"},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", "utf-16le"},
        {"caf\xE9 \x80 \x81", "café € \xC2\x81", "windows-1252"},
    };
    for (const auto& c : cases) {
        const DecodedText decoded = decode_preview_text(c.bytes);
        EXPECT_EQ(decoded.content, c.content) << c.encoding;
        EXPECT_EQ(decoded.encoding, c.encoding) << c.content;
    }
}

TEST(TextEncoding, ReadThenSaveGivesTheBytesBack) {
    std::string every_high_byte;
    // The counter is an int because an unsigned char could never exceed 0xFF and the loop would
    // not end.
    for (int b = 0x80; b <= 0xFF; ++b)
        every_high_byte.push_back(static_cast<char>(b));
    const struct {
        std::string bytes;
        std::string encoding;
    } cases[] = {
        {"line one\nline two é\n", "utf-8"},
        {"\xEF\xBB\xBFmarked é\r\n", "utf-8-bom"},
        {std::string("\xFF\xFEh\0\xE9\0\x3D\xD8\x00\xDE", 10), "utf-16le"},
        {std::string("\xFE\xFF\0h\0\xE9\xD8\x3D\xDE\x00", 10), "utf-16be"},
        {"plain " + every_high_byte, "windows-1252"},
    };
    for (const auto& c : cases) {
        const DecodedText decoded = decode_preview_text(c.bytes);
        // Fatal on a mismatch, since the save below would otherwise exercise another encoding than
        // the row names.
        ASSERT_EQ(decoded.encoding, c.encoding);
        auto encoded = encode_for_save(decoded.content, decoded.encoding);
        ASSERT_TRUE(encoded.has_value()) << encoded.error();
        EXPECT_EQ(*encoded, c.bytes) << c.encoding;
    }
}

// An unknown label, "utf-8-lossy" and "replacement" all write UTF-8. For "utf-8-bom" and the
// UTF-16 labels the output has exactly one mark, whether or not the content already starts with
// U+FEFF. In x-user-defined, U+F780 is written as byte 80.
TEST(TextEncoding, SavingWithEachKindOfLabel) {
    const struct {
        std::string content;
        std::string encoding;
        std::string bytes;
    } cases[] = {
        {"€ œ", "windows-1252", "\x80 \x9C"},
        {"€ œ", " Latin1 ", "\x80 \x9C"},
        {"é", "no-such-label", "é"},
        {"é", "utf-8-lossy", "é"},
        {"é", "replacement", "é"},
        {"\xEF\xBB\xBFx", "utf-8-bom", "\xEF\xBB\xBFx"},
        {"\xEF\xBB\xBFx", "utf-16", std::string("\xFF\xFEx\0", 4)},
        {"x", "unicodefffe", std::string("\xFE\xFF\0x", 4)},
        {"Ж", "koi8-r", "\xF6"},
        {"日本", "shift_jis", "\x93\xFA\x96\x7B"},
        {"\xEF\x9E\x80z", "x-user-defined", "\x80z"},
        {"Ș", "iso-8859-16", "\xAA"},
    };
    for (const auto& c : cases) {
        auto encoded = encode_for_save(c.content, c.encoding);
        ASSERT_TRUE(encoded.has_value()) << c.encoding << ": " << encoded.error();
        EXPECT_EQ(*encoded, c.bytes) << c.encoding;
    }
}

TEST(TextEncoding, SavingRefusesACharacterTheEncodingLacks) {
    const struct {
        std::string content;
        std::string encoding;
        std::string error;
    } cases[] = {
        {"one\ntwo\n日本", "windows-1252",
         "character U+65E5 '日' on line 3 cannot be encoded in windows-1252"},
        {"\xC2\x80", "latin1",
         "character U+0080 '\xC2\x80' on line 1 cannot be encoded in windows-1252"},
        {"a\nΩ\nΩ", "iso-8859-16",
         "character U+03A9 'Ω' on line 2 cannot be encoded in ISO-8859-16"},
        {"€ é", "x-user-defined",
         "character U+20AC '€' on line 1 cannot be encoded in x-user-defined"},
        {"Ж\n€\n😀", "koi8-r", "character U+20AC '€' on line 2 cannot be encoded in KOI8-R"},
        {"日本\n\n\n😀", "shift_jis",
         "character U+1F600 '😀' on line 4 cannot be encoded in Shift_JIS"},
    };
    for (const auto& c : cases) {
        auto encoded = encode_for_save(c.content, c.encoding);
        ASSERT_FALSE(encoded.has_value()) << c.encoding;
        EXPECT_EQ(encoded.error(), c.error);
    }
}

}  // namespace
}  // namespace vashel
