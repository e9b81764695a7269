/*
 * Brings dates, times, epoch seconds and Julian days into one text form, YYYY-MM-DD HH:MM:SS or
 * its date or time half, and also parses JSON cells and decides which column fills each member of
 * a row object. The parsing helpers read a prefix and answer its length, 0 meaning refused, so the
 * public functions can judge what follows it. Accepted fields then go through the shared
 * formatters. nullopt means that the input did not fit, and the fallback is left to the caller. No
 * state is kept between calls.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "db/internal/db_rows.h"

namespace vashel::db {

namespace {

// Two digits of `v` (below 100) at `at`.
void put2(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
}

// Guards put2, which can write two digits and no more: a year up to 9999 splits into halves of at
// most 99.
bool plain_fields(int year, unsigned a, unsigned b) {
    return year >= 0 && year <= 9999 && a < 100 && b < 100;
}

}  // namespace

// Cells are formatted by the million: the common ranges are written digit by digit.
std::string format_date_ymd(int year, unsigned month, unsigned day) {
    // The slow path pads but never cuts, so year 12024 comes out with five digits.
    if (!plain_fields(year, month, day)) {
        return fmt::format("{:04}-{:02}-{:02}", year, month, day);
    }
    // There is no terminating zero, so the string is built with an explicit length. 2024 is
    // written as 20 and 24.
    char text[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
    put2(text, static_cast<unsigned>(year) / 100);
    put2(text + 2, static_cast<unsigned>(year) % 100);
    put2(text + 5, month);
    put2(text + 8, day);
    return std::string(text, sizeof text);
}

std::string format_time_hms(unsigned hour, unsigned minute, unsigned second) {
    // The 0 stands in for the year, so that plain_fields tests just the minute and the second.
    if (hour >= 100 || !plain_fields(0, minute, second)) {
        return fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    }
    char text[8] = {0, 0, ':', 0, 0, ':', 0, 0};
    put2(text, hour);
    put2(text + 3, minute);
    put2(text + 6, second);
    return std::string(text, sizeof text);
}

std::string format_datetime_ymd_hms(int year, unsigned month, unsigned day, unsigned hour,
                                    unsigned minute, unsigned second) {
    std::string text = format_date_ymd(year, month, day);
    text.push_back(' ');
    text += format_time_hms(hour, minute, second);
    return text;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Moves the origin to 0000-03-01, so that the leap day ends each year. Day 0 becomes 719468:
    // era 4, doe 135080, yoe 369, doy 306, mp 10, which is day 1 of month 1.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before: 1969 becomes 1970 for day 0.
    if (m <= 2) ++y;
}

bool digits(std::string_view t, size_t pos, size_t n, unsigned& out) {
    // The bounds are tested here, so callers may ask before checking the length themselves. `out`
    // changes only on success.
    if (pos + n > t.size()) return false;
    unsigned v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    out = v;
    return true;
}

bool valid_ymd(unsigned y, unsigned m, unsigned d) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays.
    if (m < 1 || m > 12 || d < 1) return false;
    // 2000 is a leap year and 1900 is not, so 2000-02-29 passes and 1900-02-29 is refused.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1u : 0u);
}

struct Ymd {
    unsigned y = 0, m = 0, d = 0;
};
struct Hms {
    unsigned h = 0, mi = 0, s = 0;
};

// "YYYY-MM-DD" at the start; answers the length read.
size_t read_date(std::string_view t, Ymd& out) {
    if (!digits(t, 0, 4, out.y) || t.size() < 10 || t[4] != '-' || t[7] != '-') return 0;
    if (!digits(t, 5, 2, out.m) || !digits(t, 8, 2, out.d)) return 0;
    return valid_ymd(out.y, out.m, out.d) ? 10 : 0;
}

// "HH:MM[:SS[.fff]]" at the start; answers the length read.
size_t read_time(std::string_view t, Hms& out) {
    if (!digits(t, 0, 2, out.h) || t.size() < 5 || t[2] != ':' || !digits(t, 3, 2, out.mi))
        return 0;
    size_t n = 5;
    // Seconds are optional. In "10:15+02" the length stays 5, the second stays 0, and "+02" is
    // left for zone_suffix.
    if (t.size() >= 8 && t[5] == ':' && digits(t, 6, 2, out.s)) {
        n = 8;
        if (n < t.size() && t[n] == '.') {
            size_t k = n + 1;
            while (k < t.size() && t[k] >= '0' && t[k] <= '9')
                ++k;
            // A point without digits after it is refused; otherwise the fraction is skipped and
            // dropped.
            if (k == n + 1) return 0;
            n = k;
        }
    }
    if (out.h > 23 || out.mi > 59 || out.s > 59) return 0;
    return n;
}

// "", "Z", "±HH", "±HHMM" or "±HH:MM".
bool zone_suffix(std::string_view t) {
    // Checks the form alone: the offset is not handed back, and the callers keep the clock time as
    // written.
    if (t.empty() || t == "Z" || t == "z") return true;
    if (t[0] != '+' && t[0] != '-') return false;
    unsigned v = 0;
    const std::string_view r = t.substr(1);
    if (r.size() == 2) return digits(r, 0, 2, v);
    if (r.size() == 4) return digits(r, 0, 4, v);
    if (r.size() == 5) return r[2] == ':' && digits(r, 0, 2, v) && digits(r, 3, 2, v);
    return false;
}

}  // namespace

std::optional<std::string> format_unix_seconds(int64_t seconds) {
    // Years 0..9999 only.
    if (seconds < -62167219200LL || seconds > 253402300799LL) return std::nullopt;
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day -1 and
    // second 86399, or 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    return format_datetime_ymd_hms(static_cast<int>(y), m, d, static_cast<unsigned>(rem / 3600),
                                   static_cast<unsigned>(rem % 3600 / 60),
                                   static_cast<unsigned>(rem % 60));
}

std::optional<std::string> format_julian_day(double day) {
    if (!std::isfinite(day)) return std::nullopt;
    // 2440587.5 is the Julian day of 1970-01-01 00:00, so 2440588.0 gives 43200000 ms, noon that
    // day. Rounding to milliseconds absorbs the error of the double.
    const double ms = std::round((day - 2440587.5) * 86400000.0);
    // Keeps the cast to int64_t in range; the limit lies well beyond year 9999, so no usable date
    // is lost.
    if (std::fabs(ms) > 4e14) return std::nullopt;
    const auto millis = static_cast<int64_t>(ms);
    int64_t secs = millis / 1000;
    // Rounds down for times before 1970: -1500 ms gives -1 and then -2 seconds.
    if (millis % 1000 < 0) --secs;
    return format_unix_seconds(secs);
}

std::optional<std::string> iso_datetime_text(std::string_view text) {
    Ymd date;
    const size_t n = read_date(text, date);
    if (n == 0) return std::nullopt;
    // A date alone is read as midnight.
    if (n == text.size())
        return format_datetime_ymd_hms(static_cast<int>(date.y), date.m, date.d, 0, 0, 0);
    if (text[n] != ' ' && text[n] != 'T') return std::nullopt;
    Hms time;
    const std::string_view rest = text.substr(n + 1);
    const size_t k = read_time(rest, time);
    if (k == 0 || !zone_suffix(rest.substr(k))) return std::nullopt;
    return format_datetime_ymd_hms(static_cast<int>(date.y), date.m, date.d, time.h, time.mi,
                                   time.s);
}

bool is_plain_datetime(std::string_view text) {
    if (text.size() != 19 || text[10] != ' ') return false;
    Ymd date;
    Hms time;
    // The time must fill all eight characters: "10:15+02" is as long, but read_time answers 5 for
    // it.
    return read_date(text, date) == 10 && read_time(text.substr(11), time) == 8;
}

std::optional<std::string> iso_date_text(std::string_view text) {
    Ymd date;
    const size_t n = read_date(text, date);
    if (n == 0) return std::nullopt;
    // A time may follow if the whole text is valid: "2024-03-05 10:15" gives the date,
    // "2024-03-05x" nothing.
    if (n != text.size() && !iso_datetime_text(text)) return std::nullopt;
    return format_date_ymd(static_cast<int>(date.y), date.m, date.d);
}

std::optional<std::string> iso_time_text(std::string_view text) {
    Hms time;
    const size_t k = read_time(text, time);
    if (k == 0 || !zone_suffix(text.substr(k))) return std::nullopt;
    return format_time_hms(time.h, time.mi, time.s);
}

std::optional<Json> read_json_document(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed.has_value()) return std::nullopt;
    return sorted_copy(parsed.value());
}

std::vector<RowMember> row_members(const std::vector<DbQueryColumn>& columns) {
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < columns.size(); ++i)
        last[columns[i].name] = i;
    std::vector<RowMember> members;
    members.reserve(last.size());
    for (const auto& [name, index] : last)
        members.push_back({JsonWriter::key_text(name), index});
    return members;
}

}  // namespace vashel::db
