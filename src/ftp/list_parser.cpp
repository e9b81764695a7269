/*
 * Turns one line of an FTP directory listing into a file record, or into nothing when the line
 * describes no file. A LIST line has its line end trimmed, is split at spaces and is then tried as
 * a Unix long listing and after that as a DOS line. An MLSD line is instead split at its first
 * space into facts and name. Each format keeps the name as a slice of the original line, so spaces
 * inside it survive. Dates become UTC epoch seconds by plain calendar arithmetic, and no state is
 * kept between lines.
 */
#include "ftp/internal/list_parser.h"

#include <array>
#include <charconv>
#include <vector>

namespace vashel::ftp {

namespace {

// A view into the caller's line, valid only as long as the line's bytes. The offset lets a parser
// cut the file name out of the line itself, since rejoining tokens would lose repeated spaces.
struct Token {
    std::string_view text;
    size_t end;  // offset just past the token in the line
};

// Only the space character separates, and a run of spaces counts as one gap; a tab stays part of
// its token.
std::vector<Token> tokenize(std::string_view line) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start) tokens.push_back({line.substr(start, i - start), i});
    }
    return tokens;
}

// The whole text must be digits, so a sign, a blank or a trailing letter gives none, as does a
// value too large for T. Leading zeros are fine: "08" is 8.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years start in March here, so that a leap day comes last; January and February belong to the
    // year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted first to round down and
    // keep yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month index runs from 0 for March to 11 for February. The -3 wraps in unsigned
    // arithmetic, but the sum comes out right. The fraction gives the days before the month: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The reverse of days_from_civil, reduced to the year. Subtracting 86399 first makes times before
// 1970 round down to their own day.
int64_t civil_year_of(int64_t unix_s) {
    int64_t z = (unix_s >= 0 ? unix_s : unix_s - 86399) / 86400 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February are counted with the previous March-based year, so they need one added
    // to give the calendar year.
    return static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Does no range checks; the parsers check month, day, hour and minute before they call it.
int64_t unix_seconds(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

// Matches three-letter English abbreviations in any case and returns 1 to 12; a full month name
// gives none.
std::optional<unsigned> month_number(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (text.size() != 3) return std::nullopt;
    std::string lower;
    for (char c : text)
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == lower) return i + 1;
    }
    return std::nullopt;
}

struct ClockTime {
    unsigned hour;
    unsigned minute;
};

