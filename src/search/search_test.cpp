/*
 * Tests the text search from the inside out: glob translation and line scanning run on strings in
 * memory, then the whole search runs over real folders built for each test. Most cases sit in
 * tables, and a loop feeds each row through the same calls and compares the result with
 * written-out columns, lines or paths. The folder tests go through one helper that turns an error
 * into a test failure and an empty answer. Two tests use outside help, the ripgrep program and a
 * bind mount, and skip themselves where it is not to be had.
 */
#include "search/search.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "search/internal/line_scan.h"
#include "search/internal/patterns.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

using Hit = std::tuple<std::string, uint64_t, uint64_t>;

// A failed search is recorded as a test failure but does not stop the test: the caller gets an
// empty list and its own comparison still runs.
std::vector<SearchMatch> find(const fs::path& root, const std::string& query, bool regex,
                              std::optional<std::string> include = std::nullopt,
                              std::optional<std::string> exclude = std::nullopt) {
    // The braces fill SearchRequest in the order of its fields, so regex goes last here although
    // it is the third parameter of this helper.
    auto hits = search_text({root.string(), query, std::move(include), std::move(exclude), regex});
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(hits.has_value()) << query << ": " << hits.error();
    return hits.has_value() ? std::move(hits).value() : std::vector<SearchMatch>();
}

// Drops the order and the text of the hits, so that answers from two tools that list files in
// different orders can be compared.
std::set<Hit> hit_set(const std::vector<SearchMatch>& hits) {
    std::set<Hit> out;
    for (const auto& h : hits)
        out.emplace(h.path, h.line, h.column);
    return out;
}

// Several hits in one file collapse into one path: guide.md has a hit on each of its two lines for
// a plain query and still counts once.
std::set<std::string> paths_of(const std::vector<SearchMatch>& hits) {
    std::set<std::string> out;
    for (const auto& h : hits)
        out.insert(h.path);
    return out;
}

// The expected strings are exact. A star or question mark stays inside one path part, while inside
// braces both are taken literally, as "x{*,?}" shows. A brace that is not closed is a plain
// character, a backslash becomes "/", and "{,b}" keeps its empty alternative, so "a{,b}" accepts
// "a" as well as "ab".
TEST(SearchPatterns, GlobsBecomeAnchoredExpressions) {
    const struct {
        const char* glob;
        const char* regex;
    } cases[] = {
        {"*.rs", R"(^[^/]*\.rs$)"},
        {"**/*.{ts,tsx}", R"(^(?:.*/)?[^/]*\.(?:ts|tsx)$)"},
        {"src/**", R"(^src/.*$)"},
        {"a{,b}", R"(^a(?:|b)$)"},
        {"x{*,?}", R"(^x(?:\*|\?)$)"},
        {"{abc", R"(^\{abc$)"},
        {"dir\\file?", R"(^dir/file[^/]$)"},
        {"+.()|[]^$#&-~}", R"(^\+\.\(\)\|\[\]\^\$\#\&\-\~\}$)"},
        {"é/ü", "^é/ü$"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search::glob_to_regex(c.glob), c.regex) << c.glob;
        // Every translation compiles.
        EXPECT_TRUE(RE2(search::glob_to_regex(c.glob), search::search_regex_options()).ok())
            << c.glob;
    }
    // A comma splits only outside braces, nested ones included, so "{a,{b,c}}" stays whole. The
    // stray brace in "x}" must not upset the depth count, or the comma after it would no longer
    // split off "y". The empty entry between the two commas is dropped.
    EXPECT_EQ(search::split_glob_list(" *.rs, *.toml ,,*.{ts,tsx}, {a,{b,c}},x} ,y "),
              (std::vector<std::string>{"*.rs", "*.toml", "*.{ts,tsx}", "{a,{b,c}}", "x}", "y"}));
    // A blank list has no entries at all, rather than one empty pattern.
    EXPECT_TRUE(search::split_glob_list("  ").empty());
}

