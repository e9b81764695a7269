/*
 * Formats durations, strings and optionals, parses UTC time stamps, checks UTF-8, masks chosen XML
 * elements and sorts names. The functions share no mutable state and need no order of calls.
 * optional_form builds on quoted, and parse_last_modified relies on the digit and calendar helpers
 * above it. An empty optional means refused input from parse_last_modified, but valid input from
 * utf8_error_message.
 */
#include "s3/internal/s3_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/unicode.h"

namespace vashel::s3 {

std::string format_duration(std::chrono::nanoseconds duration) {
    // A negative duration counts as zero and prints as "0ns".
    const uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
    struct Unit {
        uint64_t size;
        int digits;
        const char* name;
    };
    // Largest first, as the loop takes the first unit that fits; `digits` is the number of decimal
    // places that unit has in nanoseconds.
    static constexpr std::array<Unit, 3> units{
        {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}}};
    for (const Unit& unit : units) {
        if (ns < unit.size) continue;
        std::string out = std::to_string(ns / unit.size);
        // The zero padding keeps the place value: 12034000 ns leaves 34000, written "034000" and
        // trimmed to "034", giving "12.034ms" rather than "12.34ms".
        std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        if (!fraction.empty()) out += "." + fraction;
        return out + unit.name;
    }
    return std::to_string(ns) + "ns";
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Plain char may be signed; without the cast, bytes of multi-byte UTF-8 characters could
        // be negative and be escaped as controls.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out + "\"";
}

std::string optional_form(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + quoted(*text) + ")";
}

namespace {

// Takes exactly `count` ASCII digits, with no sign or space. On failure `value` may be left partly
// filled, so it counts only after true.
bool digits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For 2024-05-01: era 5, yoe 24, doy 61, doe 8827, so 5 * 146097 + 8827 - 719468 = 19844 days.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::optional<uint64_t> parse_last_modified(std::string_view text) {
    int year, month, day, hour, minute, second, millis = 0;
    // The size test precedes the first direct index; 20 characters are the shortest form, 19 for
    // date and time plus the "Z".
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // A fraction of one to nine digits is cut to whole milliseconds.
    std::string_view rest = text.substr(19);
    if (!rest.empty() && rest[0] == '.') {
        size_t count = 1;
        while (count < rest.size() && rest[count] >= '0' && rest[count] <= '9')
            ++count;
        const size_t fraction = count - 1;
        if (fraction < 1 || fraction > 9) return std::nullopt;
        // Missing places count as zero: ".5" gives 500, and ".123456" gives 123.
        for (size_t i = 1; i <= 3; ++i)
            millis = millis * 10 + (i <= fraction ? rest[i] - '0' : 0);
        rest.remove_prefix(count);
    }
    // Only UTC written as "Z" is accepted; an offset such as "+00:00" is refused.
    if (rest != "Z") return std::nullopt;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes month_days. A leap second, written as 60, is refused.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const int max_day = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day > max_day) return std::nullopt;
    const int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // 2024-05-01T10:20:30Z is day 19844 and gives 1714558830000.
    const int64_t ms = ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + millis;
    // Times before 1970 can't be held in the unsigned result.
    if (ms < 0) return std::nullopt;
    return static_cast<uint64_t>(ms);
}

std::optional<std::string> utf8_error_message(std::string_view bytes) {
    const size_t n = bytes.size();
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xbf; };
    size_t i = 0;
    while (i < n) {
        const unsigned char first = at(i);
        if (first < 0x80) {
            ++i;
            continue;
        }
        int width = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        // Lead bytes outside these ranges keep width 0 and are refused: stray continuation bytes,
        // 0xc0 and 0xc1, and those above 0xf4. The narrowed second-byte bounds shut out overlong
        // forms, surrogates and code points above U+10FFFF.
        if (first >= 0xc2 && first <= 0xdf) {
            width = 2;
        } else if (first >= 0xe0 && first <= 0xef) {
            width = 3;
            if (first == 0xe0) lo = 0xa0;
            if (first == 0xed) hi = 0x9f;
        } else if (first >= 0xf0 && first <= 0xf4) {
            width = 4;
            if (first == 0xf0) lo = 0x90;
            if (first == 0xf4) hi = 0x8f;
        }
        auto bad = [&](int len) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
        };
        auto incomplete = [&]() {
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        };
        if (width == 0) return bad(1);
        if (i + 1 >= n) return incomplete();
        // The reported length counts the bytes that were still well formed: e2 41 gives 1 and e2
        // 82 41 gives 2, while e2 82 at the end of the text is incomplete.
        if (at(i + 1) < lo || at(i + 1) > hi) return bad(1);
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete();
            if (!cont(at(i + k))) return bad(k);
        }
        i += width;
    }
    return std::nullopt;
}

std::string redact_logged_body(std::string_view body) {
    static constexpr std::array<std::string_view, 5> names{"AWSAccessKeyId", "StringToSignBytes",
                                                           "StringToSign", "CanonicalRequestBytes",
                                                           "CanonicalRequest"};
    std::string out(body);
    for (std::string_view name : names) {
        // The closing ">" is part of the search, so "StringToSign" doesn't match the start of
        // "StringToSignBytes".
        const std::string open = "<" + std::string(name) + ">";
        const std::string close = "</" + std::string(name) + ">";
        size_t from = 0;
        while (true) {
            const size_t start = out.find(open, from);
            if (start == std::string::npos) break;
            const size_t content = start + open.size();
            size_t end = out.find(close, content);
            // With no closing tag, as in a body cut short, everything to the end is masked.
            if (end == std::string::npos) end = out.size();
            out.replace(content, end - content, "***");
            // Resumes after the three asterisks, so each round moves forward and the loop ends.
            from = content + 3;
        }
    }
    return out;
}

void sort_by_lower_case(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names)
        keyed.emplace_back(unicode_lower(name), std::move(name));
    // Only the keys are compared, so names that differ just in case, such as "B" and "b", keep
    // their input order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i)
        names[i] = std::move(keyed[i].second);
}

}  // namespace vashel::s3