// "HH:MM" (24-hour), or with an "AM"/"PM" suffix when `allow_meridiem`.
std::optional<ClockTime> clock_time(std::string_view text, bool allow_meridiem) {
    // Three states: unset means a 24-hour time, otherwise false for AM and true for PM. The suffix
    // must be attached to the time, as in "02:15PM".
    std::optional<bool> pm;
    if (allow_meridiem && text.size() > 2) {
        const std::string_view suffix = text.substr(text.size() - 2);
        if (suffix == "AM" || suffix == "am") pm = false;
        if (suffix == "PM" || suffix == "pm") pm = true;
        if (pm) text.remove_suffix(2);
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
    auto hour = number<unsigned>(text.substr(0, colon));
    auto minute = number<unsigned>(text.substr(colon + 1));
    // The hour may have one digit but the minute needs exactly two, so "9:05" passes and "9:5"
    // does not.
    if (!hour || !minute || text.size() - colon - 1 != 2 || *minute > 59) return std::nullopt;
    // On the 12-hour clock 12 stands for zero: 12AM gives 0, 12PM gives 12 and 01PM gives 13.
    if (pm) {
        if (*hour < 1 || *hour > 12) return std::nullopt;
        *hour = (*hour % 12) + (*pm ? 12 : 0);
    }
    if (*hour > 23) return std::nullopt;
    return ClockTime{*hour, *minute};
}

// Tests for a type letter, nine permission characters and perhaps one trailing mark for extended
// attributes or access lists. The permission letters are not tied to their positions.
bool is_unix_mode(std::string_view mode) {
    if (mode.size() != 10 && mode.size() != 11) return false;
    if (std::string_view("-dlbcps").find(mode[0]) == std::string_view::npos) return false;
    for (size_t i = 1; i < 10; ++i) {
        if (std::string_view("rwxsStTl-").find(mode[i]) == std::string_view::npos) return false;
    }
    return mode.size() == 10 || mode[10] == '+' || mode[10] == '@' || mode[10] == '.';
}

// The number of columns before the date varies, so the date serves as the anchor: the size stands
// just before it and the name after it.
std::optional<FtpFileRecord> parse_unix(std::string_view line, const std::vector<Token>& tokens,
                                        int64_t now_unix_s) {
    if (tokens.size() < 6 || !is_unix_mode(tokens[0].text)) return std::nullopt;
    // The date is the first month name that follows a size and precedes a day and a time or year.
    for (size_t i = 2; i + 2 < tokens.size(); ++i) {
        auto month = month_number(tokens[i].text);
        if (!month) continue;
        auto size = number<uint64_t>(tokens[i - 1].text);
        auto day = number<unsigned>(tokens[i + 1].text);
        // A month name elsewhere is passed over. In "-rw-r--r-- 1 bob may 120 Jan 5 10:30 a.txt"
        // the group "may" follows "bob", which is no size, so the search goes on to "Jan" with
        // size 120.
        if (!size || !day || *day < 1 || *day > 31) continue;
        const std::string_view when = tokens[i + 2].text;
        std::optional<int64_t> modified;
        if (auto time = clock_time(when, false)) {
            const int64_t year = civil_year_of(now_unix_s);
            modified = unix_seconds(year, *month, *day, time->hour, time->minute);
            // Without a year the date lies within the past year; allow a day for clock skew.
            if (*modified > now_unix_s + 86400) {
                // On 10 January 2024, "Dec 31 23:50" first lands in December 2024, more than a day
                // ahead, and so moves to 2023.
                modified = unix_seconds(year - 1, *month, *day, time->hour, time->minute);
            }
        } else if (auto year = number<int64_t>(when); year && when.size() == 4) {
            modified = unix_seconds(*year, *month, *day, 0, 0);
        } else {
            continue;
        }
        // Skips exactly one separator, so further spaces are kept as the start of the name.
        const size_t name_start = tokens[i + 2].end + 1;
        if (name_start >= line.size()) return std::nullopt;
        FtpFileRecord record;
        record.name = std::string(line.substr(name_start));
        record.size = *size;
        record.modified_unix_s = modified;
        switch (tokens[0].text[0]) {
            case 'd': record.kind = FtpFileKind::Directory; break;
            case 'l': {
                record.kind = FtpFileKind::Symlink;
                // Only links are cut, at the first arrow: "cur -> v2" becomes "cur". An ordinary
                // file with an arrow in its name keeps all of it.
                const size_t arrow = record.name.find(" -> ");
                if (arrow != std::string::npos) record.name.resize(arrow);
                break;
            }
            // Devices, pipes and sockets are reported as files too.
            default: record.kind = FtpFileKind::File;
        }
        if (record.name.empty()) return std::nullopt;
        return record;
    }
    return std::nullopt;
}

// The columns are fixed: date as month-day-year, time, size or "<DIR>", then the name.
std::optional<FtpFileRecord> parse_dos(std::string_view line, const std::vector<Token>& tokens) {
    if (tokens.size() < 4) return std::nullopt;
    const std::string_view date = tokens[0].text;
    if (date.size() != 8 && date.size() != 10) return std::nullopt;
    if (date[2] != '-' || date[5] != '-') return std::nullopt;
    auto month = number<unsigned>(date.substr(0, 2));
    auto day = number<unsigned>(date.substr(3, 2));
    auto year = number<int64_t>(date.substr(6));
    if (!month || !day || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    // Two-digit years turn at 70: "69" is 2069 and "70" is 1970. Four-digit years stay as they
    // are.
    if (date.size() == 8) *year += *year < 70 ? 2000 : 1900;
    auto time = clock_time(tokens[1].text, true);
    if (!time) return std::nullopt;
    FtpFileRecord record;
    if (tokens[2].text == "<DIR>") {
        record.kind = FtpFileKind::Directory;
    } else if (auto size = number<uint64_t>(tokens[2].text)) {
        record.size = *size;
    } else {
        return std::nullopt;
    }
    // The name column may be padded, so all spaces before it are dropped, unlike in the Unix
    // format.
    size_t name_start = tokens[2].end;
    while (name_start < line.size() && line[name_start] == ' ')
        ++name_start;
    record.name = std::string(line.substr(name_start));
    if (record.name.empty()) return std::nullopt;
    record.modified_unix_s = unix_seconds(*year, *month, *day, time->hour, time->minute);
    return record;
}

// Changes only A to Z, so other bytes, such as those of UTF-8 text, pass through whatever the
// locale.
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return lower;
}

// "YYYYMMDDHHMMSS" with an optional "." and fraction digits.
bool read_mlsd_time(std::string_view text, FtpFileRecord& record) {
    if (text.size() < 14) return false;
    auto field = [&](size_t at, size_t size) { return number<unsigned>(text.substr(at, size)); };
    auto year = number<int64_t>(text.substr(0, 4));
    auto month = field(4, 2), day = field(6, 2), hour = field(8, 2), minute = field(10, 2),
         second = field(12, 2);
    // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return false;
    }
    uint32_t millis = 0;
    if (text.size() > 14) {
        const std::string_view fraction = text.substr(15);
        if (text[14] != '.' || fraction.empty() || !number<uint64_t>(fraction)) return false;
        // Keeps three digits, padding with zeros and dropping the rest: ".5" gives 500 and
        // ".123456" gives 123.
        for (size_t i = 0; i < 3; ++i)
            millis =
                millis * 10 + (i < fraction.size() ? static_cast<uint32_t>(fraction[i] - '0') : 0);
    }
    // The record is written only after every check has passed, so a failed read leaves it
    // unchanged.
    record.modified_unix_s = unix_seconds(*year, *month, *day, *hour, *minute) + *second;
    record.modified_millis = millis;
    return true;
}

}  // namespace

