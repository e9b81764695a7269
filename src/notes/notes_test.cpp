// The notes store's rules on texts (paths, names, slugs, front matter, excerpts, links) and a
// fixture notes folder reindexed into a real index.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "core/clock.h"
#include "notes/internal/files.h"
#include "notes/internal/index_db.h"
#include "notes/internal/indexing.h"
#include "notes/internal/paths.h"
#include "notes/internal/search_rank.h"
#include "notes/notes.h"
#include "testing/test_support.h"

namespace vashel::notes {
namespace {

// Each test has its own configuration directory; the notes index pool is process-wide, so
// the index tests share one directory set up once for this binary.
class NotesEnv : public ::testing::Environment {
  public:
    // Runs before the first test. notes() and config() dereference m_dirs, so they may be called
    // from test bodies and fixtures but not from static initialisers or after TearDown.
    void SetUp() override { m_dirs = std::make_unique<test::PrivateConfigDirs>(); }
    void TearDown() override { m_dirs.reset(); }
    static std::filesystem::path notes() { return m_dirs->config_dir() / "notes"; }
    static std::filesystem::path config() { return m_dirs->config_dir(); }

  private:
    // Static so that the two accessors work without an environment object; the environment resets
    // it in TearDown, which ends the life of the directories' owner.
    static inline std::unique_ptr<test::PrivateConfigDirs> m_dirs;
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the environment and deletes it, so nothing here may delete kEnv.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NotesEnv);

// Flattens a result to its error text, with "" for success. This lets a table row say "accepted"
// with an empty string and compare both outcomes in one line.
std::string err_of(const Status& s) {
    return s.has_value() ? "" : s.error();
}
template <typename T>
std::string err_of(const Expected<T>& e) {
    return e.has_value() ? "" : e.error();
}

TEST(NotePaths, ResolveAcceptsAndRefusesInOrder) {
    const std::string dir = NotesEnv::notes().string();
    // Several inputs break more than one rule, and the expected text fixes which check speaks
    // first: "../x.txt" has both a ".." part and a wrong extension, and the ".." is reported.
    // "a/../b.md" is refused although it would normalise to a path inside the folder. The NUL case
    // passes its length, 6, because a plain literal would end at the NUL and test "a" instead.
    const struct {
        std::string in;
        std::string error;  // empty: accepted, resolving to `resolved`
        std::string resolved;
    } cases[] = {
        {"/a.md", "note path must be relative", ""},
        {"a/../b.md", "path traversal ('..') not allowed", ""},
        {"../x.txt", "path traversal ('..') not allowed", ""},
        {"", "note files must have a .md extension", ""},
        {"a", "note files must have a .md extension", ""},
        {".md", "note files must have a .md extension", ""},
        {"a.MD", "note files must have a .md extension", ""},
        {"a.md.txt", "note files must have a .md extension", ""},
        {std::string("a\0b.md", 6), "invalid note path: contains NUL", ""},
        {"./a.md", "", "/a.md"},
        {"a//b.md", "", "/a/b.md"},
        {"a.md/", "", "/a.md"},
    };
    // An accepted path is compared with the notes directory plus its normalised form, so "./a.md"
    // and "a.md/" both come out as the same file, and "a//b.md" loses its double slash.
    for (const auto& c : cases) {
        auto r = resolve_note_path(c.in);
        if (c.error.empty()) {
            // Must be an ASSERT: the next line dereferences the result, which holds no path when
            // resolving failed.
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
            EXPECT_EQ(r->string(), dir + c.resolved) << c.in;
        } else {
            EXPECT_EQ(err_of(r), c.error) << c.in;
        }
    }
    // A notes directory that is not normalised itself refuses every path.
    test::ScopedEnv relative("XDG_CONFIG_HOME", std::nullopt);
    // The "." part is what makes this directory not normalised. Both overrides are locals that
    // stay in force until the test ends, so this check has to come after the table, whose expected
    // paths use the ordinary directory.
    test::ScopedEnv home("HOME", "/x/./y");
    EXPECT_EQ(err_of(resolve_note_path("a.md")), "path escapes notes directory");
}

// The way back from an absolute file to a note path. A file outside the notes directory has no
// such path, and neither has a name with the byte 0xff, which cannot occur in UTF-8 text.
TEST(NotePaths, RelativePathOfAFile) {
    EXPECT_EQ(note_relative_path(NotesEnv::notes() / "x/attachments/y.png"),
              std::optional<std::string>("x/attachments/y.png"));
    EXPECT_EQ(note_relative_path("/elsewhere/y.png"), std::nullopt);
    EXPECT_EQ(note_relative_path(NotesEnv::notes() / "bad\xff.md"), std::nullopt);
}

TEST(NoteNames, NoteAndFolderNameRules) {
    // Each name goes through both validators, which differ on the empty name: a note needs one,
    // while a folder part may be empty, as in "a//b". Blanks around a name are accepted, and 0x7f
    // does not count as a control character although a tab does. Where a name holds ':' before a
    // backslash, the message names the ':'.
    const struct {
        std::string name;
        std::string note_error;
        std::string folder_error;
    } cases[] = {
        {"", "note name must not be empty", ""},
        {".", "note name '.' is not allowed", "folder name '.' is not allowed"},
        {"..", "note name '..' is not allowed", "folder name '..' is not allowed"},
        {"a/b",
         "note name must not contain path separators \u2014 use / for folders in the path input",
         "folder name must not contain path separators"},
        {"a:b\\", "note name contains invalid character ':'",
         "folder name contains invalid character ':'"},
        {"tab\there", "note name must not contain control characters",
         "folder name must not contain control characters"},
        {"  Plan  ", "", ""},
        {"dots.\x7f", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err_of(validate_note_name(c.name)), c.note_error) << c.name;
        EXPECT_EQ(err_of(validate_folder_name(c.name)), c.folder_error) << c.name;
    }
}

TEST(NoteNames, SplitFolderPathAndSlugs) {
    using List = std::vector<std::string>;
    // Parts are trimmed and blank ones dropped, so " / " gives no parts at all and means the notes
    // directory itself, just like "" and "/".
    for (const char* empty : {"", "/", " / "}) {
        EXPECT_EQ(split_folder_path(empty).value(), List{}) << empty;
    }
    EXPECT_EQ(split_folder_path(" a / b ").value(), (List{"a", "b"}));
    EXPECT_EQ(split_folder_path("a//b").value(), (List{"a", "b"}));
    // Trimming happens before the name check: " .. " becomes ".." and is refused, so blanks cannot
    // carry a parent step past the rule.
    EXPECT_EQ(err_of(split_folder_path("a/ .. /b")), "folder name '..' is not allowed");

    // Letters are lower-cased beyond ASCII, underscores stay, and a run of other characters
    // becomes one dash, with none left at the end. In "My Photo (1)" the blank and "(" together
    // give one dash and the closing ")" gives none: "my-photo-1". A name with no usable character
    // yields an empty slug, which callers have to expect.
    const std::pair<const char*, const char*> slugs[] = {
        {"My Photo (1)", "my-photo-1"}, {"a -- b", "a-b"}, {"__init__", "__init__"},
        {"ÜNÏCÖDÉ", "ünïcödé"},         {"???", ""},       {"İstanbul", "istanbul"},
        {"日本語 メモ", "日本語-メモ"}, {"x²", "x²"},
    };
    for (const auto& [in, out] : slugs)
        EXPECT_EQ(slugify(in), out) << in;
}

TEST(NoteText, FrontMatterSplitAndParse) {
    // Splitting and parsing fail separately. Splitting needs just the opening and closing lines,
    // so a block with broken YAML is still taken off the body, while a missing closing line leaves
    // the whole text as body. With CRLF line ends the block keeps its last "\r", since the cut is
    // made at the "\n" before the closing line.
    const struct {
        std::string text;
        std::optional<std::string> block;
        std::string body;
        // An absent title and an empty one are different values: "title: ''" gives "", while a
        // block that fails to parse, for instance through a repeated key, gives no value.
        std::optional<std::string> title;
        // Tags count just as a flat list. A plain word, a nested list and null each give no value,
        // without spoiling a title in the same block.
        std::optional<std::vector<std::string>> tags;
    } cases[] = {
        {"---\ntitle: A\ntags: [x, y]\n---\nbody", "title: A\ntags: [x, y]", "body", "A",
         std::vector<std::string>{"x", "y"}},
        {"---\r\ntitle: A\r\ntags: [x]\r\n---\r\nbody", "title: A\r\ntags: [x]\r", "body", "A",
         std::vector<std::string>{"x"}},
        {"---\ntitle: [unclosed\n---\nb", "title: [unclosed", "b", std::nullopt, std::nullopt},
        {"---\ntitle: A\ntitle: B\n---\nb", "title: A\ntitle: B", "b", std::nullopt, std::nullopt},
        {"---\ntags: plain\n---\nb", "tags: plain", "b", std::nullopt, std::nullopt},
        {"---\ntags: [[nested]]\n---\nb", "tags: [[nested]]", "b", std::nullopt, std::nullopt},
        {"---\ntitle: ''\ntags: ~\n---\nb", "title: ''\ntags: ~", "b", "", std::nullopt},
        {"---\n- a list\n---\nb", "- a list", "b", std::nullopt, std::nullopt},
        {"---\ntitle: A\nno closing line", std::nullopt, "---\ntitle: A\nno closing line",
         std::nullopt, std::nullopt},
        {"plain text", std::nullopt, "plain text", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const SplitNote split = split_frontmatter(c.text);
        EXPECT_EQ(split.block, c.block) << c.text;
        EXPECT_EQ(split.body, c.body) << c.text;
        // A text without a block gets the default Frontmatter. A block that cannot be parsed is no
        // error either; it comes back with both fields unset, so the note stays usable.
        const Frontmatter front = split.block ? parse_frontmatter(*split.block) : Frontmatter{};
        EXPECT_EQ(front.title, c.title) << c.text;
        EXPECT_EQ(front.tags, c.tags) << c.text;
    }
}

TEST(NoteText, TitlesExcerptsAndStems) {
    // The first heading is taken wherever it stands, with indentation and the "\r" trimmed off. A
    // "#" without a following blank is no heading, and then the stem serves as title.
    EXPECT_EQ(note_title(std::nullopt, "intro\n  # My Title  \r\n# later", "stem"), "My Title");
    EXPECT_EQ(note_title(std::nullopt, "#no space", "Project Plan"), "Project Plan");
    // A title set in the front matter wins even when it is empty; falling through to the heading
    // would ignore what the note says.
    EXPECT_EQ(note_title(std::string(""), "# heading", "stem"), "");
    EXPECT_EQ(note_stem("a/Project Plan.md"), "Project Plan");
    // One ".md" is removed from the end, and the leading dot of a hidden name is not taken for the
    // start of an extension.
    EXPECT_EQ(note_stem(".hidden.md"), ".hidden");
    EXPECT_EQ(slugify(note_stem("Project Plan.md")), "project-plan");

    // Markers are stripped at the start of each line, inline ones stay, and the remaining lines
    // are joined by one blank. That is why "**Note**" keeps its closing asterisks.
    EXPECT_EQ(note_excerpt("# Title\n\n> quoted **bold** text"), "Title quoted **bold** text");
    EXPECT_EQ(note_excerpt("**Note**"), "Note**");
    // The second line consists of markers alone, so it adds nothing, not even the joining blank.
    EXPECT_EQ(note_excerpt("## _x_ \n *  \n"), "x_");
    // Long multi-byte text is cut at a character boundary at or before byte 220.
    std::string cyrillic;
    // Each letter takes two bytes, 300 in all. Byte 220 falls between two letters, so the cut
    // lands on it exactly, after 110 of them.
    for (int i = 0; i < 150; ++i)
        cyrillic += "ж";
    const std::string cut = note_excerpt(cyrillic);
    EXPECT_EQ(cut.size(), 220u);
    std::string cjk;
    for (int i = 0; i < 100; ++i)
        cjk += "語";
    // Three bytes per character do not divide 220: 73 characters make 219 bytes, and a cut at 220
    // would leave a broken character at the end.
    EXPECT_EQ(note_excerpt(cjk).size(), 219u);
    // Lines stop being added once the excerpt reaches 200 bytes.
    const std::string line(150, 'a');
    // After the first line the excerpt has 150 bytes, still under 200, so the second is added and
    // makes 301, which is cut to 220.
    EXPECT_EQ(note_excerpt(line + "\n" + line + "\n" + line).size(), 220u);
    // Here 150 + 1 + 60 gives 211 bytes, past the stop at 200. The third line would still have
    // fitted below 220 (211 + 1 + 3 = 215), so a missing "z" proves the stop and not the cut.
    EXPECT_EQ(note_excerpt(line + "\n" + std::string(60, 'b') + "\nzzz").find('z'),
              std::string::npos);
}

TEST(NoteText, LinkTargets) {
    // Covers both link forms. The wiki form is trimmed and loses its label; an empty or unclosed
    // one gives no target. The "#note:" form is percent-decoded, and an escape that is not
    // hexadecimal stays as written.
    const std::vector<std::string> targets = link_targets(
        "see [[ Other Note |label]] and [[]] and [the](#note:my%20note) and "
        "[bad](#note:100%zz) and [[unclosed");
    EXPECT_EQ(targets, (std::vector<std::string>{"Other Note", "my note", "100%zz"}));
    // "%ff" decodes to a byte that is not valid UTF-8, so it is replaced by U+FFFD and targets
    // remain valid text.
    EXPECT_EQ(link_targets("[x](#note:%ff)"), std::vector<std::string>{"\xEF\xBF\xBD"});
}

// A fixture notes folder reindexed once into an empty index.
class NotesIndexTest : public ::testing::Test {
  protected:
    // Writes the file alone, as another program would. The index learns of it at the next
    // reindex_all or index_note, so tests must call one of them before they query.
    static void write(const std::string& rel, const std::string& text) {
        const auto file = NotesEnv::notes() / rel;
        std::filesystem::create_directories(file.parent_path());
        test::write_file(file, text);
    }
};

TEST_F(NotesIndexTest, FixtureFolderReindexedOnce) {
    // The directory is shared by the whole binary, so files of other tests would otherwise add to
    // the counts below.
    std::filesystem::remove_all(NotesEnv::notes());
    // The tag "work" stands twice on purpose, to show that duplicates are stored and counted. The
    // heading loses to the front matter title, and "%2F" must be decoded before "sub/gamma" can
    // name a note in a folder.
    write("alpha.md",
          "---\ntitle: Alpha\ntags: [work, work, 日本]\n---\n# ignored\nlinks to "
          "[[Beta Note]] and [x](#note:sub%2Fgamma)\n");
    write("sub/Beta Note.md", "# Beta heading\nback to [[alpha]] and to [[nowhere]]\r\n");
    write("sub/gamma.md", "日本語のテキスト with project words\n");
    // The byte 0xe9 before a line break is not valid UTF-8. The note is listed under errors and
    // the run goes on with the others.
    write("latin1.md", "caf\xe9\n");
    write(".git/readme.md", "# hidden\n");
    write("a.MD", "# wrong case\n");
    ASSERT_EQ(::symlink((NotesEnv::notes() / "alpha.md").c_str(),
                        (NotesEnv::notes() / "link.md").c_str()),
              0);
    // A fixed clock makes created_at predictable: each row inserted by this run carries 1000.
    set_clock_for_tests([] { return uint64_t{1000}; });
    auto result = reindex_all();
    // Taken away before the first check of the result, because a failing ASSERT leaves the test at
    // once and would carry the fixed time into later ones.
    set_clock_for_tests({});
    ASSERT_TRUE(result.has_value()) << result.error();
    // Three of the files on disk count. The hidden folder, the "a.MD" file and the symbolic link
    // are passed over without appearing under skipped or errors.
    EXPECT_EQ((*result)["indexed"], 3);
    EXPECT_EQ((*result)["skipped"], 0);
    ASSERT_EQ((*result)["errors"].size(), 1u);
    EXPECT_EQ(
        (*result)["errors"][0].get<std::string>().rfind("latin1.md: failed to read note '", 0), 0u);

    // The lease is held to the end of the test, so the notes_ calls below have to work beside a
    // connection that is already taken.
    auto lease = notes_index();
    ASSERT_TRUE(lease.has_value());
    auto rows = Statement::prepare(
        lease->db(), "SELECT path, title, slug, tags, created_at FROM notes ORDER BY path");
    std::vector<std::string> seen;
    while (rows->step().value()) {
        seen.push_back(rows->text(0) + "|" + rows->text(1) + "|" + rows->text(2) + "|" +
                       rows->text(3) + "|" + std::to_string(rows->int64(4)));
    }
    // The slug comes from the file name and not from the title: "sub/Beta Note.md" is titled "Beta
    // heading" yet has the slug "beta-note". A note without heading or front matter takes its stem
    // as title.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "alpha.md|Alpha|alpha|[\"work\",\"work\",\"日本\"]|1000",
                        "sub/Beta Note.md|Beta heading|beta-note|[]|1000",
                        "sub/gamma.md|gamma|gamma|[]|1000",
                    }));
    // Links to notes later in the walk are kept; a self link or unknown target is not.
    auto links = Statement::prepare(lease->db(),
                                    "SELECT from_path || '>' || to_path FROM backlinks ORDER BY 1");
    std::vector<std::string> pairs;
    while (links->step().value())
        pairs.push_back(links->text(0));
    // "Beta Note" is found in its folder although the link names no folder, and "nowhere" leaves
    // no row.
    EXPECT_EQ(pairs, (std::vector<std::string>{"alpha.md>sub/Beta Note.md", "alpha.md>sub/gamma.md",
                                               "sub/Beta Note.md>alpha.md"}));
    auto tags = notes_tags();
    ASSERT_TRUE(tags.has_value());
    // The count is of tag entries, not of notes: the 2 for "work" comes from one note that lists
    // it twice.
    EXPECT_EQ(dump_compact(*tags), R"([{"name":"work","count":2},{"name":"日本","count":1}])");
    auto back = notes_backlinks("sub/gamma.md");
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0]["path"], "alpha.md");

    // The body (not the front matter) is searched, with prefix terms and marks.
    auto hits = notes_search("proj");
    ASSERT_TRUE(hits.has_value()) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0]["path"], "sub/gamma.md");
    // The mark goes around the whole word of the text, though the query held its first four
    // letters.
    EXPECT_NE((*hits)[0]["excerpt"].get<std::string>().find("<mark>project</mark>"),
              std::string::npos);
    // "work" occurs solely among the tags of alpha.md, so a hit here would mean that front matter
    // had reached the searched text.
    EXPECT_EQ(notes_search("work")->size(), 0u);
    EXPECT_EQ(notes_search("   ")->size(), 0u);
    EXPECT_EQ(err_of(notes_search("a.b")), "");  // punctuation is a plain word, no syntax

    // Unchanged notes are skipped by hash; a vanished file leaves the index.
    std::filesystem::remove(NotesEnv::notes() / "sub/gamma.md");
    auto again = reindex_all();
    ASSERT_TRUE(again.has_value());
    // Unchanged notes are part of this number: alpha.md and "sub/Beta Note.md" are the two
    // readable notes left, and neither was edited.
    EXPECT_EQ((*again)["indexed"], 2);
    EXPECT_EQ(notes_backlinks("sub/gamma.md")->size(), 0u);
    // Of the two indexed notes just alpha.md lies at the top level. The unreadable note, the
    // wrongly named file and the link lie there too but have no row to be counted.
    EXPECT_EQ(notes_count().value(), 1);
}

