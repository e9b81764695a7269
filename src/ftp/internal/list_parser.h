// The parsers of listing lines: LIST's Unix long listings (with or without a group column,
// "name -> target" links, "HH:MM" or year dates, taken as UTC) and DOS/IIS lines ("<DIR>" or a
// size, AM/PM times), and MLSD's fact lines. Pure functions; callable from any thread.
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
    // The milliseconds past `modified_unix_s` (MLSD's modify fact may have a fraction).
    uint32_t modified_millis = 0;
    // The permission bits of MLSD's UNIX.mode fact; LIST lines leave them out.
    std::optional<uint32_t> unix_mode;
};

// The record of one line, or none for a line that is not a file (a "total 12" summary, a blank
// line, anything unknown). `now_unix_s` places "HH:MM" dates in the current or previous year.
std::optional<FtpFileRecord> parse_list_line(std::string_view line, int64_t now_unix_s);

// The record of one MLSD line ("fact=value;fact=value; name", facts in any case): type file,
// dir or OS.unix=slink (also "symlink", with or without a target); size (or sizd); modify as
// YYYYMMDDHHMMSS with an optional fraction, UTC; UNIX.mode in octal (a "0o" prefix is taken too).
// None for the listed directory and its parent (type cdir, pdir) and for a line without facts or
// name.
std::optional<FtpFileRecord> parse_mlsd_line(std::string_view line);

}  // namespace vashel::ftp