std::optional<FtpFileRecord> parse_mlsd_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // The first space ends the facts; any later ones belong to the name.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
    std::string_view facts = line.substr(0, space);
    FtpFileRecord record;
    record.name = std::string(line.substr(space + 1));
    std::optional<std::string> type;
    while (!facts.empty()) {
        const size_t semicolon = facts.find(';');
        // Without a semicolon the rest of the text is the last fact, so a closing semicolon is
        // optional.
        const std::string_view fact = facts.substr(0, semicolon);
        facts.remove_prefix(semicolon == std::string_view::npos ? facts.size() : semicolon + 1);
        // Splits at the first equals sign only, because a link's type value holds another one, as
        // in "type=OS.unix=slink:/target".
        const size_t equals = fact.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string name = lower_ascii(fact.substr(0, equals));
        const std::string_view value = fact.substr(equals + 1);
        if (name == "type") {
            type = lower_ascii(value);
        } else if (name == "size" || name == "sizd") {
            if (auto size = number<uint64_t>(value)) record.size = *size;
        } else if (name == "modify") {
            (void)read_mlsd_time(value, record);  // an unreadable time is left out
        } else if (name == "unix.mode") {
            // Octal digits; one server writes them with a "0o" prefix.
            std::string_view digits = value;
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
                digits.remove_prefix(2);
            }
            uint32_t mode = 0;
            const char* end = digits.data() + digits.size();
            auto [ptr, ec] = std::from_chars(digits.data(), end, mode, 8);
            // The digits must be read to the end, so "648" is rejected at the 8. The mask drops
            // file-type bits: 100644 is stored as 0644.
            if (ec == std::errc() && ptr == end && !digits.empty()) {
                record.unix_mode = mode & 07777;
            }
        }
    }
    // The type is judged after the loop because facts may come in any order. Types not named below
    // keep the default kind, File.
    if (!type || *type == "cdir" || *type == "pdir") return std::nullopt;
    if (*type == "dir") {
        record.kind = FtpFileKind::Directory;
    } else if (type->rfind("os.unix=slink", 0) == 0 || type->rfind("os.unix=symlink", 0) == 0) {
        record.kind = FtpFileKind::Symlink;
    }
    return record;
}

std::optional<FtpFileRecord> parse_list_line(std::string_view line, int64_t now_unix_s) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // Tokenized after trimming, so the token offsets fit the same line that the parsers slice.
    const std::vector<Token> tokens = tokenize(line);
    if (tokens.empty()) return std::nullopt;
    // No line fits both formats: a mode starts with a letter or dash, a DOS date with a digit. A
    // summary such as "total 12" fails both.
    if (auto unix_record = parse_unix(line, tokens, now_unix_s)) return unix_record;
    return parse_dos(line, tokens);
}

}  // namespace vashel::ftp