TEST_F(NotesIndexTest, AFailedIndexingLeavesTheNoteToBeIndexedAgain) {
    std::filesystem::remove_all(NotesEnv::notes());
    write("fault.md", "# Fault\nbody\n");
    auto lease = notes_index();
    ASSERT_TRUE(lease.has_value());
    // Without a row there is no stored hash, so SkipUnchanged cannot skip the note and has to run
    // into the missing table.
    ASSERT_TRUE(exec_sql(lease->db(), "DELETE FROM notes WHERE path = 'fault.md'").has_value());
    // The full-text step fails after the row is written.
    ASSERT_TRUE(
        exec_sql(lease->db(), "ALTER TABLE notes_fts RENAME TO notes_fts_away").has_value());
    auto failed = index_note(lease->db(), "fault.md", IndexMode::SkipUnchanged);
    // An EXPECT, so that the table gets its name back below even if the message differs; later
    // tests need it for every search.
    EXPECT_EQ(err_of(failed).rfind("fts delete error: ", 0), 0u) << err_of(failed);
    ASSERT_TRUE(
        exec_sql(lease->db(), "ALTER TABLE notes_fts_away RENAME TO notes_fts").has_value());
    auto rows =
        Statement::prepare(lease->db(), "SELECT COUNT(*) FROM notes WHERE path = 'fault.md'");
    ASSERT_TRUE(rows->step().value());
    // The row written before the failure must be gone again. Had it stayed with its hash, the next
    // SkipUnchanged run would take the note for done, and it would be missing from search for as
    // long as its text did not change.
    EXPECT_EQ(rows->int64(0), 0);
    // Must come after the table is renamed back. The mode is the same as in the failed call, so
    // success here shows that nothing of that call remained to stop it.
    EXPECT_TRUE(index_note(lease->db(), "fault.md", IndexMode::SkipUnchanged).has_value());
    EXPECT_EQ(notes_search("body")->size(), 1u);
}

