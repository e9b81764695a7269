#include "transfer/text_encoding.h"

#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace vashel {

namespace {

struct LabelGroup {
    std::string_view name;
    std::vector<std::string_view> labels;
};

const std::vector<LabelGroup>& label_table() {
    static const std::vector<LabelGroup> table = {
        {"UTF-8",
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
          "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {"gb18030", {"gb18030"}},
        {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {"EUC-KR",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
          "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    };
    return table;
}

// The ICU converter behind each legacy encoding that ICU carries.
std::optional<std::string_view> icu_converter_name(std::string_view encoding) {
    static const std::vector<std::pair<std::string_view, std::string_view>> kNames = {
        {"IBM866", "ibm-866"},
        {"ISO-8859-8-I", "ISO-8859-8"},
        {"Big5", "Big5-HKSCS"},
        {"Shift_JIS", "windows-31j"},
        {"EUC-KR", "windows-949"},
        {"GBK", "GBK"},
        {"gb18030", "gb18030"},
        {"EUC-JP", "EUC-JP"},
        {"ISO-2022-JP", "ISO-2022-JP"},
        {"KOI8-R", "KOI8-R"},
        {"KOI8-U", "KOI8-U"},
        {"macintosh", "macintosh"},
        {"x-mac-cyrillic", "x-mac-cyrillic"},
    };
    for (const auto& [name, icu] : kNames) {
        if (name == encoding) return icu;
    }
    if (encoding.starts_with("ISO-8859-") && encoding != "ISO-8859-16") return encoding;
    if (encoding.starts_with("windows-")) return encoding;
    return std::nullopt;
}

bool is_ascii_white_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// windows-1252 bytes 0x80..0x9F; 0xA0..0xFF map to U+00A0..U+00FF.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t windows_1252_code_point(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) return kWindows1252High[byte - 0x80];
    return byte;
}

// The first code point that an encoder could not map; none while every one was mapped.
struct Unmapped {
    std::optional<char32_t> code_point;
    void note(char32_t cp) {
        if (!code_point) code_point = cp;
    }
};

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[2 * i]);
        const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return little_endian ? static_cast<char16_t>(a | (b << 8))
                             : static_cast<char16_t>((a << 8) | b);
    };
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = unit_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const char16_t next = unit_at(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : char32_t{unit});
    }
    if (bytes.size() % 2 != 0) append_utf8(out, 0xFFFD);
    return out;
}

std::string encode_utf16(std::string_view utf8, bool little_endian) {
    std::string out;
    auto put = [&](char16_t unit) {
        const char lo = static_cast<char>(unit & 0xFF);
        const char hi = static_cast<char>(unit >> 8);
        out.push_back(little_endian ? lo : hi);
        out.push_back(little_endian ? hi : lo);
    };
    if (!utf8.starts_with("\xEF\xBB\xBF")) put(0xFEFF);
    for (char32_t cp : utf8_to_u32(utf8)) {
        if (cp >= 0x10000) {
            put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return out;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(std::string_view icu_name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(std::string(icu_name).c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

std::u16string to_utf16_units(std::string_view utf8) {
    std::u16string out;
    for (char32_t cp : utf8_to_u32(utf8)) {
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Stops the conversion at the first character the converter cannot map, noting it.
void note_unmapped(const void* context, UConverterFromUnicodeArgs*, const UChar*, int32_t,
                   UChar32 code_point, UConverterCallbackReason reason, UErrorCode*) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    static_cast<Unmapped*>(const_cast<void*>(context))->note(static_cast<char32_t>(code_point));
}

std::optional<std::string> encode_with_icu(std::string_view utf8, std::string_view icu_name,
                                           Unmapped& unmapped) {
    Converter converter = open_converter(icu_name);
    if (!converter) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(converter.get(), note_unmapped, &unmapped, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    const std::u16string units = to_utf16_units(utf8);
    std::string out(units.size() * 8 + 16, '\0');
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(converter.get(), out.data(), static_cast<int32_t>(out.size()),
                                      reinterpret_cast<const UChar*>(units.data()),
                                      static_cast<int32_t>(units.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(n), '\0');
        status = U_ZERO_ERROR;
        ucnv_fromUChars(converter.get(), out.data(), n,
                        reinterpret_cast<const UChar*>(units.data()),
                        static_cast<int32_t>(units.size()), &status);
    }
    if (unmapped.code_point) return std::string();
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

// Strict decoding (any malformed sequence fails) through ICU.
std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view icu_name) {
    Converter converter = open_converter(icu_name);
    if (!converter) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()),
                                    static_cast<int32_t>(units.size()), bytes.data(),
                                    static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<size_t>(n));
    std::string little(units.size() * 2, '\0');
    for (size_t i = 0; i < units.size(); ++i) {
        little[2 * i] = static_cast<char>(units[i] & 0xFF);
        little[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    return decode_utf16(little, true);
}

// ISO-8859-16 is missing from Debian's ICU data; its 96 upper bytes come from glibc's iconv.
const std::array<char32_t, 128>* iso_8859_16_table() {
    static const std::optional<std::array<char32_t, 128>> table =
        []() -> std::optional<std::array<char32_t, 128>> {
        iconv_t cd = ::iconv_open("UTF-32LE", "ISO-8859-16");
        if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        std::array<char32_t, 128> out{};
        for (int i = 0; i < 128; ++i) {
            char in = static_cast<char>(0x80 + i);
            unsigned char buffer[4] = {};
            char* in_ptr = &in;
            size_t in_left = 1;
            char* out_ptr = reinterpret_cast<char*>(buffer);
            size_t out_left = sizeof buffer;
            out[i] = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)
                         ? 0xFFFD
                         : static_cast<char32_t>(buffer[0] | (buffer[1] << 8) | (buffer[2] << 16));
        }
        ::iconv_close(cd);
        return out;
    }();
    return table ? &*table : nullptr;
}

std::string encode_iso_8859_16(std::string_view utf8, Unmapped& unmapped) {
    const auto* table = iso_8859_16_table();
    std::string out;
    for (char32_t cp : utf8_to_u32(utf8)) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        bool found = false;
        for (size_t i = 0; table != nullptr && i < table->size(); ++i) {
            if ((*table)[i] == cp) {
                out.push_back(static_cast<char>(0x80 + i));
                found = true;
                break;
            }
        }
        if (!found) unmapped.note(cp);
    }
    return out;
}

std::string encode_x_user_defined(std::string_view utf8, Unmapped& unmapped) {
    std::string out;
    for (char32_t cp : utf8_to_u32(utf8)) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp >= 0xF780 && cp <= 0xF7FF) {
            out.push_back(static_cast<char>(cp - 0xF780 + 0x80));
        } else {
            unmapped.note(cp);
        }
    }
    return out;
}

std::optional<std::string> decode_legacy_strict(std::string_view bytes, std::string_view encoding) {
    if (encoding == "windows-1252") return decode_windows_1252(bytes);
    if (auto icu = icu_converter_name(encoding)) return decode_with_icu(bytes, *icu);
    return std::nullopt;
}

constexpr std::array<std::string_view, 7> kLegacyCandidates = {
    "windows-1252", "iso-8859-1", "shift_jis", "gbk", "big5", "euc-kr", "euc-jp"};

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_white_space(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_ascii_white_space(label.back()))
        label.remove_suffix(1);
    std::string lowered(label);
    for (char& c : lowered)
        c = ascii_lower(c);
    for (const LabelGroup& group : label_table()) {
        for (std::string_view candidate : group.labels) {
            if (candidate == lowered) return group.name;
        }
    }
    return std::nullopt;
}

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char c : bytes)
        append_utf8(out, windows_1252_code_point(static_cast<unsigned char>(c)));
    return out;
}

