/*
 * Checks the text handling of the FTP client without a network: listing lines, server replies,
 * remote paths and command arguments. Most tests walk a table of inputs and expected results, so a
 * new case is usually one more row. A fixed current time keeps the expected timestamps stable, and
 * the expectations for refused input matter as much as those for accepted input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ftp/internal/ftp_reply.h"
#include "ftp/internal/ftp_sessions.h"
#include "ftp/internal/list_parser.h"
#include "ftp/remote_path.h"

namespace vashel::ftp {
namespace {

constexpr int64_t kNow = 1710504000;  // 2024-03-15 12:00:00 UTC

// One LIST line with the record expected from it; modified is in Unix seconds, read as UTC.
struct ListCase {
    const char* line;
    FtpFileKind kind;
    const char* name;
    uint64_t size;
    int64_t modified;
};

TEST(FtpListParser, ReadsUnixAndDosLines) {
    // Covers owner and group columns that are missing or numeric, repeated spaces inside names,
    // link targets cut from the name, a trailing carriage return and a date before 1970. With the
    // clock at March 15 12:00, "Mar 16 09:00" is 21 hours ahead and keeps the current year, while
    // "Mar 17 09:00" is 45 hours ahead and moves to 2023. In the DOS rows 10:15PM is 22:15 and
    // 12:15AM is 00:15.
    const ListCase cases[] = {
        {"-rw-r--r--   1 owner    group        1234 Mar 14 12:34 notes.txt", FtpFileKind::File,
         "notes.txt", 1234, 1710419640},
        // A time without a year that would lie ahead belongs to the previous year.
        {"drwxr-xr-x    2 0        0            4096 Dec 20 08:05 pub", FtpFileKind::Directory,
         "pub", 4096, 1703059500},
        {"-rw-r--r--   1 u g 1 Mar 16 09:00 skewed", FtpFileKind::File, "skewed", 1, 1710579600},
        {"-rw-r--r--   1 u g 1 Mar 17 09:00 last-year", FtpFileKind::File, "last-year", 1,
         1679043600},
        {"-rw-r--r-- 1 ftp 77 Jan  5  2021 no-group.bin", FtpFileKind::File, "no-group.bin", 77,
         1609804800},
        {"-rw-r--r--    1 1001     1001      4096 Mar 14 12:34 numeric", FtpFileKind::File,
         "numeric", 4096, 1710419640},
        {"-rw-r--r--   1 user group 10 Mar 14 12:34 my  file name.txt", FtpFileKind::File,
         "my  file name.txt", 10, 1710419640},
        {"lrwxrwxrwx   1 user group 7 Mar 14 12:34 current -> releases/1.2", FtpFileKind::Symlink,
         "current", 7, 1710419640},
        {"-rw-r--r--+ 1 u g 3 Mar 14 12:34 acl.txt", FtpFileKind::File, "acl.txt", 3, 1710419640},
        {"-rw-r--r-- 1 u g 5 Jul 20  1969 moon", FtpFileKind::File, "moon", 5, -14256000},
        {"-rw-r--r-- 1 u g 5 Mar 14 12:34 Grüße 日本.txt\r", FtpFileKind::File, "Grüße 日本.txt", 5,
         1710419640},
        {"01-02-21  10:15PM       <DIR>          Program Files", FtpFileKind::Directory,
         "Program Files", 0, 1609625700},
        {"11-30-2009  10:15AM             1024 report.doc", FtpFileKind::File, "report.doc", 1024,
         1259576100},
        {"01-02-21  12:15AM                0 midnight.txt", FtpFileKind::File, "midnight.txt", 0,
         1609546500},
    };
    for (const ListCase& c : cases) {
        // Adds the input line to any failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.line);
        auto record = parse_list_line(c.line, kNow);
        // Stops the test at the first line that does not parse, because the checks below
        // dereference the record.
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->kind, c.kind);
        EXPECT_EQ(record->name, c.name);
        EXPECT_EQ(record->size, c.size);
        EXPECT_EQ(record->modified_unix_s, c.modified);
    }
}

TEST(FtpListParser, RefusesLinesThatAreNotFiles) {
    // Each row breaks one thing: a summary line, blank text, an unknown month, a missing name, a
    // size that is no number, month 13 or hour 13 on a twelve-hour clock.
    const char* lines[] = {
        "total 12",
        "",
        "   ",
        "garbage line here and more",
        "drwxr-xr-x 2 u g 4096 Foo 14 12:34 x",
        "drwxr-xr-x 2 u g 4096 Mar 14 12:34",
        "-rw-r--r-- 1 u g size Mar 14 12:34 x",
        "13-02-21  10:15PM       <DIR>          bad month",
        "01-02-21  13:15PM       <DIR>          bad hour",
    };
    for (const char* line : lines) {
        EXPECT_FALSE(parse_list_line(line, kNow).has_value()) << line;
    }
}

TEST(FtpListParser, ReadsMlsdFacts) {
    // Time and mode are optional because a server may leave those facts out; a missing size is
    // expected as 0.
    struct Case {
        const char* line;
        std::optional<FtpFileKind> kind;  // none: the line is no entry
        const char* name;
        uint64_t size;
        std::optional<int64_t> modified;
        uint32_t millis;
        std::optional<uint32_t> mode;
    };
    // Fact names and types match in any letter case, and "Sizd" supplies a directory's size.
    // Fractions become whole milliseconds, so ".25" gives 250 and ".123456" gives 123. Modes are
    // octal and lose their file type bits: 100644 becomes 0644. An unreadable time or mode drops
    // just that fact, whereas a missing type or name, or an entry for the current or parent
    // directory, drops the line.
    const Case cases[] = {
        {"type=file;size=1234;modify=20240314123456; notes.txt", FtpFileKind::File, "notes.txt",
         1234, 1710419696, 0, std::nullopt},
        {"Type=DIR;Sizd=4096;Modify=20231220080500;UNIX.mode=0755; pub", FtpFileKind::Directory,
         "pub", 4096, 1703059500, 0, 0755},
        {"type=OS.unix=slink:/srv/releases/1.2;size=7;modify=20240314123400; current",
         FtpFileKind::Symlink, "current", 7, 1710419640, 0, std::nullopt},
        {"type=OS.unix=symlink;modify=20240314123400.25; link", FtpFileKind::Symlink, "link", 0,
         1710419640, 250, std::nullopt},
        {"type=file;modify=20240314123400.123456;unix.mode=100644; my  file name.txt\r",
         FtpFileKind::File, "my  file name.txt", 0, 1710419640, 123, 0644},
        {"type=file;size=5; .hidden", FtpFileKind::File, ".hidden", 5, std::nullopt, 0,
         std::nullopt},
        {"type=file;modify=2024031412; short-time", FtpFileKind::File, "short-time", 0,
         std::nullopt, 0, std::nullopt},
        {"type=file;unix.mode=0o640; prefixed-mode", FtpFileKind::File, "prefixed-mode", 0,
         std::nullopt, 0, 0640},
        {"type=file;unix.mode=9z; bad-mode", FtpFileKind::File, "bad-mode", 0, std::nullopt, 0,
         std::nullopt},
        {"type=cdir;modify=20240314123400; /pub", std::nullopt, "", 0, std::nullopt, 0,
         std::nullopt},
        {"type=pdir; ..", std::nullopt, "", 0, std::nullopt, 0, std::nullopt},
        {"size=5; no-type", std::nullopt, "", 0, std::nullopt, 0, std::nullopt},
        {"type=file;size=5;", std::nullopt, "", 0, std::nullopt, 0, std::nullopt},
        {"", std::nullopt, "", 0, std::nullopt, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto record = parse_mlsd_line(c.line);
        // Compares presence first, so a row without a kind expects no record and skips the
        // remaining checks.
        ASSERT_EQ(record.has_value(), c.kind.has_value());
        if (!record) continue;
        EXPECT_EQ(record->kind, *c.kind);
        EXPECT_EQ(record->name, c.name);
        EXPECT_EQ(record->size, c.size);
        EXPECT_EQ(record->modified_unix_s, c.modified);
        EXPECT_EQ(record->modified_millis, c.millis);
        EXPECT_EQ(record->unix_mode, c.mode);
    }
}

TEST(FtpReplies, AssemblesSingleAndMultiLineReplies) {
    struct Case {
        std::vector<std::string> lines;
        int code;
        std::string text;
    };
    // A reply opened with "211-" ends at a line with the same code followed by a space. Lines
    // between are kept whole, which is why "211-still open" retains its code and "220 not the end"
    // does not finish a 230 reply. The code is cut from the first and last line only.
    const Case cases[] = {
        {{"220 ready."}, 220, "ready."},
        {{"230"}, 230, ""},
        {{"211-Features:", " EPSV", "211-still open", "211 End"},
         211,
         "Features:\n EPSV\n211-still open\nEnd"},
        {{"230-Welcome", "220 not the end", "230 Logged in."},
         230,
         "Welcome\n220 not the end\nLogged in."},
    };
    for (const Case& c : cases) {
        ReplyAssembler assembler;
        std::optional<FtpReply> reply;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            auto fed = assembler.feed(c.lines[i]);
            ASSERT_TRUE(fed.has_value()) << c.lines[i];
            // Nothing may be returned before the last line: a reply that completes early would
            // leave the rest to be taken for the answer to the next command.
            EXPECT_EQ(fed.value().has_value(), i + 1 == c.lines.size()) << c.lines[i];
            reply = fed.value();
        }
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->code, c.code);
        EXPECT_EQ(reply->text, c.text);
    }
    // A fresh assembler per input makes these opening lines, where exactly three digits are
    // required; inside an open reply, free text is allowed.
    for (const char* bad : {"hello", "12 short", "2200 four digits", ""}) {
        ReplyAssembler assembler;
        auto fed = assembler.feed(bad);
        ASSERT_FALSE(fed.has_value()) << bad;
        EXPECT_EQ(fed.error(), "Response contains an invalid syntax");
    }
    EXPECT_EQ(invalid_response({530, "Login incorrect."}),
              "Invalid response: [530] Login incorrect.");
}

// One line, or the whole text of a multi-line reply, may hold 1 MiB and no more.
TEST(FtpReplies, RepliesAreBoundedAtOneMebibyte) {
    // The count includes the code and its separator: "200 " takes 4 bytes, so limit - 4 filler
    // bytes hit the bound exactly and limit - 3 exceed it by one.
    const size_t limit = 1024 * 1024;
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool fits;
    };
    const std::string filler(1000, 'f');
    std::vector<std::string> many(1100, filler);  // 1.1 MB of continuation lines
    many.insert(many.begin(), "211-start");
    many.push_back("211 end");
    // 1000 lines of 1000 bytes make about 1.0 MB with their line breaks, just under the 1,048,576
    // bytes allowed. The 1100 lines above exceed it although no single line is long.
    std::vector<std::string> fewer(1000, filler);
    fewer.insert(fewer.begin(), "211-start");
    fewer.push_back("211 end");
    const Case cases[] = {
        {"a line of exactly the bound", {"200 " + std::string(limit - 4, 'x')}, true},
        {"a line past the bound", {"200 " + std::string(limit - 3, 'x')}, false},
        {"a continuation line past the bound",
         {"211-a", std::string(limit + 1, 'x'), "211 b"},
         false},
        {"many lines past the bound", many, false},
        {"many lines within the bound", fewer, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyAssembler assembler;
        std::optional<std::string> error;
        bool complete = false;
        for (const std::string& line : c.lines) {
            auto fed = assembler.feed(line);
            if (!fed.has_value()) {
                error = fed.error();
                // The first error ends the case, so complete keeps the false from the lines before
                // it.
                break;
            }
            complete = fed.value().has_value();
        }
        EXPECT_EQ(complete, c.fits);
        // Comparing optionals also catches an error reported for a reply that should fit.
        EXPECT_EQ(error, c.fits ? std::nullopt : std::optional<std::string>("FTP reply too long"));
    }
}

TEST(FtpReplies, ParsesDirectoryAndPassivePorts) {
    // A quote inside the path is sent doubled, so the pair must become one character and must not
    // end the path.
    auto path = parse_257_path(R"("/pub/my ""quoted"" dir" is the current directory)");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path.value(), R"(/pub/my "quoted" dir)");
    EXPECT_EQ(parse_257_path(R"("/")").value(), "/");
    EXPECT_FALSE(parse_257_path("no quotes here").has_value());
    EXPECT_FALSE(parse_257_path(R"("unterminated)").has_value());

    struct PortCase {
        const char* text;
        std::optional<uint16_t> port;
    };
    // The port is the fifth number times 256 plus the sixth: 195 * 256 + 80 = 50000 and 4 * 256 +
    // 1 = 1025. Parentheses are optional; a number above 255 or a resulting port of 0 is refused.
    const PortCase pasv[] = {
        {"Entering Passive Mode (127,0,0,2,195,80).", 50000},
        {"Entering Passive Mode 10,1,2,3,4,1", 1025},
        {"Entering Passive Mode (127,0,0,1,300,1).", std::nullopt},
        {"Entering Passive Mode (127,0,0,1,0,0).", std::nullopt},
        {"Entering Passive Mode.", std::nullopt},
    };
    for (const PortCase& c : pasv) {
        auto port = parse_227_port(c.text);
        // Turns a failed result into an empty optional, so good and bad rows share one comparison.
        EXPECT_EQ(port.has_value() ? std::optional<uint16_t>(port.value()) : std::nullopt, c.port)
            << c.text;
        if (!port.has_value()) {
            // Searching from position 0 backwards finds the text only at the very start, so this
            // is a prefix check.
            EXPECT_EQ(port.error().rfind("Invalid address: ", 0), 0u);
        }
    }
    // The delimiter may be another character than "|", as in "!!!2121!", but three must precede
    // the port. Port 0 and 70000, which does not fit 16 bits, are refused.
    const PortCase epsv[] = {
        {"Entering Extended Passive Mode (|||50001|)", 50001},
        {"Entering Extended Passive Mode (!!!2121!)", 2121},
        {"Entering Extended Passive Mode (|||0|)", std::nullopt},
        {"Entering Extended Passive Mode (||50001|)", std::nullopt},
        {"Entering Extended Passive Mode (|||70000|)", std::nullopt},
        {"Entering Extended Passive Mode", std::nullopt},
    };
    for (const PortCase& c : epsv) {
        auto port = parse_229_port(c.text);
        EXPECT_EQ(port.has_value() ? std::optional<uint16_t>(port.value()) : std::nullopt, c.port)
            << c.text;
    }
    EXPECT_EQ(parse_213_size("2097152").value(), 2097152u);
    EXPECT_FALSE(parse_213_size("big").has_value());
}

TEST(FtpRemotePaths, JoinParentAndLastComponent) {
    // An empty parent or last value means that the path has no such part.
    struct Case {
        const char* path;
        std::optional<std::string> parent;
        std::optional<std::string> last;
        const char* joined;  // join_remote_path(path, "x")
    };
    // Trailing slashes do not count as a component, so "/pub//" still ends in "pub". Joining adds
    // a slash only where one is missing and does not resolve dots: "/pub/.." and "x" give
    // "/pub/../x". Since ".." is no last component, a file operation cannot take it for a name.
    const Case cases[] = {
        {"docs", std::nullopt, "docs", "docs/x"},
        {"/", std::nullopt, std::nullopt, "/x"},
        {"", std::nullopt, std::nullopt, "/x"},
        {".", std::nullopt, std::nullopt, "./x"},
        {"/pub", "/", "pub", "/pub/x"},
        {"/pub/", "/", "pub", "/pub/x"},
        {"/pub//", "/", "pub", "/pub/x"},
        {"/pub/a.txt", "/pub", "a.txt", "/pub/a.txt/x"},
        {"/pub/..", "/pub", std::nullopt, "/pub/../x"},
        {"/pub/a/.", "/pub/a", "a", "/pub/a/./x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(remote_parent_path(c.path), c.parent);
        EXPECT_EQ(remote_last_component(c.path), c.last);
        EXPECT_EQ(join_remote_path(c.path, "x"), c.joined);
    }
    // A bare name has no parent of its own, yet a caller that must change directory needs one, so
    // the root is used.
    EXPECT_EQ(remote_parent_or_root("docs"), "/");
}

TEST(FtpArguments, RefusesLineBreaksAndNul) {
    EXPECT_TRUE(check_ftp_argument("path", "/pub/ok name.txt").has_value());
    // FTP commands end at a line break, so "a\r\nDELE x" would reach the server as two commands.
    // The explicit length of 3 keeps the NUL, where a plain literal would stop after "a".
    for (std::string bad : {std::string("a\r\nDELE x"), std::string("a\nb"), std::string("a\rb"),
                            std::string("a\0b", 3)}) {
        auto checked = check_ftp_argument("newName", bad);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), "invalid FTP argument newName: CR, LF and NUL are not allowed");
    }
    // Names from a listing are held to more than arguments are: an empty name, the dot entries and
    // a slash are refused too, since such a name would not denote a child of the listed directory.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "a/b", "a\rb", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_listable_name(name)) << name;
    }
    // Leading dots alone do not disqualify a name; just the exact "." and ".." do.
    EXPECT_TRUE(is_listable_name("...hidden"));
}

}  // namespace
}  // namespace vashel::ftp