TEST_F(NotesIndexTest, ForceMovesUpdatedButKeepsCreated) {
    write("force.md", "text");
    auto lease = notes_index();
    ASSERT_TRUE(lease.has_value());
    // The three clock values tell the calls apart: the first Force inserts the row at 5000,
    // SkipUnchanged at 6000 finds the same text and changes neither time, and the second Force
    // moves updated_at to 6000.
    set_clock_for_tests([] { return uint64_t{5000}; });
    ASSERT_TRUE(index_note(lease->db(), "force.md", IndexMode::Force).has_value());
    set_clock_for_tests([] { return uint64_t{6000}; });
    ASSERT_TRUE(index_note(lease->db(), "force.md", IndexMode::SkipUnchanged).has_value());
    auto row = Statement::prepare(
        lease->db(), "SELECT created_at, updated_at FROM notes WHERE path = 'force.md'");
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->int64(0), 5000);
    EXPECT_EQ(row->int64(1), 5000);
    ASSERT_TRUE(index_note(lease->db(), "force.md", IndexMode::Force).has_value());
    // The statement still stands on its single row. Without the reset, the next step would go on
    // past that row instead of running the query anew.
    row->reset();
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->int64(0), 5000);
    EXPECT_EQ(row->int64(1), 6000);
    set_clock_for_tests({});
}

