// The parser of LIST lines: Unix long listings (with or without a group column, "name -> target"
// links, "HH:MM" or year dates, taken as UTC) and DOS/IIS lines ("<DIR>" or a size, AM/PM
// times). Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vashel::ftp {

enum class FtpFileKind { File, Directory, Symlink };

struct FtpFileRecord {
    std::string name;
    FtpFileKind kind = FtpFileKind::File;
    uint64_t size = 0;
    // Seconds since the Unix epoch (negative before it); none when the line gives no time.
    std::optional<int64_t> modified_unix_s;
};

// The record of one line, or none for a line that is not a file (a "total 12" summary, a blank
// line, anything unknown). `now_unix_s` places "HH:MM" dates in the current or previous year.
std::optional<FtpFileRecord> parse_list_line(std::string_view line, int64_t now_unix_s);

}  // namespace vashel::ftp