// search_text compiles the include patterns, then the exclude patterns, then the query, and
// returns the first error. The first row has two broken patterns and must report the include one.
// The folder has to exist, because it is checked before any of them.
TEST(SearchPatterns, ErrorTextsAndTheirOrder) {
    test::TempDir tmp;
    const struct {
        std::string query;
        std::optional<std::string> include, exclude;
        bool regex;
        std::string error;
    } cases[] = {
        {"x", "a(", "b(", true, "Invalid include pattern 'a(': missing ): a("},
        {"x", std::nullopt, " b[ ", true, "Invalid exclude pattern 'b[': missing ]: ["},
        {"(", std::nullopt, std::nullopt, true, "Invalid search regex: missing ): ("},
        {"a{1001}", std::nullopt, std::nullopt, true,
         "Invalid search regex: invalid repetition size: {1001}"},
        {"(x)\\1", std::nullopt, std::nullopt, true,
         "Invalid search regex: invalid escape sequence: \\1"},
    };
    for (const auto& c : cases) {
        auto result = search_text({tmp.path().string(), c.query, c.include, c.exclude, c.regex});
        ASSERT_FALSE(result.has_value()) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    // A blank query answers nothing before any pattern is looked at.
    EXPECT_TRUE(search_text({tmp.path().string(), "  ", "(", std::nullopt, true})->empty());
    test::write_file(tmp / "file", "x");
    // A root that is a file passes stat but is no directory, and a missing one fails stat; both
    // give the same message.
    for (const fs::path& root : {tmp / "file", tmp / "missing"}) {
        EXPECT_EQ(search_text({root.string(), "x", std::nullopt, std::nullopt, false}).error(),
                  "Current folder is not available");
    }
}

// Columns are 1-based byte offsets, and the search goes on behind each hit, so "aa" in "aaaa"
// gives 1 and 3. An empty match moves on by a whole character: the empty pattern on the two-byte
// "é" gives 1 and 3. In the "quiz" row 70 dots put the first hit at 71, and 70 + 4 + 61 bytes put
// the second at 136. In the 5001-byte row "$" holds only behind the final "b", at column 5002.
TEST(SearchLines, HitsWithinALine) {
    const struct {
        std::string query;
        bool regex;
        std::string text;
        std::vector<uint64_t> columns;
    } cases[] = {
        {"x*", true, "abc", {1, 2, 3, 4}},
        {"^foo", true, "foofoo", {1, 4}},
        {"foo", true, "xxxxfoofoo", {5, 8}},
        {"Foo", true, "foo", {}},
        {"(?i)Foo", true, "fOO", {1}},
        {"", true, "é", {1, 3}},
        // After a hit the rest of the line is a new text, so \b holds at its start.
        {"\\bfoo", true, "afoo foofoo", {6, 9}},
        {"Foo", false, "foo FOO", {1, 5}},
        {" foo", false, "foo", {}},
        {"aa", false, "aaaa", {1, 3}},
        // İ lower-cases to i + U+0307 (three bytes), so x sits at byte 4 of the lower-cased line.
        {"x", false, "İx", {4}},
        {"σ", false, "ΣΑΣ", {1}},
        // KELVIN SIGN lower-cases to k; the column counts bytes of the lower-cased line.
        {"k", false, "\u212A", {1}},
        {"i", false, "İ", {1}},
        {"foo", false, "éé FOO", {6}},
        {"foo", false, "\u023Afoo", {4}},
        // \w, \d and \s are Unicode classes, inside brackets too; \Q…\E stays literal.
        {"\\w+", true, "é٣_x!", {1}},
        {"\\d", true, "٣4x", {1, 3}},
        {"\\s", true, "a\u00A0b\tc", {2, 5}},
        {"\\W", true, "é!", {3}},
        {"\\D", true, "٣a", {3}},
        {"\\S", true, "\u00A0x", {3}},
        {"[\\w-]+", true, "ü-ö b", {1, 7}},
        {"[^\\d]", true, "٣a", {3}},
        {"[]\\d]", true, "]٣", {1, 2}},
        {"\\Q\\w\\E", true, "é \\w", {4}},
        {"[[:alpha:]]", true, "é a", {4}},
        // A plain query is found by its rarest byte, in either case, anywhere in the needle.
        {"_y", false, "x_Y x_y", {2, 6}},
        {"a(b", false, "A(B a(b a(", {1, 5}},
        {"ee", false, "eEe", {1}},
        {"xy", false, "x", {}},
        {"quiz",
         false,
         std::string(70, '.') + "QuIz" + std::string(61, 'Z') + "quiz\xC3\x9Az",
         {71, 136}},
        // Patterns that backtracking engines take exponential time over run in linear time.
        {"(a|aa)*$", true, std::string(5000, 'a') + "b", {5002}},
        {"((x*)*)*y", true, std::string(100000, 'x'), {}},
        {"(x+x+)+y", true, std::string(100000, 'x') + "z", {}},
    };
    for (const auto& c : cases) {
        auto query = search::make_line_query(c.query, c.regex);
        ASSERT_TRUE(query.has_value()) << query.error();
        std::vector<SearchMatch> hits;
        search::scan_text(*query, "f", c.text, 500, hits);
        std::vector<uint64_t> columns;
        for (const auto& h : hits)
            columns.push_back(h.column);
        // The text is cut to 20 bytes in the message because some rows are 100,000 bytes long.
        EXPECT_EQ(columns, c.columns) << c.query << " in " << c.text.substr(0, 20);
    }
}

// Line feeds alone and CR LF pairs must give the same lines, columns and trimmed text, for plain
// and regex queries alike.
TEST(SearchLines, LineNumbersTextAndLimit) {
    const std::string lf = "one\n    indented foo  \n\nfoo end";
    const std::string crlf = "one\r\n    indented foo  \r\n\r\nfoo end";
    for (bool regex : {false, true}) {
        for (const std::string& text : {lf, crlf}) {
            auto query = search::make_line_query("foo", regex);
            std::vector<SearchMatch> hits;
            search::scan_text(*query, "f", text, 500, hits);
            // Stops the test on a wrong count, since the lines below index the first two hits.
            ASSERT_EQ(hits.size(), 2u);
            EXPECT_EQ(hits[0].line, 2u);
            // The column counts from the untrimmed line: 4 spaces and the 9 bytes of "indented "
            // come before "foo", which gives 14, although the stored text has lost the indent.
            EXPECT_EQ(hits[0].column, 14u);
            EXPECT_EQ(hits[0].text, "indented foo");
            EXPECT_EQ(hits[1].line, 4u);
            EXPECT_EQ(hits[1].text, "foo end");
        }
    }
    std::string long_line = "  " + std::string(150, 'a') + "é" + std::string(149, 'b') + " ";
    // The limit is in characters, not bytes: 150 + 1 + 89 makes 240 characters, but 241 bytes
    // because "é" takes two. The two leading spaces are trimmed before the count.
    EXPECT_EQ(search::display_line(long_line), std::string(150, 'a') + "é" + std::string(89, 'b'));
    auto query = search::make_line_query("a", false);
    std::vector<SearchMatch> hits;
    // The single line holds 1000 hits, so the limit has to take effect in the middle of a line.
    search::scan_text(*query, "f", std::string(1000, 'a'), 7, hits);
    EXPECT_EQ(hits.size(), 7u);
    // A query with a CR is matched line by line: a CR inside a line counts, the one ending it not.
    auto cr = search::make_line_query("a\rb", false);
    // Emptied first, so that the size checked below counts this scan alone.
    hits.clear();
    search::scan_text(*cr, "f", "a\rb\r\nxa\r\nb", 500, hits);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].line, 1u);
}