TEST(NoteSearch, MatchExpressionQuotesEveryWord) {
    // Quoting turns every word into a plain FTS5 string, so NOT, OR, NEAR( and "title:" lose their
    // meaning as syntax. A quote inside a word is doubled: the word consisting of one quote
    // becomes four quotes. The star follows the last word alone and makes it a prefix. Words are
    // split at Unicode blanks too, such as U+3000.
    const struct {
        std::string query;
        std::string match;
    } cases[] = {
        {"proj", R"("proj"*)"},
        {"  e-mail   don't C++ ", R"("e-mail" "don't" "C++"*)"},
        {"a\"b \"", R"("a""b" """"*)"},
        {"NOT x OR y AND NEAR(z)", R"q("NOT" "x" "OR" "y" "AND" "NEAR(z)"*)q"},
        {"title:secret body:x", R"("title:secret" "body:x"*)"},
        {"日本\u3000語\ttab\nline", R"("日本" "語" "tab" "line"*)"},
        {"*", R"("*"*)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_match_expression(c.query), c.match) << c.query;
}

TEST_F(NotesIndexTest, PrefixesWithAnIndexOfTheirOwnAreToldApart) {
    // The prefix is the last token of the word as the index stems it, counted in characters.
    const struct {
        const char* word;
        // True for prefixes of two to four characters: "b" is too short and "berta" too long.
        // Characters are counted, not bytes, so "日本語" with nine bytes is 3 and qualifies. In
        // "ma-e" the last token is "e", one character; "+" and a lone quote give no token at all.
        bool indexed;
    } cases[] = {
        {"be", true},      {"ber", true},    {"bert", true},        {"b", false}, {"berta", false},
        {"plans", true},                     // stemmed to "plan"
        {"running", true},                   // "run"
        {"e-ma", true},    {"ma-e", false},  // the last token only
        {"café", true},    {"日本語", true}, {"日本語です", false}, {"+", false}, {"\"", false},
    };
    auto lease = notes_index();
    ASSERT_TRUE(lease.has_value());
    for (const auto& c : cases)
        EXPECT_EQ(prefix_is_indexed(lease->db(), c.word), c.indexed) << c.word;
}

// Notes written as files and reindexed, then used through the store's commands.
class NotesStoreTest : public NotesIndexTest {
  protected:
    // The index outlives each test, so an emptied folder is not enough: reindexing it drops the
    // rows of earlier notes, and each test starts with no hits and no backlinks.
    void SetUp() override {
        std::filesystem::remove_all(NotesEnv::notes());
        std::filesystem::create_directories(NotesEnv::notes());
        ASSERT_TRUE(reindex_all().has_value());
    }
    // Sorted, so that tests compare which notes link and not their order. A failed query is
    // recorded as a test failure and gives an empty list, since a function returning a value
    // cannot use ASSERT.
    static std::vector<std::string> backlink_paths(const std::string& path) {
        std::vector<std::string> out;
        auto list = notes_backlinks(path);
        EXPECT_TRUE(list.has_value()) << err_of(list);
        if (!list.has_value()) return out;
        for (const Json& meta : *list)
            out.push_back(meta["path"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads from disk and not through the store, so a test sees what was really saved.
    static std::string file(const std::string& rel) {
        return test::read_file(NotesEnv::notes() / rel);
    }
};

TEST_F(NotesStoreTest, OrdinaryWordsAreFoundAndOperatorsAreWords) {
    write("words.md",
          "# Words\nsend an e-mail, don't wait; C++ and NOT only OR maybe NEAR title: x.y "
          "\"quoted\"\n");
    ASSERT_TRUE(reindex_all().has_value());
    // Each query must find the one note whatever punctuation it carries. "OR only" stands in the
    // reverse order of the text, which shows that words are matched independently and not as one
    // phrase.
    for (const char* query : {"e-mail", "don't", "C++", "NOT", "OR only", "title:", "x.y",
                              "\"quoted", "wait; C+", "maybe NEAR"}) {
        auto hits = notes_search(query);
        ASSERT_TRUE(hits.has_value()) << query << ": " << hits.error();
        EXPECT_EQ(hits->size(), 1u) << query;
    }
    // Every word must match; only the last is a prefix.
    EXPECT_EQ(notes_search("sen e-mail")->size(), 0u);
    // The same two words as above in the other order: "sen" is now last and matches "send" as a
    // prefix, while in front it had to match a whole word.
    EXPECT_EQ(notes_search("e-mail sen")->size(), 1u);
    EXPECT_EQ(notes_search("absent e-mail")->size(), 0u);
}

// The answer of the one statement that ranks with bm25() and cuts an excerpt for every
// candidate, as the search must give it.
std::string reference_search(const std::string& query) {
    auto lease = notes_index();
    EXPECT_TRUE(lease.has_value());
    if (!lease.has_value()) return {};
    // Column 2 is the body, and 30 is the excerpt's length in tokens. bm25() gives smaller values
    // to better matches, so the ascending order puts the best hit first.
    auto reference = Statement::prepare(
        lease->db(),
        "SELECT f.path, f.title, snippet(notes_fts, 2, '<mark>', '</mark>', '\u2026', 30) AS "
        "excerpt,\nbm25(notes_fts) AS rank\nFROM notes_fts f\nWHERE notes_fts MATCH ?1\nORDER "
        "BY rank\nLIMIT 50");
    EXPECT_TRUE(reference.has_value());
    if (!reference.has_value()) return {};
    // Uses the store's own match expression, so a difference between the answers lies in ranking
    // or excerpts and not in how the query was read.
    reference->bind(1, search_match_expression(query));
    Json expected = Json::array();
    while (reference->step().value()) {
        expected.push_back({{"path", reference->text(0)},
                            {"title", reference->text(1)},
                            {"excerpt", reference->text(2)},
                            {"rank", reference->real(3)}});
    }
    // Given as text, so that one string comparison covers the order, the paths, the marks and the
    // printed digits of each rank.
    return dump_compact(expected);
}

TEST_F(NotesStoreTest, SearchGivesTheSameHitsAsOneStatementWithExcerpts) {
    // More hits than the 50 answered, with ties in rank among notes of equal text.
    for (int i = 0; i < 120; ++i) {
        std::string body = "# N" + std::to_string(i) + "\n";
        // The text depends on i % 7 for the repeats and i % 5 for the run of "z", so notes 35
        // apart have equal bodies below the heading and tie in rank. With "zz" the 72 notes where
        // i % 5 is 2 or more match, still more than the 50 answered.
        for (int w = 0; w < 1 + i % 7; ++w)
            body += "projection planning " + std::string(static_cast<size_t>(i % 5), 'z') + " ";
        write("many/n" + std::to_string(i) + ".md", body + "\n");
    }
    ASSERT_TRUE(reindex_all().has_value());
    for (const char* query : {"proj", "plan", "projection z", "zz"}) {
        auto hits = notes_search(query);
        ASSERT_TRUE(hits.has_value()) << hits.error();
        EXPECT_EQ(dump_compact(*hits), reference_search(query)) << query;
        // Every query has more than 50 matches, so the limit decides who is left out, and ties at
        // the border must fall as they do in the single statement.
        EXPECT_EQ(hits->size(), 50u) << query;
    }
}

TEST_F(NotesStoreTest, ExcerptsAreCutAsTheIndexCutsThem) {
    // Bodies that lead the excerpt's window to every kind of place: shorter than the excerpt,
    // hits late, at sentence starts, in phrases of several tokens that overlap or straddle the
    // window's edges, letters with diacritics, text without spaces, markup before and after
    // the tokens, a hit in the title only.
    const std::string filler =
        "some words to fill the space between the parts that matter for these cases ";
    struct Note {
        const char* name;
        std::string text;
    };
    // The filler has 14 words, so three copies (42) push a hit out of a 30-token excerpt that
    // starts at the top. "exact" has 30 tokens with the hit as the last, and the phrase in
    // "long_phrase" has 32, more than an excerpt can hold. "nul" builds its text with a character
    // argument, because a literal would stop at the NUL.
    const std::vector<Note> notes = {
        {"short", "# Short\nOne quokka line.\n"},
        {"exact",
         "alpha beta gamma delta epsilon zeta eta theta iota kappa. Lambda mu nu xi "
         "omicron pi rho sigma tau upsilon phi chi psi omega one two three four five "
         "wallaby\n"},
        {"first", "zygote " + filler + filler + filler},
        {"near_end", filler + filler + filler +
                         "wombat one two three four five six seven eight nine ten eleven twelve "
                         "thirteen fourteen"},
        {"late", "# Late\n" + filler + filler + filler +
                     "Then. The numbat ends: numbat "
                     "planning done.\n" +
                     filler + filler},
        {"sentences", "First sentence here. " + filler + "Second one: " + filler +
                          "a dingo. Dingo again\n\n" + filler + "End: dingo!!!\n"},
        {"diacritics", "# Crème brûlée\nLa naïveté du Ærøskøbing. " + filler +
                           "Über die Straßenbahn, CAFÉTÉRIA und cafétéria au lait. Øre\n"},
        {"phrases", "send an x-mail now. " + filler +
                        "later x. mail again, then x-mail-x-mail "
                        "and a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r-s-t-u-v-w-x-y-z-a-b-c-d-e-f " +
                        filler + "q.r and q. r.\n"},
        {"long_phrase", filler + filler + filler +
                            "a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r-s-t-u-v-w-x-y-z-a-b-c-d-e-f " +
                            filler + filler},
        {"cjk", "日本語のテキスト koala 東京 テキスト。koala\n"},
        {"markup", "> **bold** _lemur_ planning **\n" + filler + "* item\n* lemur\n"},
        {"repeats", filler + "tapir tapir tapir possum tapir possum tapirs possums tapir " +
                        filler + "possum " + filler + "tapir"},
        {"title", "---\ntitle: Zebra crossing\n---\n" + filler + "\n"},
        {"empty", "---\ntitle: Empty zebra\n---\n"},
        {"nul", std::string("# Nul\nbefore kiwi ") + '\0' + " after kiwi\n"},
    };
    for (const Note& note : notes)
        write(std::string("cases/") + note.name + ".md", note.text);
    // And many generated bodies of sentences of varied lengths and ends.
    const std::vector<std::string> words = {
        "project", "projects", "projection", "plan",   "planning", "café",   "crème", "résumé",
        "naïve",   "über",     "straße",     "e-mail", "x.y",      "key",    "value", "alpha",
        "alpine",  "beta",     "the",        "a",      "of",       "日本語", "done",  "end"};
    const std::vector<std::string> ends = {". ", ": ", "\n\n", "! ", ", ", " ", ".\n", " - "};
    // A fixed seed with plain remainders gives the same bodies on every platform. The standard
    // fixes the sequence of mt19937 but not the results of its distributions.
    std::mt19937 rng(11);
    for (int i = 0; i < 150; ++i) {
        std::string body;
        // Every third note stays under 20 words, shorter than an excerpt and possibly empty; the
        // others reach up to 399, so the window has to be chosen.
        const int length = static_cast<int>(rng() % (i % 3 == 0 ? 20 : 400));
        for (int w = 0; w < length; ++w) {
            body += words[rng() % words.size()];
            // About one gap in six gets an ending from the list, which spreads sentence starts
            // irregularly and gives the choice of the excerpt's start varied cases.
            body += rng() % 6 == 0 ? ends[rng() % ends.size()] : " ";
        }
        write("generated/g" + std::to_string(i) + ".md", "# G" + std::to_string(i) + "\n" + body);
    }
    ASSERT_TRUE(reindex_all().has_value());
    // Besides hits in each hand-written note, the list has words without their accents ("naivete",
    // "brulee"), the same word twice, hyphenated words that form phrases of several tokens, and
    // single-letter words.
    for (const char* query :
         {// the cases above
          "quok", "wallaby", "zygote", "wombat", "numbat", "numbat plan", "dingo", "cafet",
          "cafétéria", "straßenb", "ærøsk", "naivete", "brulee", "x-mail", "x-ma", "q.r",
          "a-b-c-d-e", "a-b-c-d-e b", "a-b-c a", "x-mail x",
          "f-g-h-i-j-k-l-m-n-o-p-q-r-s-t-u-v-w-x-y-z",
          "a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r-s-t-u-v-w-x-y-z-a-b-c-d-e-f", "日本", "テキスト",
          "koala", "lemur", "tapir", "possum tapir", "tap pos", "tapir tapir", "zebra", "cross",
          "kiwi", "after kiwi",
          // the generated bodies, with more hits than are answered
          "proj", "project", "projection", "plan proj", "project plan", "proj pro", "plan plan",
          "caf", "café", "cafe", "résumé", "resu", "über", "uber", "straße", "e-mail", "e-ma",
          "x.y", "日本語", "key val", "end", "done:", "a", "the of", "alp be", "value key end"}) {
        auto hits = notes_search(query);
        ASSERT_TRUE(hits.has_value()) << query << ": " << hits.error();
        EXPECT_EQ(dump_compact(*hits), reference_search(query)) << query;
    }
}

TEST_F(NotesStoreTest, ExcerptsMarkTheHitsOfTheTextTheyShowWhileNotesChange) {
    // The hit moves from the first word of each note to the last and back while searches run:
    // hits ranked on one state of the index and a body read from another would mark a word
    // that is not the hit.
    std::string words;
    // Forty words lie between the two places of "quill", more than one excerpt holds, so a hit
    // position from one version points at a filler word in the other.
    for (int i = 0; i < 40; ++i)
        words += "filler" + std::to_string(i) + " ";
    const std::string early = "quill " + words + "\n";
    const std::string late = words + "quill\n";
    // Below the limit of 50 hits, so all notes fit into one answer and each search can catch any
    // of them in the middle of a change.
    constexpr int kNotes = 30;
    for (int i = 0; i < kNotes; ++i)
        write("flip/n" + std::to_string(i) + ".md", early);
    ASSERT_TRUE(reindex_all().has_value());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // At most 1200 saves; the flag is read once per round and ends the thread early when the
        // searches are through. The results are dropped, as the test judges what the readers see.
        for (int round = 0; round < 40 && !done.load(); ++round) {
            for (int i = 0; i < kNotes; ++i) {
                (void)notes_write("flip/n" + std::to_string(i) + ".md",
                                  round % 2 == 0 ? late : early);
            }
        }
    });
    const std::string_view kMarked = "<mark>quill</mark>";
    int wrong = 0;
    int marks = 0;
    for (int i = 0; i < 200; ++i) {
        auto hits = notes_search("quil");
        ASSERT_TRUE(hits.has_value()) << hits.error();
        for (const Json& hit : *hits) {
            const std::string excerpt = hit["excerpt"].get<std::string>();
            // Visits every mark in the excerpt. Each must enclose exactly "quill": the opening tag
            // is found first, then the full marked word is compared at that place.
            for (size_t at = excerpt.find("<mark>"); at != std::string::npos;
                 at = excerpt.find("<mark>", at + 1)) {
                ++marks;
                if (excerpt.compare(at, kMarked.size(), kMarked) != 0) ++wrong;
            }
        }
    }
    // Set before the join, which would otherwise wait for all remaining rounds.
    done.store(true);
    writer.join();
    EXPECT_EQ(wrong, 0);
    // Guards against an empty success: without any mark the count of wrong ones would be zero as
    // well.
    EXPECT_GT(marks, 0);
}

TEST_F(NotesStoreTest, LinksWrittenBeforeTheirTargetBecomeBacklinks) {
    // None of the three targets exists yet. Each is brought in by a different way below: created
    // through the store, written by another program, and renamed.
    write("a.md", "# A\nsee [[Packages]] and [[Later note]] and [[Renamed One]]\n");
    write("b.md", "# B\nalso [[packages]]\n");
    write("other.md", "# Other\nplain\n");
    set_clock_for_tests([] { return uint64_t{1000}; });
    ASSERT_TRUE(reindex_all().has_value());
    // Moved on after the first indexing, so a linking note whose row was treated as edited would
    // show 2000 instead of 1000.
    set_clock_for_tests([] { return uint64_t{2000}; });
    // Gives -1 when the list fails or lacks the note, a value neither clock setting can produce.
    auto updated_at = [](const std::string& path) {
        auto list = notes_list();
        if (!list.has_value()) return int64_t{-1};
        for (const Json& meta : *list) {
            if (meta["path"] == path) return meta["updatedAt"].get<int64_t>();
        }
        return int64_t{-1};
    };

    // Created through the store: the notes that name it are linked at once.
    auto created = notes_create(CreateNoteInput{"Packages", std::nullopt, std::nullopt});
    ASSERT_TRUE(created.has_value()) << created.error();
    // b.md links to "packages" in lower case and is found too, so names are matched without regard
    // to case.
    EXPECT_EQ(backlink_paths("Packages.md"), (std::vector<std::string>{"a.md", "b.md"}));

    // Written by another program: the next reindex repairs the unchanged linking note.
    write("Later note.md", "# Later\n");
    ASSERT_TRUE(reindex_all().has_value());
    // The text of a.md has not changed, so its hash alone would leave it alone; its links still
    // have to be resolved against the new note.
    EXPECT_EQ(backlink_paths("Later note.md"), std::vector<std::string>{"a.md"});

    // Renamed to the linked name.
    auto renamed = notes_rename("other.md", "Renamed One", std::nullopt);
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_EQ(backlink_paths("Renamed One.md"), std::vector<std::string>{"a.md"});
    // Resolving the links of a.md for the renamed note must not lose those it already had.
    EXPECT_EQ(backlink_paths("Packages.md"), (std::vector<std::string>{"a.md", "b.md"}));
    // The linking notes keep their place in the list: only their links were resolved again.
    EXPECT_EQ(updated_at("b.md"), 1000);
    set_clock_for_tests({});
}

TEST_F(NotesStoreTest, SavesReplaceTheNoteWholeAndKeepItsKind) {
    write("plain.md", "old");
    ASSERT_EQ(::chmod((NotesEnv::notes() / "plain.md").c_str(), 0640), 0);
    write("target.md", "target old");
    ASSERT_EQ(::symlink("target.md", (NotesEnv::notes() / "via-link.md").c_str()), 0);
    write("hard.md", "hard old");
    ASSERT_EQ(::link((NotesEnv::notes() / "hard.md").c_str(),
                     (NotesEnv::notes() / "hard-too.md").c_str()),
              0);
    ASSERT_TRUE(reindex_all().has_value());
    struct stat before = {};
    // Taken before the saves, for the inode comparison at the end.
    ASSERT_EQ(::stat((NotesEnv::notes() / "plain.md").c_str(), &before), 0);

    // The two hard.md rows run in this order on purpose: the second text is shorter than the
    // first, so a write in place that did not cut the file would leave the old tail behind.
    const struct {
        const char* path;
        const char* text;
        const char* also;  // another name that must show the same text, or nullptr
    } cases[] = {
        {"plain.md", "new plain text", nullptr},
        {"via-link.md", "through the link", "target.md"},
        {"hard.md", "hard new, longer than before", "hard-too.md"},
        {"hard.md", "short", "hard-too.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto saved = notes_write(c.path, c.text);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(file(c.path), c.text);
        if (c.also != nullptr) {
            EXPECT_EQ(file(c.also), c.text);
        }
    }
    struct stat after = {};
    ASSERT_EQ(::stat((NotesEnv::notes() / "plain.md").c_str(), &after), 0);
    // The mask drops the file type bits and keeps the permissions. 0640 must carry over, since a
    // newly made file would otherwise have its own default mode.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
    // The save went to the file behind the link. Renaming over the link's own name would have left
    // target.md with the old text.
    EXPECT_TRUE(std::filesystem::is_symlink(NotesEnv::notes() / "via-link.md"));
    struct stat hard = {};
    ASSERT_EQ(::stat((NotesEnv::notes() / "hard.md").c_str(), &hard), 0);
    // Still two names for one file. A replacement by rename would have cut "hard-too.md" off from
    // later saves, so such a note is written in place.
    EXPECT_EQ(hard.st_nlink, 2u);
    // No temporary sibling is left.
    for (const auto& entry : std::filesystem::directory_iterator(NotesEnv::notes())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST_F(NotesStoreTest, ReadersNeverSeeATornNote) {
    // The two texts differ in letter and length, so a mixed, cut or padded read equals neither of
    // them.
    const std::string first(200000, 'a');
    const std::string second(150000, 'b');
    write("busy.md", first);
    ASSERT_TRUE(reindex_all().has_value());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            auto text = read_utf8_file(NotesEnv::notes() / "busy.md");
            // A failed read counts as torn as well: a moment in which the name has no file is as
            // wrong as half a text.
            if (!text.has_value() || (*text != first && *text != second)) ++torn;
        }
    });
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(notes_write("busy.md", i % 2 == 0 ? second : first).has_value());
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(NotesStoreTest, CreatesOfOneNameSentTogetherGetTheirOwnFiles) {
    for (int round = 0; round < 20; ++round) {
        const std::string name = "Plan" + std::to_string(round);
        // Sized before the threads start, so each one writes an element of its own and the vector
        // does not grow under them.
        std::vector<std::string> paths(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value, because the loop variable moves on while the thread
            // runs. The other captures are references, valid until the joins below.
            threads.emplace_back([&, i] {
                auto created = notes_create(
                    CreateNoteInput{name, std::nullopt, "content " + std::to_string(i)});
                // A failed create leaves the path empty, which the checks after the join report in
                // the main thread.
                if (created.has_value()) paths[i] = (*created)["path"].get<std::string>();
            });
        }
        for (auto& t : threads)
            t.join();
        ASSERT_NE(paths[0], "");
        ASSERT_NE(paths[1], "");
        ASSERT_NE(paths[0], paths[1]) << round;
        // Compared as sets, since either thread may be first and get the plain name; the other
        // must move on to " (2)".
        EXPECT_EQ(std::set<std::string>({paths[0], paths[1]}),
                  std::set<std::string>({name + ".md", name + " (2).md"}));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(file(paths[i]), "content " + std::to_string(i)) << round;
    }
}

// Runs `body` in a child process inside a mount namespace of its own, with a 64 KiB file system
// mounted at `dir`; the child's exit code (0 when `body` holds), or -1 when that cannot be made.
int in_small_file_system(const std::filesystem::path& dir, const std::function<bool()>& body) {
    // A child process, so that the mounts stay out of the test process and end with the child's
    // namespace.
    const pid_t child = ::fork();
    if (child == 0) {
        // The mounts are made private before the new one is added; under shared propagation it
        // would show up in the parent's namespace as well. Exit code 77 tells "cannot be set up
        // here" from a failed body, and _exit skips the exit handlers and buffered output copied
        // from the parent.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(77);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    // A child ended by a signal has no exit code, so it gives -1 and not a number that could pass
    // for a result.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(NoteFiles, AFullDiskLeavesTheOldNote) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private file system needs root";
    test::TempDir tmp;
    const std::filesystem::path dir = tmp / "small";
    std::filesystem::create_directories(dir);
    const struct {
        const char* name;
        bool hard_linked;
    } cases[] = {{"renamed over", false}, {"hard-linked, in place", true}};
    // Each case gets a file system of its own, so the second starts without the files and the
    // used-up space of the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body runs in the child, whose GoogleTest failures would not reach the parent, so it
        // reports through its return value.
        const int code = in_small_file_system(dir, [&] {
            const auto note = dir / "note.md";
            const std::string old_text(8192, 'o');
            test::write_file(note, old_text);
            if (c.hard_linked && ::link(note.c_str(), (dir / "other.md").c_str()) != 0) {
                return false;
            }
            // Fill what is left.
            test::write_file(dir / "filler", std::string(60 * 1024, 'f'));
            // The note's 8 KiB and the filler's 60 KiB together exceed the 64 KiB there are, so
            // the disk is full. The new 32 KiB fit neither into a sibling nor into the note's own
            // space.
            const Status saved = replace_file(note, std::string(32 * 1024, 'n'));
            bool only_note = true;
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                only_note = only_note && name.find(".tmp") == std::string::npos;
            }
            // All three must hold: the failure is reported, the old text is complete, and no
            // temporary file is left to take up space.
            return !saved.has_value() && test::read_file(note) == old_text && only_note;
        });
        if (code == 77) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(code, 0);
    }
}

TEST(NoteFiles, AFolderThatRefusesSiblingsIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user is needed";
    test::TempDir tmp;
    const std::filesystem::path dir = tmp / "locked";
    std::filesystem::create_directories(dir);
    const auto note = dir / "note.md";
    test::write_file(note, "old text");
    // An unprivileged user id, used for the group as well.
    const uid_t nobody = 65534;
    // The user owns the note and may write it, but the folder stays with root at 0755, so no
    // sibling can be created there and replacing by rename is out of the question.
    ASSERT_EQ(::chown(note.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // The parent needs its search permission too, or the child could not reach the note at all and
    // would fail for another reason.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after setuid has given up root, setgid would no longer be
        // permitted. Code 2 keeps a failed switch of user apart from a failed save, which gives 1.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        ::_exit(replace_file(note, "new text, longer").has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_file(note), "new text, longer");
}

}  // namespace
}  // namespace vashel::notes
