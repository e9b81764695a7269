// The remote path rules shared by the SFTP listing, commands and walks.
#include <gtest/gtest.h>

#include "transfer/internal/sftp_access.h"
#include "transfer/sftp_walks.h"

namespace vashel {
namespace {

TEST(SftpPaths, ServerNamesMustBeOneComponent) {
    // Three dots form an ordinary name, unlike one or two. The last case passes its length because
    // the literal would otherwise end at the NUL and test the valid name "a".
    const std::pair<std::string, bool> cases[] = {
        {"file", true},  {".hidden", true}, {"a b", true},        {"...", true},
        {"", false},     {".", false},      {"..", false},        {"a/b", false},
        {"/etc", false}, {"../x", false},   {"trailing/", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(is_single_path_component(name), ok) << name;
}

TEST(SftpPaths, JoinAndParent) {
    // An empty directory gives the bare name, not "/x", so a relative path stays relative.
    const std::tuple<const char*, const char*, const char*> joins[] = {
        {"/", "x", "/x"},        {"/tmp/", "x", "/tmp/x"}, {"/tmp", "x", "/tmp/x"},
        {"docs", "x", "docs/x"}, {"", "x", "x"},
    };
    for (const auto& [dir, name, joined] : joins)
        EXPECT_EQ(join_sftp_path(dir, name), joined);

    // No value means there is nothing above, while an empty string is the parent of a single
    // relative name. Trailing slashes do not count as a level.
    const std::pair<const char*, std::optional<std::string>> parents[] = {
        {"/", std::nullopt}, {"", std::nullopt},      {"//", std::nullopt},
        {"/home", "/"},      {"/home/user", "/home"}, {"/home/user/", "/home"},
        {"docs", ""},        {"docs/sub", "docs"},    {"/tmp/", "/"},
    };
    for (const auto& [path, parent] : parents)
        EXPECT_EQ(sftp_parent_path(path), parent) << path;
}

}  // namespace
}  // namespace vashel