TEST(SearchLines, LineNumbersFarApartAndLineAssertions) {
    // Hits far into a text keep their line numbers, whichever way the text is searched.
    std::string text;
    // The needles stand on the first line, in the middle and on the last line but one, so a
    // miscount of the line feeds between two hits shows up as a wrong number.
    for (int i = 1; i <= 10000; ++i)
        text += i == 1 || i == 5000 || i == 9999 ? "x needle y\n" : "filler line\n";
    // The plain query is in capitals because plain search ignores case, while the regex ones have
    // to match it. The last two carry assertions, which must still be tested against a single
    // line.
    for (const auto& [query, regex] : std::vector<std::pair<std::string, bool>>{
             {"NEEDLE", false}, {"needle", true}, {"\\bneedle\\b", true}, {"needle y$", true}}) {
        auto compiled = search::make_line_query(query, regex);
        ASSERT_TRUE(compiled.has_value());
        std::vector<SearchMatch> hits;
        search::scan_text(*compiled, "f", text, 500, hits);
        std::vector<uint64_t> lines;
        for (const auto& h : hits)
            lines.push_back(h.line);
        EXPECT_EQ(lines, (std::vector<uint64_t>{1, 5000, 9999})) << query;
    }
    // ^ and $ hold at each line's ends, before a CR that ends a line too.
    const struct {
        const char* query;
        std::string text;
        std::vector<std::pair<uint64_t, uint64_t>> hits;  // line, column
    } cases[] = {
        {"^foo", "x foo\nfoo\n\nfoo y foo\n", {{2, 1}, {4, 1}}},
        {"foo$", "x foo\nfoo\n\nfoo y foo", {{1, 3}, {2, 1}, {4, 7}}},
        {"foo$", "x foo\r\nfoo b\r\nc foo\r\n", {{1, 3}, {3, 3}}},
        {"^$", "a\n\nb\n", {{2, 1}}},
        {"\\Afoo", "foo\nfoo\n", {{1, 1}, {2, 1}}},
        {"o\\s+f", "o\nf o f", {{2, 3}}},
    };
    for (const auto& c : cases) {
        auto compiled = search::make_line_query(c.query, true);
        ASSERT_TRUE(compiled.has_value());
        std::vector<SearchMatch> hits;
        search::scan_text(*compiled, "f", c.text, 500, hits);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const auto& h : hits)
            got.emplace_back(h.line, h.column);
        EXPECT_EQ(got, c.hits) << c.query;
    }
}

