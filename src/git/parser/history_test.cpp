// The history, numstat, ref and remote parsers on lines as git prints them, and the scopes.
#include "git/parser/history.h"

#include <gtest/gtest.h>

#include "git/operations/history.h"

namespace vashel {
namespace {

// Tests both sides of each length limit, 0 and 1 as well as 64 and 65, and refuses revision syntax
// such as "abc^" and names such as "HEAD".
TEST(CommitHash, OneToSixtyFourHexDigits) {
    EXPECT_TRUE(is_commit_hash("a"));
    EXPECT_TRUE(is_commit_hash("ABCdef0123456789"));
    EXPECT_TRUE(is_commit_hash(std::string(64, 'f')));
    EXPECT_FALSE(is_commit_hash(std::string(65, 'f')));
    EXPECT_FALSE(is_commit_hash(""));
    EXPECT_FALSE(is_commit_hash("abc^"));
    EXPECT_FALSE(is_commit_hash("HEAD"));
}

TEST(LogLine, FieldsAsGitPrintsThem) {
    const std::string sha(40, 'a');
    const std::string p1(40, 'b'), p2(40, 'c');
    // The literals are split after some separators because a \x escape takes in every hex digit
    // that follows: "\x1f" directly before "1700000000" would be read as one oversized escape.
    auto merge = parse_log_line(sha +
                                "\x1fJos\xe9\x1fj@x\x1f"
                                "1700000000\x1f" +
                                p1 + " " + p2 + "\x1fsubject \x1f with separator");
    ASSERT_TRUE(merge.has_value());
    EXPECT_EQ(merge->short_sha, "aaaaaaa");
    // The lone byte E9 is invalid UTF-8 and becomes the replacement character, EF BF BD.
    EXPECT_EQ(merge->author, "Jos\xEF\xBF\xBD");
    EXPECT_EQ(merge->timestamp_secs, 1700000000);
    EXPECT_EQ(merge->parents, (std::vector<std::string>{p1, p2}));
    EXPECT_EQ(merge->subject, "subject \x1f with separator");
    // A root commit has an empty parent field. The unreadable time does not reject the line, it
    // only becomes 0.
    auto root = parse_log_line(sha +
                               "\x1f"
                               "a\x1f"
                               "e\x1fnot-a-time\x1f\x1f");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->parents.empty());
    EXPECT_EQ(root->timestamp_secs, 0);
    auto short_line = parse_log_line(sha +
                                     "\x1f"
                                     "a");
    // Two fields are enough for an entry, and the missing ones read as empty.
    ASSERT_TRUE(short_line.has_value());
    EXPECT_EQ(short_line->subject, "");
    EXPECT_FALSE(parse_log_line("no separator").has_value());
    // Has a separator, so it passes the first check, but is refused because "zzz" is not
    // hexadecimal.
    EXPECT_FALSE(parse_log_line("zzz\x1f"
                                "a")
                     .has_value());
}

TEST(Numstat, StatusesAndTotals) {
    // Lines only added to or only removed from a file still leave it modified: the status is
    // git's own letter, not a guess from the counts.
    GitCommitStat stat = parse_numstat(
        "3\t0\tadded.txt\n0\t2\tgone.txt\n1\t1\tboth.txt\n0\t0\tempty\n-\t-\timage.png\n"
        "0\t0\tsrc/{a.c => b.c}\n\n5\t1\n7\tx\tbad count\r\n4\t0\tgrown.txt\n0\t4\tshrunk.txt\n"
        "2\t0\tcafé.txt\n",
        "A\tadded.txt\nD\tgone.txt\nM\tboth.txt\nA\tempty\nM\timage.png\n"
        "R100\tsrc/a.c\tsrc/b.c\nT\tbad count\nM\tgrown.txt\nM\tshrunk.txt\nA\tcafé.txt\n");
    // Of the 12 input lines, the blank one and "5\t1", which has no path, are skipped.
    ASSERT_EQ(stat.file_changes.size(), 10u);
    const char* statuses[] = {"added",   "deleted",  "modified", "added",    "modified",
                              "renamed", "modified", "modified", "modified", "added"};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(stat.file_changes[i].status, statuses[i]) << stat.file_changes[i].path;
    EXPECT_TRUE(stat.file_changes[4].is_binary);
    EXPECT_EQ(stat.file_changes[5].path, "src/{a.c => b.c}");
    // The carriage return at the end of this line is removed, or the path would not match its
    // letter T, which counts as modified.
    EXPECT_EQ(stat.file_changes[6].path, "bad count");
    EXPECT_EQ(stat.files_changed, 10u);
    // 3 + 1 + 7 + 4 + 2. The 7 comes from the line whose other count, "x", is read as 0.
    EXPECT_EQ(stat.insertions, 17u);
    // 2 + 1 + 4, from gone.txt, both.txt and shrunk.txt.
    EXPECT_EQ(stat.deletions, 7u);
    // A file missing from the letters (a merge's second parent) is modified.
    EXPECT_EQ(parse_numstat("1\t0\tx\n", "").file_changes[0].status, "modified");
}

TEST(RefLines, LabelsAndRemotes) {
    const std::string c(40, 'c'), t(40, 'd');
    // The tag line names tag object t and commit c, and its label goes to c. origin/HEAD, the
    // notes ref and the line with the hash "xyz" give no label, so t never becomes a key.
    RefLabelMap map =
        parse_ref_label_lines(c + "||refs/heads/main\n" + c + "||refs/remotes/origin/HEAD\n" + c +
                              "||refs/remotes/origin/main\n" + t + "|" + c + "|refs/tags/v1\n" + t +
                              "||refs/notes/x\nxyz||refs/heads/y\n");
    // Checked before map[c], because operator[] would insert a missing key and change the size.
    ASSERT_EQ(map.size(), 1u);
    const auto& labels = map[c];
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].name, "main");
    EXPECT_EQ(labels[1].name, "origin/main");
    EXPECT_EQ(labels[1].kind, "remote");
    EXPECT_EQ(labels[2].name, "v1");
    EXPECT_EQ(labels[2].kind, "tag");

    struct Case {
        std::string line;
        std::optional<std::string> name, url;
    };
    // Names may contain dots and values blanks, with outer blanks trimmed. A missing value is
    // refused with or without the blank after the key, and pushurl is refused because its key does
    // not end in ".url".
    const Case cases[] = {
        {"remote.origin.url https://h/r.git", "origin", "https://h/r.git"},
        {"remote.my.fork.url /srv/a repo.git  ", "my.fork", "/srv/a repo.git"},
        {"remote.origin.pushurl x", std::nullopt, std::nullopt},
        {"remote.origin.url ", std::nullopt, std::nullopt},
        {"remote.origin.url", std::nullopt, std::nullopt},
        {"remote..url x", std::nullopt, std::nullopt},
    };
    for (const Case& k : cases) {
        auto remote = remote_from_config_line(k.line);
        EXPECT_EQ(remote.has_value(), k.name.has_value()) << k.line;
        if (remote && k.name) {
            EXPECT_EQ(remote->name, *k.name);
            EXPECT_EQ(remote->url, *k.url);
        }
    }
}

