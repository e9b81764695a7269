/*
 * Builds small directory trees on disk and checks what list_local_dir answers for them: entry
 * fields, sort order, choice of directory and failure texts. The tests go through the real file
 * system and the process environment, so permissions, links and times are what the kernel reports.
 * Expected paths are built with fs::canonical because the listing answers a resolved path, which
 * can differ from the temporary path handed in. Checks that look at single entries first turn the
 * sorted snapshot into a map by name.
 */
#include "transfer/local_listing.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW stamps a link itself, not its
// target. A failed ASSERT leaves this helper but not the test that called it.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Copies the entries, so the map does not depend on the snapshot. Two entries of one name would
// collapse into one, which the size check in the caller then shows.
std::map<std::string, TransferDirEntry> by_name(const TransferDirSnapshot& snapshot) {
    std::map<std::string, TransferDirEntry> out;
    for (const auto& e : snapshot.entries)
        out[e.name] = e;
    return out;
}

TEST(LocalListing, EntriesOfARealTree) {
    test::TempDir tmp;
    const fs::path dir = tmp / "list";
    fs::create_directories(dir / "sub");
    fs::create_directories(tmp / "sibling");
    test::write_file(dir / "file", "12345");
    // Link targets are stored as written and resolve against the link's own directory, not the
    // process's working directory.
    fs::create_symlink("sub", dir / "to_dir");
    fs::create_symlink("missing-target", dir / "dangling");
    fs::create_symlink("../sibling", dir / "up");
    test::write_file(dir / "setuid", "");
    ASSERT_EQ(::chmod((dir / "setuid").c_str(), 04755), 0);
    test::write_file(dir / "none", "");
    ASSERT_EQ(::chmod((dir / "none").c_str(), 0), 0);
    test::write_file(dir / "old", "");
    // One day before the epoch: a negative time has no unsigned millisecond value, so the entry is
    // expected to carry none.
    set_mtime(dir / "old", -86400, 0);
    // 1 s and 999,900,000 ns are 1999.9 ms; the expected 1999 shows that the fraction is cut off,
    // not rounded up.
    set_mtime(dir / "file", 1, 999'900'000);
    test::write_file(dir / std::string("bad\xff name"), "");

    auto listed = list_local_dir(dir.string());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->path, fs::canonical(dir).string());
    EXPECT_EQ(listed->parent_path, fs::canonical(tmp.path()).string());
    auto e = by_name(*listed);
    // Checked before the lookups below, since operator[] would quietly add a default entry for a
    // missing name. References taken from the map stay valid through such insertions.
    ASSERT_EQ(e.size(), 9u);

    const auto& to_dir = e["to_dir"];
    EXPECT_TRUE(to_dir.is_dir);
    EXPECT_TRUE(to_dir.is_symlink);
    EXPECT_EQ(to_dir.size, std::nullopt);
    // These are the link's own bits, while is_dir above comes from the target.
    EXPECT_EQ(to_dir.permissions, "rwxrwxrwx");
    EXPECT_EQ(to_dir.path, listed->path + "/to_dir");

    const auto& dangling = e["dangling"];
    EXPECT_FALSE(dangling.is_dir);
    EXPECT_TRUE(dangling.is_symlink);
    // A dangling link falls back to its own attributes, and the size of a link is the length of
    // its target text, here 14.
    EXPECT_EQ(dangling.size, std::string("missing-target").size());

    EXPECT_TRUE(e["up"].is_dir) << "../sibling resolves against the listed directory";
    // The mode was 04755; the setuid bit is left out instead of turning the owner's x into s.
    EXPECT_EQ(e["setuid"].permissions, "rwxr-xr-x");
    EXPECT_EQ(e["none"].permissions, "---------");
    EXPECT_EQ(e["old"].modified_ms, std::nullopt);
    EXPECT_EQ(e["file"].modified_ms, 1999u);
    EXPECT_EQ(e["file"].size, 5u);
    EXPECT_EQ(e["sub"].size, std::nullopt);
    ASSERT_EQ(e.count("bad\xEF\xBF\xBD name"), 1u);
    EXPECT_EQ(e["bad\xEF\xBF\xBD name"].path, listed->path + "/bad\xEF\xBF\xBD name");

    // Directories (links to directories included) come first.
    EXPECT_TRUE(listed->entries[0].is_dir && listed->entries[1].is_dir &&
                listed->entries[2].is_dir);
    // Sub, to_dir and up fill the first three places, so index 3 is the first entry that is no
    // directory.
    EXPECT_FALSE(listed->entries[3].is_dir);
}

TEST(LocalListing, NamesInListingOrder) {
    test::TempDir tmp;
    for (const char* name : {"b", "B", "a"})
        test::write_file(tmp / name, "");
    fs::create_directory(tmp / "Z");
    auto listed = list_local_dir(tmp.path().string());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->entries.size(), 4u);
    EXPECT_EQ(listed->entries[0].name, "Z");
    EXPECT_EQ(listed->entries[1].name, "a");
    // The order ignores case, which makes b and B equal; either may come first.
    const std::string third = listed->entries[2].name, fourth = listed->entries[3].name;
    EXPECT_TRUE((third == "b" && fourth == "B") || (third == "B" && fourth == "b"));
    EXPECT_TRUE(list_local_dir((tmp / "Z").string())->entries.empty());
}

TEST(LocalListing, ChoosingTheDirectory) {
    test::TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home / "x");
    const std::string real_home = fs::canonical(home).string();
    test::ScopedEnv env("HOME", home.string());
    // The third case ends in U+3000, a white space character outside ASCII, so trimming has to
    // work on Unicode characters and not on bytes.
    const struct {
        std::optional<std::string> path;
        std::string listed;
    } cases[] = {
        {std::nullopt, real_home},    {"", real_home}, {" \t\u3000", real_home}, {"~", real_home},
        {"  ~/x ", real_home + "/x"}, {"/", "/"},
    };
    for (const auto& c : cases) {
        auto listed = list_local_dir(c.path);
        ASSERT_TRUE(listed.has_value()) << c.path.value_or("(none)") << ": " << listed.error();
        EXPECT_EQ(listed->path, c.listed) << c.path.value_or("(none)");
    }
    auto root = list_local_dir("/");
    EXPECT_EQ(root->parent_path, std::nullopt);
    // Joining to the root must not double the slash: "/etc", not "//etc".
    for (const auto& e : root->entries)
        EXPECT_EQ(e.path, "/" + e.name);
    EXPECT_EQ(list_local_dir("/home")->parent_path, "/");
}

TEST(LocalListing, HomeFromThePasswordDatabaseWhenHomeIsUnset) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    test::ScopedEnv env("HOME", std::nullopt);
    auto listed = list_local_dir(std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->path, fs::canonical(user->pw_dir).string());
}

TEST(LocalListing, FailureTexts) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    const std::string file = fs::canonical(tmp / "file").string();
    EXPECT_EQ(list_local_dir(file).error(), "path is not a directory: " + file);
    const std::string missing = (tmp / "missing").string();
    EXPECT_EQ(list_local_dir(missing).error(), "path does not exist: " + missing);
    // A tilde followed by a name is not expanded.
    EXPECT_EQ(list_local_dir("~nobody-here/x").error(), "path does not exist: ~nobody-here/x");
}

}  // namespace
}  // namespace vashel