TEST(SearchLines, ThePrefilterFindsEveryLineWithAHit) {
    const struct {
        const char* pattern;
        const char* prefilter;
    } forms[] = {
        {"\\bmsleep\\(1500\\)", "msleep\\(1500\\)"},
        {"^\\s*return -EDEADLK;$", "return -EDEADLK;"},
        {"(?i)\\s+foo", "(?i)foo"},
        {"[\\^$]x^", "x"},
        {"x*a|^b", "a|b"},
        {"(a|b)c", "c"},
        {"[a-z]+\\d{2,3}", "[a-z]+\\d{2,3}"},
        {"\\Q^$\\E\\A", "\\Q^$\\E"},
        {"é+x", "x"},
    };
    // A prefilter may let through lines without a hit but must not miss one with a hit. That is
    // why assertions such as "\b" and "^" can be dropped, and leading parts such as "\s*" as well.
    // Inside \Q and \E the same signs are literal text and have to stay.
    for (const auto& f : forms)
        EXPECT_EQ(search::line_prefilter(f.pattern), f.prefilter) << f.pattern;
    const struct {
        const char* prefilter;
        const char* literal;
    } literals[] = {
        {"msleep\\(1500\\)", "msleep(1500)"},
        {"pthread_[a-z]+_timed", "pthread_"},
        {"abc*", "ab"},
        {"(?i)foo", ""},
        {"ab(?i)cd", "ab"},
        {"ab|cd", ""},
        {"a[bc]", ""},
        {"éx+", "é"},
    };
    // The literal is text that a match of the prefilter is sure to begin with. "abc*" yields only
    // "ab" because the "c" may be absent, and "(?i)foo" yields nothing because the case may
    // differ. A literal shorter than possible, as for "a[bc]", loses no hits; one too long would.
    for (const auto& l : literals)
        EXPECT_EQ(search::leading_literal(l.prefilter), l.literal) << l.prefilter;

    // Hits with the prefilter are exactly the hits of matching every line.
    const std::string text =
        "  return -EDEADLK;\nfoo\r\nxfoo  FOO\nmsleep(1500) amsleep(1500)\n\n\tb ab\r\n"
        "é x éx\nend ^$ b\nlast line go x without feed";
    for (const char* pattern : {"^\\s*return -EDEADLK;$", "\\bfoo\\b", "(?i)\\bfoo$",
                                "\\bmsleep\\(1500\\)", "^$", "^\\s*b\\b", "\\Afoo", "feed\\z",
                                "é+\\s*x", "[\\^$] b$", "x*a|^b", "\\B\\w+", "o\\s+x"}) {
        // The pattern is compiled twice because one of the two queries is changed below.
        auto with = search::make_line_query(pattern, true);
        auto without = search::make_line_query(pattern, true);
        ASSERT_TRUE(with.has_value() && without.has_value()) << pattern;
        // Without a whole-text matcher both scans would take the same path and the comparison
        // would prove nothing.
        EXPECT_NE(with->whole_text, nullptr) << pattern;
        // Taking the whole-text matcher away leaves this query to match line by line, which gives
        // the reference answer.
        without->whole_text.reset();
        std::vector<SearchMatch> a, b;
        search::scan_text(*with, "f", text, 500, a);
        search::scan_text(*without, "f", text, 500, b);
        std::vector<std::pair<uint64_t, uint64_t>> got, want;
        for (const auto& h : a)
            got.emplace_back(h.line, h.column);
        for (const auto& h : b)
            want.emplace_back(h.line, h.column);
        EXPECT_EQ(got, want) << pattern;
        // Two empty lists would be equal as well, so each pattern must have at least one hit in
        // the text.
        EXPECT_FALSE(want.empty()) << pattern;
    }
}