DecodedText decode_preview_text(std::string_view bytes) {
    const bool utf8_mark = bytes.starts_with("\xEF\xBB\xBF");
    if (utf8_mark && is_valid_utf8(bytes.substr(3))) {
        return {std::string(bytes.substr(3)), "utf-8-bom"};
    }
    if (bytes.starts_with("\xFF\xFE")) return {decode_utf16(bytes.substr(2), true), "utf-16le"};
    if (bytes.starts_with("\xFE\xFF")) return {decode_utf16(bytes.substr(2), false), "utf-16be"};
    if (is_valid_utf8(bytes)) return {std::string(bytes), "utf-8"};
    // Byte-order-mark sniffing turns every candidate into UTF-8 for a buffer that begins with
    // EF BB BF, and that decoding has already failed above; the two UTF-16 marks were taken.
    if (!utf8_mark) {
        for (std::string_view label : kLegacyCandidates) {
            const auto encoding = encoding_for_label(label);
            if (!encoding) continue;
            if (auto decoded = decode_legacy_strict(bytes, *encoding)) {
                return {std::move(*decoded), std::string(*encoding)};
            }
        }
    }
    return {utf8_lossy(bytes), "utf-8-lossy"};
}

namespace {

std::string encode_windows_1252(std::string_view utf8, Unmapped& unmapped) {
    std::string out;
    out.reserve(utf8.size());
    for (char32_t cp : utf8_to_u32(utf8)) {
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        bool found = false;
        for (size_t i = 0; i < kWindows1252High.size(); ++i) {
            if (kWindows1252High[i] == cp) {
                out.push_back(static_cast<char>(0x80 + i));
                found = true;
                break;
            }
        }
        if (!found) unmapped.note(cp);
    }
    return out;
}

// "character U+65E5 '日' on line 3 cannot be encoded in windows-1252": the line of the first
// occurrence of the character in the text.
std::string unencodable_text(std::string_view content, char32_t cp, std::string_view encoding) {
    std::string character;
    append_utf8(character, cp);
    const size_t at = content.find(character);
    const size_t before = at == std::string_view::npos ? content.size() : at;
    const auto line = 1 + std::count(content.begin(), content.begin() + before, '\n');
    return fmt::format("character U+{:04X} '{}' on line {} cannot be encoded in {}",
                       static_cast<uint32_t>(cp), character, line, encoding);
}

}  // namespace

Expected<std::string> encode_for_save(std::string_view content, std::string_view encoding) {
    if (encoding == "utf-8" || encoding == "utf-8-lossy") return std::string(content);
    if (encoding == "utf-8-bom") {
        if (content.starts_with("\xEF\xBB\xBF")) return std::string(content);
        return "\xEF\xBB\xBF" + std::string(content);
    }
    const auto name = encoding_for_label(encoding);
    if (!name || *name == "UTF-8" || *name == "replacement") return std::string(content);
    if (*name == "UTF-16LE") return encode_utf16(content, true);
    if (*name == "UTF-16BE") return encode_utf16(content, false);
    Unmapped unmapped;
    std::string out;
    if (*name == "windows-1252") {
        out = encode_windows_1252(content, unmapped);
    } else if (*name == "ISO-8859-16") {
        out = encode_iso_8859_16(content, unmapped);
    } else if (*name == "x-user-defined") {
        out = encode_x_user_defined(content, unmapped);
    } else if (auto icu = icu_converter_name(*name)) {
        auto encoded = encode_with_icu(content, *icu, unmapped);
        out = encoded ? std::move(*encoded) : std::string(content);
    } else {
        out = std::string(content);
    }
    if (unmapped.code_point)
        return unexpected(unencodable_text(content, *unmapped.code_point, *name));
    return out;
}

}  // namespace vashel
