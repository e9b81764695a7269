// The porcelain v2 parser on status output captured from real repositories, and on the cases
// real git cannot be made to print (a cut output, odd letters).
#include "git/parser/status.h"

#include <gtest/gtest.h>

namespace vashel {
namespace {

using namespace std::string_literals;

TEST(MakeChangedFile, LabelsAndFlags) {
    struct Case {
        std::string x, y, label;
        bool staged, unstaged, untracked;
    };
    const Case cases[] = {
        {" ", "M", "Modified", false, true, false}, {"A", "M", "Added", true, true, false},
        {"R", "M", "Modified", true, true, false},  {"R", " ", "Renamed", true, false, false},
        {"C", " ", "Copied", true, false, false},   {"U", "U", "Unmerged", true, true, false},
        {"?", "?", "Untracked", false, true, true}, {" ", "D", "Deleted", false, true, false},
        {"A", "D", "Added", true, true, false},     {"T", " ", "Changed", true, false, false},
        {"D", "U", "Deleted", true, true, false},
    };
    for (const Case& c : cases) {
        GitChangedFile f = make_changed_file(c.x, c.y, "p", std::nullopt);
        EXPECT_EQ(f.status_label, c.label) << c.x << c.y;
        EXPECT_EQ(f.staged, c.staged) << c.x << c.y;
        EXPECT_EQ(f.unstaged, c.unstaged) << c.x << c.y;
        EXPECT_EQ(f.untracked, c.untracked) << c.x << c.y;
    }
}

TEST(ParsePorcelainStatus, HeadersAndRecordShapes) {
    const std::string text =
        "# branch.oid 1111111111111111111111111111111111111111\0"
        "# branch.head feature/x\0# branch.upstream origin/feature/x\0# branch.ab +3 -2\0"
        "# stash 4\0"
        "1 .M N... 100644 100644 100644 aaaa bbbb with  two blanks.txt\0"
        "2 RM N... 100644 100644 100644 aaaa bbbb R100 new name.txt\0old name.txt\0"
        "u UU N... 100644 100644 100644 100644 aaaa bbbb cccc conflict.txt\0"
        "? deep/dir/un tracked\0! ignored.o\0\0"
        "1 M\0"s;
    PorcelainStatus st = parse_porcelain_status(text, false);
    EXPECT_EQ(st.branch, "feature/x");
    EXPECT_EQ(st.upstream, "origin/feature/x");
    EXPECT_EQ(st.ahead, 3u);
    EXPECT_EQ(st.behind, 2u);
    EXPECT_FALSE(st.detached);
    ASSERT_EQ(st.entries.size(), 4u);
    EXPECT_EQ(st.entries[0].path, "with  two blanks.txt");
    EXPECT_EQ(st.entries[0].index_status, " ");
    EXPECT_EQ(st.entries[1].path, "new name.txt");
    EXPECT_EQ(st.entries[1].original_path, "old name.txt");
    EXPECT_EQ(st.entries[1].status_label, "Modified");
    EXPECT_EQ(st.entries[2].path, "conflict.txt");
    EXPECT_EQ(st.entries[3].path, "deep/dir/un tracked");

    PorcelainStatus detached =
        parse_porcelain_status("# branch.head (detached)\0# branch.ab x"s, false);
    EXPECT_TRUE(detached.detached);
    EXPECT_EQ(detached.branch, "(detached)");
    EXPECT_EQ(detached.ahead, 0u);
    PorcelainStatus empty = parse_porcelain_status("", false);
    EXPECT_EQ(empty.branch, "HEAD");
    EXPECT_TRUE(empty.entries.empty());
}

// A rename's previous path is its own field, whatever it says: a path that reads like a branch
// header is a path, not the branch.
TEST(ParsePorcelainStatus, PreviousPathThatReadsLikeAHeaderIsAPath) {
    PorcelainStatus st = parse_porcelain_status(
        "# branch.head main\0"
        "2 R. N... 100644 100644 100644 aa bb R100 new\0# branch.head evil\0"
        "2 R. N... 100644 100644 100644 aa bb R100 next\0# branch.upstream nowhere\0"s,
        false);
    EXPECT_EQ(st.branch, "main");
    EXPECT_FALSE(st.upstream.has_value());
    ASSERT_EQ(st.entries.size(), 2u);
    EXPECT_EQ(st.entries[0].original_path, "# branch.head evil");
    EXPECT_EQ(st.entries[1].original_path, "# branch.upstream nowhere");
}

// Output read piece by piece, cut at any byte, gives what the whole output gives.
TEST(PorcelainReader, AnyCutOfTheOutputReadsTheSame) {
    const std::string text =
        "# branch.head main\0# branch.ab +1 -0\0"
        "1 .M N... 100644 100644 100644 aaaa bbbb a.txt\0"
        "2 R. N... 100644 100644 100644 aa bb R100 new\0old\0"
        "? caf\xe9\0\0? last"s;
    auto paths_of = [](const PorcelainStatus& st, const std::vector<GitChangedFile>& entries) {
        std::string out = st.branch + "|" + std::to_string(st.ahead);
        for (const GitChangedFile& e : entries)
            out += "|" + e.path + "<" + e.original_path.value_or("-");
        return out;
    };
    for (bool truncated : {false, true}) {
        const PorcelainStatus whole = parse_porcelain_status(text, truncated);
        const std::string want = paths_of(whole, whole.entries);
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            std::vector<GitChangedFile> entries;
            PorcelainReader reader([&](GitChangedFile&& f) { entries.push_back(std::move(f)); });
            reader.feed(std::string_view(text).substr(0, cut));
            reader.feed(std::string_view(text).substr(cut));
            reader.finish(truncated);
            EXPECT_EQ(paths_of(reader.status(), entries), want) << cut << " " << truncated;
        }
    }
}

TEST(ParsePorcelainStatus, InvalidBytesStayInTheirOwnField) {
    PorcelainStatus st =
        parse_porcelain_status("# branch.head main\0? caf\xe9.txt\0? ok.txt\0"s, false);
    ASSERT_EQ(st.entries.size(), 2u);
    EXPECT_EQ(st.entries[0].path, "caf\xEF\xBF\xBD.txt");
    EXPECT_EQ(st.entries[1].path, "ok.txt");
    EXPECT_EQ(st.branch, "main");
}

TEST(ParsePorcelainStatus, CutOutputDropsTheRecordTheCutFallsInto) {
    const std::string whole = "# branch.head main\0? a.txt\0? long-name.txt\0"s;
    struct Case {
        size_t keep;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {whole.size(), {"a.txt", "long-name.txt"}},
        {whole.size() - 1, {"a.txt"}},
        {whole.size() - 5, {"a.txt"}},
    };
    for (const Case& c : cases) {
        PorcelainStatus st = parse_porcelain_status(whole.substr(0, c.keep), true);
        std::vector<std::string> paths;
        for (const auto& e : st.entries)
            paths.push_back(e.path);
        EXPECT_EQ(paths, c.paths) << c.keep;
    }
    // A rename whose previous path was cut away is dropped as well.
    PorcelainStatus rename = parse_porcelain_status(
        "? a\0"
        "2 R. N... 100644 100644 100644 aa bb R100 new\0ol"s,
        true);
    ASSERT_EQ(rename.entries.size(), 1u);
    EXPECT_EQ(rename.entries[0].path, "a");
}

}  // namespace
}  // namespace vashel