// A new tree is built for each test, so a test may delete files without affecting the others.
class SearchTree : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path r = root();
        // The skipped folders lie below "deep", which shows that their names count at depth and
        // not only directly under the root. Each holds a needle that would appear in the answer if
        // the folder were entered.
        for (const char* skipped :
             {".git", "node_modules", "target", ".next", "dist", "build", "vendor"}) {
            fs::create_directories(r / "deep" / skipped);
            test::write_file(r / "deep" / skipped / "in.txt", "needle\n");
        }
        // Folder names are compared exactly, so this spelling is searched although "node_modules"
        // is not.
        fs::create_directories(r / "Node_Modules");
        test::write_file(r / "Node_Modules/in.txt", "needle\n");
        fs::create_directories(r / "src/docs");
        test::write_file(r / "src/main.rs", "fn needle() {}\n");
        test::write_file(r / "src/docs/guide.md", "a needle here\r\nand NEEDLE there\r\n");
        test::write_file(r / "Cargo.toml", "needle = 1\n");
        // Shares its name with the folder src/docs, so one exclude pattern can be tested on a file
        // and on a folder.
        test::write_file(r / "docs", "needle in a file named docs\n");
        // The 7 bytes of "needle" and its line feed are taken off the filler, so the file is
        // exactly 2 MiB, the largest size that is read.
        test::write_file(r / "max.txt", std::string(2'097'152 - 7, 'x') + "needle\n");
        // One byte over the limit, so this file must not appear.
        test::write_file(r / "over.txt", std::string(2'097'153 - 7, 'x') + "needle\n");
        // The explicit length keeps the leading zero byte; without it the string would end there
        // and be empty.
        test::write_file(r / "nul.txt", std::string("\0needle\n", 8));
        // The byte E9 opens a three-byte sequence in UTF-8 but a line feed follows, so the file is
        // not valid UTF-8 and its hit is dropped.
        test::write_file(r / "latin1.txt", "needle caf\xe9\n");
        // These three bytes would encode a surrogate, which UTF-8 does not allow.
        test::write_file(r / "surrogate.txt", "needle \xED\xA0\x80\n");
        // Ends after two bytes of a three-byte character, so the file is invalid only at its very
        // end.
        test::write_file(r / "cut.txt", "needle \xE2\x82");
        // If links were followed, the same needles would turn up a second time under the link
        // names.
        fs::create_symlink("Cargo.toml", r / "link.toml");
        fs::create_symlink("src", r / "linked_src");
        // Points back to the top of the tree, which would lead a walk that follows links round in
        // a circle.
        fs::create_symlink("..", r / "src/up");
        // Opening a FIFO for reading normally waits for a writer, so a search that treated it as a
        // file could hang here.
        ASSERT_EQ(::mkfifo((r / "pipe.txt").c_str(), 0644), 0);
    }
    fs::path root() const { return m_tmp.path() / "tree"; }

    test::TempDir m_tmp;
};

