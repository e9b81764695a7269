/*
 * Pins the JSON text, listing order, permission letters and time conversion of directory
 * snapshots. One test fixes the tree's JSON as a literal and another requires the direct writer to
 * match the tree, so together they hold both routes to one format. The ordering test checks the
 * sort and the single comparison separately, as each has its own code.
 */
#include "transfer/dir_snapshot.h"

#include <gtest/gtest.h>

namespace vashel {
namespace {

// Sets just the name and kind; the path stays empty and the optional fields absent, which the null
// cases rely on.
TransferDirEntry entry(std::string name, bool is_dir) {
    TransferDirEntry e;
    e.name = std::move(name);
    e.is_dir = is_dir;
    return e;
}

TEST(DirSnapshot, JsonWritesEveryKeyInOrderWithNulls) {
    TransferDirSnapshot snapshot;
    snapshot.path = "/";
    TransferDirEntry file = entry("a", false);
    file.path = "/a";
    file.size = 5;
    file.modified_ms = 1999;
    file.permissions = "rw-r--r--";
    // The first entry has every optional field and the second has none, so both forms of each
    // appear in one text.
    snapshot.entries = {file, entry("d", true)};
    EXPECT_EQ(dump_compact(to_json(snapshot)),
              R"({"path":"/","parentPath":null,"entries":[)"
              R"({"name":"a","path":"/a","isDir":false,"isSymlink":false,"size":5,)"
              R"("modifiedMs":1999,"permissions":"rw-r--r--"},)"
              R"({"name":"d","path":"","isDir":true,"isSymlink":false,"size":null,)"
              R"("modifiedMs":null,"permissions":null}]})");
}

// The listing's reply text and the tree's text are the same bytes, odd names included.
TEST(DirSnapshot, TextIsTheTreesText) {
    TransferDirSnapshot snapshot;
    snapshot.path = "/home/u\"q\"";
    snapshot.parent_path = "/home";
    // Byte 0xE9 followed by a space is not valid UTF-8; the control bytes and the backslash need
    // escaping in JSON.
    TransferDirEntry odd = entry(std::string("caf\xe9 \x01\n\\", 8), false);
    odd.path = "/home/x";
    // The largest value would show a detour through a signed or floating-point number, and the 0
    // below must not be taken for an absent time.
    odd.size = UINT64_MAX;
    odd.modified_ms = 0;
    odd.permissions = "rwx------";
    TransferDirEntry link = entry("\xF0\x9F\x98\x80 link", true);
    link.is_symlink = true;
    // The empty list covers an array without elements; the three entries cover separators, a
    // four-byte character and an empty name.
    for (const auto& entries : {std::vector<TransferDirEntry>{},
                                std::vector<TransferDirEntry>{odd, link, entry("", false)}}) {
        snapshot.entries = entries;
        EXPECT_EQ(to_json_text(snapshot).view(), dump_compact(to_json(snapshot)));
    }
    // The three entries of the last round are still in place, so this compares them again with a
    // null parent.
    snapshot.parent_path.reset();
    EXPECT_EQ(to_json_text(snapshot).view(), dump_compact(to_json(snapshot)));
}

TEST(DirSnapshot, OrderIsDirectoriesFirstThenUnicodeLowerCaseStable) {
    // Z is a directory; B and b are equal when lower-cased and keep their reading order.
    std::vector<TransferDirEntry> entries = {
        entry("b", false),      entry("B", false),   entry("a", false),     entry("Z", true),
        entry("Éclair", false), entry("ézz", false), entry("Ωmega", false), entry("zeta", false)};
    // Z leads only because it is a directory. The UTF-8 lead bytes explain the tail: z is 0x7A, é
    // starts with 0xC3 and ω with 0xCF. Éclair precedes ézz since c is below z once both start
    // with é.
    sort_dir_entries(entries);
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    // é (U+00E9) sorts after every ASCII letter by code point; ω (U+03C9) after it.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Z", "a", "b", "B", "zeta", "Éclair", "ézz", "Ωmega"}));
    // By name alone z would follow a, so the directory flag must decide first.
    EXPECT_TRUE(dir_entry_less(entry("z", true), entry("a", false)));
    // False in both directions is how the comparison expresses equal names, leaving their order to
    // the stable sort.
    EXPECT_FALSE(dir_entry_less(entry("B", false), entry("b", false)));
    EXPECT_FALSE(dir_entry_less(entry("b", false), entry("B", false)));
    // Full lower-casing, not only ASCII: Σ and σ are equal, so neither precedes.
    EXPECT_FALSE(dir_entry_less(entry("Σ", false), entry("σ", false)));
    // With the first letters equal, the second decides: σa comes before σb.
    EXPECT_TRUE(dir_entry_less(entry("Σa", false), entry("σb", false)));
}

TEST(DirSnapshot, PermissionTextAndTimes) {
    // 04755, 01777 and 0100644 carry bits above the lowest nine, which must not change the text.
    // 0421 sets a different letter in each group of three, so a swapped group or letter would
    // show.
    const struct {
        uint32_t mode;
        const char* text;
    } modes[] = {{0755, "rwxr-xr-x"},    {04755, "rwxr-xr-x"}, {0, "---------"},
                 {0100644, "rw-r--r--"}, {01777, "rwxrwxrwx"}, {0421, "r---w---x"}};
    for (const auto& c : modes)
        EXPECT_EQ(permissions_rwx(c.mode), c.text) << c.mode;

    // 999.9 ms is cut to 999, where rounding would give 2000.
    EXPECT_EQ(modified_ms_from(1, 999'900'000), 1999u);
    EXPECT_EQ(modified_ms_from(0, 0), 0u);
    // Half a second before the epoch: valid nanoseconds do not rescue negative seconds.
    EXPECT_EQ(modified_ms_from(-1, 500'000'000), std::nullopt);
    // One above the largest accepted nanosecond value; it is refused, not carried into the
    // seconds.
    EXPECT_EQ(modified_ms_from(5, 1'000'000'000), std::nullopt);
}

}  // namespace
}  // namespace vashel