// Maps a history scope to the revisions handed to git log. An absent scope means the same as
// "all", and a refused scope returns an error instead of falling back to a default.
TEST(LogScope, RevisionsAndRefusals) {
    using R = std::vector<std::string>;
    struct Case {
        std::optional<std::string> scope;
        R revisions;  // empty: refused with `error`
        std::string error;
    };
    const std::string bad_scope = "git log: invalid history scope";
    const std::string bad_branch = "git log: invalid branch scope";
    // After "branch:" comes a second word for the kind of ref, so "branch:branch:main" is accepted
    // and "branch:main" is not. A "branches:" list keeps its order and may name a remote without
    // the leading "branch:", but one bad or empty item refuses the whole list. Matching is
    // case-sensitive.
    const Case cases[] = {
        {std::nullopt, {"--all"}, ""},
        {"all", {"--all"}, ""},
        {"current", {"HEAD"}, ""},
        {"Current", {}, bad_scope},
        {"branch:main", {}, bad_branch},
        {"branch:branch:main", {"refs/heads/main"}, ""},
        {"branch:remote:origin/main", {"refs/remotes/origin/main"}, ""},
        {"branch:tag:v1", {}, bad_branch},
        {"branch:branch:ma\tin", {}, bad_branch},
        {"branches:current,remote:origin/dev", {"HEAD", "refs/remotes/origin/dev"}, ""},
        {"branches:branch:branch:main,remote:origin/main,current",
         {"refs/heads/main", "refs/remotes/origin/main", "HEAD"},
         ""},
        {"branches:branch:main", {}, bad_branch},
        {"branches:current,", {}, bad_branch},
        {"branches:", {}, bad_branch},
    };
    for (const Case& c : cases) {
        auto r = log_scope_revisions(c.scope);
        if (c.revisions.empty()) {
            // ASSERT ends the test here, so error() is not read from a result that holds a value;
            // the other branch guards value() in the same way.
            ASSERT_FALSE(r.has_value()) << c.scope.value_or("(absent)");
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << c.scope.value_or("(absent)") << ": " << r.error();
            EXPECT_EQ(r.value(), c.revisions);
        }
    }
}

}  // namespace
}  // namespace vashel