TEST_F(SearchTree, WhatTheWalkSearches) {
    // The query in capitals finds the lower-case needles. max.txt is in and over.txt is out, which
    // pins the size limit from both sides.
    EXPECT_EQ(paths_of(find(root(), "NEEDLE", false)),
              (std::set<std::string>{"Node_Modules/in.txt", "src/main.rs", "src/docs/guide.md",
                                     "Cargo.toml", "docs", "max.txt"}));
    // In regex mode the include pattern needs no anchors or wildcards: it may match in the middle
    // of src/docs/guide.md.
    auto guide = find(root(), "needle", true, "guide.md");
    ASSERT_EQ(guide.size(), 1u) << "regular expressions are case-sensitive";
    EXPECT_EQ(guide[0].text, "a needle here");
    EXPECT_EQ(guide[0].line, 1u);
}

TEST_F(SearchTree, IncludeAndExcludeInBothModes) {
    // Globs are tried on the file name as well as on the relative path, so "*.rs" finds
    // src/main.rs although a star does not cross "/". In regex mode a comma does not separate
    // patterns: "\.rs,\.toml" is one expression that wants a comma in the path, and nothing
    // matches it.
    const struct {
        bool regex;
        std::optional<std::string> include, exclude;
        std::set<std::string> paths;
    } cases[] = {
        {false, "*.rs, *.toml", std::nullopt, {"src/main.rs", "Cargo.toml"}},
        {false, "src/**", std::nullopt, {"src/main.rs", "src/docs/guide.md"}},
        {false, "*.{md,rs}", std::nullopt, {"src/main.rs", "src/docs/guide.md"}},
        {false, std::nullopt, "docs, *.txt, Node_Modules", {"src/main.rs", "Cargo.toml"}},
        {false,
         " ",
         "",
         {"Node_Modules/in.txt", "src/main.rs", "src/docs/guide.md", "Cargo.toml", "docs",
          "max.txt"}},
        {true, "\\.(rs|toml)$", std::nullopt, {"src/main.rs", "Cargo.toml"}},
        {true, "\\.rs,\\.toml", std::nullopt, {}},
        {true, "i?n\\.", "^src/", {"Node_Modules/in.txt"}},
        {true, std::nullopt, "docs|txt|Node", {"src/main.rs", "Cargo.toml"}},
    };
    // Excludes work on folders too: "docs" removes the file docs and also src/docs with everything
    // below it. "^src/" matches the folder because its path is also tried with a slash at the end.
    for (const auto& c : cases) {
        EXPECT_EQ(paths_of(find(root(), "needle", c.regex, c.include, c.exclude)), c.paths)
            << c.include.value_or("-") << " / " << c.exclude.value_or("-");
    }
}

TEST_F(SearchTree, SameHitsAsRipgrep) {
    // ripgrep reads FIFOs and non-UTF-8 files, and may count a 2 MiB file differently: leave
    // those out of the comparison.
    fs::remove(root() / "pipe.txt");
    fs::remove(root() / "latin1.txt");
    fs::remove(root() / "surrogate.txt");
    fs::remove(root() / "cut.txt");
    fs::remove(root() / "max.txt");
    for (bool regex : {false, true}) {
        // The regex is case-sensitive, so its second alternative is what finds the line with
        // "NEEDLE" in guide.md.
        const std::string query = regex ? "ne+dle|NEE" : "Needle";
        std::vector<std::string> argv = {"/usr/bin/rg",
                                         "-uu",
                                         "--max-filesize",
                                         "2M",
                                         "-g",
                                         "!{.git,node_modules,target,.next,dist,build,vendor}/",
                                         "--no-heading",
                                         "--line-number",
                                         "--column",
                                         "--color",
                                         "never",
                                         "--no-messages"};
        // Plain search takes the query literally and ignores case, which these two flags ask of
        // ripgrep.
        if (!regex) {
            argv.push_back("-F");
            argv.push_back("-i");
        }
        argv.insert(argv.end(), {"-e", query, "."});
        // The skip also ends the test, so nothing is run when the program is absent.
        if (!fs::exists(argv[0])) GTEST_SKIP() << "ripgrep is not installed";
        // env changes into the tree first, so the printed paths are relative to it and start with
        // "./".
        std::vector<std::string> full = {"/usr/bin/env", "-C", root().string()};
        full.insert(full.end(), argv.begin(), argv.end());
        auto rg = test::run_process(full, "", std::chrono::seconds(60));
        // ripgrep exits with 0 when it found something and with 1 when it did not; other codes
        // mean an error.
        ASSERT_TRUE(rg.exit_code == 0 || rg.exit_code == 1) << rg.err;
        std::set<Hit> expected;
        size_t start = 0;
        while (start < rg.out.size()) {
            const size_t end = rg.out.find('\n', start);
            // If the last line has no line feed, end is npos and substr takes the rest of the
            // output.
            const std::string line = rg.out.substr(start, end - start);
            start = end == std::string::npos ? rg.out.size() : end + 1;
            // ./path:line:column:text
            const size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
            expected.emplace(line.substr(2, a - 2), std::stoull(line.substr(a + 1, b - a - 1)),
                             std::stoull(line.substr(b + 1, c - b - 1)));
        }
        // ripgrep prints one row per matching line with the column of its first match, while the
        // search here reports each hit. The sets agree only as long as no line in the tree has two
        // hits.
        EXPECT_EQ(hit_set(find(root(), query, regex)), expected) << query;
        EXPECT_FALSE(expected.empty());
    }
}

TEST(SearchLimit, FirstFiveHundredInWalkOrder) {
    test::TempDir tmp;
    for (int f = 0; f < 4; ++f) {
        std::string text;
        for (int i = 0; i < 150; ++i)
            text += "hit hit\n";
        test::write_file(tmp / ("f" + std::to_string(f) + ".txt"), text);
    }
    // The walk takes files in the order the directory lists them, which need not be by name. The
    // expected order is therefore read from the same unchanged folder.
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        order.push_back(e.path().filename());
    auto hits = find(tmp.path(), "hit", false);
    ASSERT_EQ(hits.size(), 500u);
    for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].path, order[i / 300]) << i;
        ASSERT_EQ(hits[i].line, (i % 300) / 2 + 1) << i;
        ASSERT_EQ(hits[i].column, i % 2 == 0 ? 1u : 5u) << i;
    }
}

// Without the check against the folders above it, the walk would find the needle once more as
// sub/loop/sub/a.txt.
TEST(SearchLoops, BindMountOfAnAncestorIsNotEnteredAgain) {
    test::TempDir tmp;
    const fs::path top = tmp / "top";
    fs::create_directories(top / "sub/loop");
    test::write_file(top / "sub/a.txt", "needle\n");
    // Mounting takes privileges that a normal test run often lacks, so a refusal skips the test
    // instead of failing it.
    if (::mount(top.c_str(), (top / "sub/loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here";
    }
    // The hits are only collected here and compared after the unmount, so that a failed comparison
    // cannot leave the mount in place when the temporary folder is removed.
    auto hits = find(top, "needle", false);
    ::umount2((top / "sub/loop").c_str(), MNT_DETACH);
    // The mount is the walk's own root again, by device and inode: it is not entered.
    EXPECT_EQ(paths_of(hits), (std::set<std::string>{"sub/a.txt"}));
}

}  // namespace
}  // namespace vashel
