// The notes commands through vashel-invoke, as the page calls them, each test with its own
// configuration directory (the index is opened once per process, so one process per test).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/base64.h"
#include "core/json.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// Each call starts a fresh vashel-invoke process, so what one call leaves for the next lives on
// disk under m_dirs and not in memory. The fixture keeps these directories for the whole test,
// which lets a test also prepare or inspect files between calls.
class NotesCommands : public ::testing::Test {
  protected:
    test::PrivateConfigDirs m_dirs;
    std::filesystem::path notes() const { return m_dirs.config_dir() / "notes"; }

    // Runs the calls one after the other (asynchronous commands of one process would run at
    // once); answers "ok:<json>" or "err:<text>" per call, in order.
    std::vector<std::string> invoke(const std::vector<std::pair<std::string, Json>>& calls) {
        std::vector<std::string> replies;
        for (const auto& call : calls)
            replies.push_back(invoke_one(call.first, call.second));
        return replies;
    }
    // Sends a single request line with id 0 and looks through the output for the reply. Output
    // lines that are not JSON or have no id are skipped, and if several have one, the last counts.
    // Without a reply the answer is "no reply", which matches neither prefix and so shows up in
    // the failing comparison.
    std::string invoke_one(const std::string& cmd, const Json& args) {
        const std::string input =
            dump_compact(Json{{"id", 0}, {"cmd", cmd}, {"args", args}}) + "\n";
        auto result = test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()},
                                        input, std::chrono::seconds(60));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::string reply = "no reply";
        size_t start = 0;
        while (start < result.out.size()) {
            size_t end = result.out.find('\n', start);
            // The last line may lack its newline. It then ends at the end of the output, and start
            // moves past the size, which ends the loop.
            if (end == std::string::npos) end = result.out.size();
            auto line = parse_json(std::string_view(result.out).substr(start, end - start));
            if (line.has_value() && line->contains("id")) {
                reply = line->contains("ok") ? "ok:" + dump_compact(line->at("ok"))
                                             : "err:" + line->at("err").get<std::string>();
            }
            start = end + 1;
        }
        return reply;
    }
    std::string invoke1(const std::string& cmd, Json args = Json::object()) {
        return invoke_one(cmd, args);
    }
    // Strips the three characters "ok:" and parses the rest. For any other reply it records a
    // failure showing the text and returns null, so the test itself is not stopped here.
    static Json ok_json(const std::string& reply) {
        EXPECT_EQ(reply.rfind("ok:", 0), 0u) << reply;
        return reply.rfind("ok:", 0) == 0 ? Json::parse(reply.substr(3)) : Json();
    }
};

TEST_F(NotesCommands, CreateWriteRenameDeleteKeepTheIndexInStep) {
    // The replies below are looked up by position, r[0] for notes_init and so on, so a call put in
    // the middle shifts the indexes after it.
    auto r = invoke({
        {"notes_init", {}},
        {"notes_create", {{"input", {{"name", "Plan"}}}}},
        {"notes_create", {{"input", {{"name", "Plan"}, {"content", nullptr}}}}},
        {"notes_create",
         {{"input", {{"name", " 2024 / plan "}, {"dir", "projects"}, {"content", ""}}}}},
        {"notes_create", {{"input", {{"name", "a//b"}}}}},
        {"notes_write", {{"path", "Plan (2).md"}, {"content", "# Second\nlinks [[plan]]\n"}}},
        {"notes_backlinks", {{"path", "Plan.md"}}},
        {"notes_rename", {{"oldPath", "Plan (2).md"}, {"newName", "Plan"}}},
        {"notes_rename", {{"oldPath", "Plan (2).md"}, {"newName", "Moved"}, {"newDir", "archive"}}},
        {"notes_backlinks", {{"path", "Plan.md"}}},
        {"notes_delete", {{"path", "Plan.md"}}},
        {"notes_write", {{"path", "Plan.md"}, {"content", "late save"}}},
        {"notes_delete", {{"path", "Plan.md"}}},
        {"notes_count", {}},
        {"notes_list", {}},
    });
    const Json created = ok_json(r[1]);
    EXPECT_EQ(created["path"], "Plan.md");
    EXPECT_EQ(created["content"], "---\ntitle: \"Plan\"\ntags: []\n---\n\n");
    EXPECT_EQ(created["meta"]["title"], "Plan");
    // Creating a name that is taken picks a free one, "Plan (2).md". Content given as null counts
    // as not given, so the note starts with the same front matter as the first.
    EXPECT_EQ(ok_json(r[2])["path"], "Plan (2).md");
    EXPECT_EQ(ok_json(r[2])["content"], "---\ntitle: \"Plan\"\ntags: []\n---\n\n");
    // The name may hold folders: " 2024 / plan " is split at the slash, each part is trimmed, and
    // the result goes below dir. Empty content, unlike null, is taken literally and gives an empty
    // file.
    EXPECT_EQ(ok_json(r[3])["path"], "projects/2024/plan.md");
    EXPECT_EQ(ok_json(r[3])["content"], "");
    EXPECT_EQ(r[4], "err:folder name must not be empty (check for consecutive '/')");
    EXPECT_EQ(ok_json(r[5])["title"], "Second");
    // The link [[plan]] finds Plan.md in spite of the different case.
    EXPECT_EQ(ok_json(r[6]).size(), 1u);
    // A rename does not look for a free name as creation does. It refuses, and "Plan (2).md" must
    // still be there for the next call to move.
    EXPECT_EQ(r[7], "err:a note already exists at: Plan.md");
    EXPECT_EQ(ok_json(r[8])["path"], "archive/Moved.md");
    EXPECT_EQ(ok_json(r[8])["meta"]["slug"], "moved");
    // After the move the backlink names the new path of the linking note, so the index follows a
    // rename without a reindex.
    EXPECT_EQ(ok_json(r[9])[0]["path"], "archive/Moved.md");
    EXPECT_EQ(r[10], "ok:null");
    // A save that arrives after the deletion must not bring the note back. The missing file and
    // the "note not found" of the second delete both confirm it.
    EXPECT_EQ(r[11], "err:note no longer exists at 'Plan.md' (write ignored)");
    EXPECT_FALSE(std::filesystem::exists(notes() / "Plan.md"));
    EXPECT_EQ(r[12], "err:note not found: Plan.md");
    EXPECT_EQ(r[13], "ok:0");
    EXPECT_EQ(ok_json(r[14]).size(), 2u);
}

TEST_F(NotesCommands, TreeOrderAttachmentsAndSearch) {
    // These files and folders are made directly on disk, so the index learns of them through
    // notes_reindex, which therefore has to come before the searches.
    for (const char* dir : {"b", "A", ".git"})
        std::filesystem::create_directories(notes() / dir);
    test::write_file(notes() / "c.md", "searchable projection\n");
    test::write_file(notes() / "B.md", "# Bee\n");
    test::write_file(notes() / "x.txt", "");
    // The length 10 is given because the bytes contain a NUL; without it the string would end
    // after 8 bytes. The NUL and the 0xff check that attachments are stored as bytes and not as
    // text.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
    auto r = invoke({
        {"notes_tree", {}},
        {"notes_attach_write",
         {{"notePath", "b/n.md"},
          {"originalName", "My Photo (1).PNG"},
          {"data", base64_encode(png)}}},
        {"notes_attach_write", {{"notePath", "n.md"}, {"originalName", ""}, {"data", "AAAA"}}},
        {"notes_attach_write", {{"notePath", "../x.md"}, {"originalName", "a.png"}, {"data", ""}}},
        {"notes_attach_write", {{"notePath", "n.md"}, {"originalName", "a.png"}, {"data", "%%"}}},
        {"notes_reindex", {}},
        {"notes_search", {{"query", "proj"}}},
        {"notes_search", {{"query", "\"unbalanced"}}},
    });
    std::vector<std::string> order;
    for (const Json& node : ok_json(r[0]))
        order.push_back(node["path"].get<std::string>());
    // Folders come before notes: plain byte order would put B.md ahead of b. The .git folder and
    // x.txt do not appear at all.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "b", "B.md", "c.md"}));
    EXPECT_EQ(ok_json(r[0])[2]["name"], "B");
    const std::string photo = ok_json(r[1]).get<std::string>();
    // An attachment goes into the attachments folder next to its note, here b/attachments/. The
    // name keeps a generated front part, then the original in lower case with other characters
    // turned into hyphens, while the extension stays as given: "My Photo (1).PNG" ends in
    // "-my-photo-1.PNG".
    EXPECT_EQ(photo.rfind("b/attachments/", 0), 0u) << photo;
    EXPECT_TRUE(photo.ends_with("-my-photo-1.PNG")) << photo;
    EXPECT_EQ(test::read_file(notes() / photo), png);
    // An empty original name falls back to file.bin.
    EXPECT_TRUE(ok_json(r[2]).get<std::string>().ends_with("-file.bin"));
    EXPECT_EQ(r[3], "err:path escapes notes directory");
    EXPECT_EQ(r[4].rfind("err:invalid base64: ", 0), 0u) << r[4];
    // B.md and c.md are counted; x.txt is not a note.
    EXPECT_EQ(ok_json(r[5])["indexed"], 2);
    // The query "proj" matches the start of "projection", so a search term works as a prefix.
    EXPECT_EQ(ok_json(r[6])[0]["path"], "c.md");
    EXPECT_EQ(r[7], "ok:[]");  // a lone quote is a plain word
}

TEST_F(NotesCommands, AnOldIndexIsMigratedAndAFailedOpeningIsRetried) {
    // A version-1 index: notes without the slug column.
    std::filesystem::create_directories(m_dirs.config_dir());
    const auto db_path = m_dirs.config_dir() / "metadata.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    // The row is awkward on purpose in two ways: its tags are not JSON, and its full-text row has
    // rowid 77, which is not the rowid of the note. The migrated note must still be listed, with
    // an empty slug and an empty tag list.
    const char* v1 =
        "CREATE TABLE db_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO db_meta VALUES ('schema_version', '1');"
        "CREATE TABLE notes (path TEXT PRIMARY KEY, title TEXT NOT NULL, size INTEGER NOT NULL "
        "DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, tags TEXT NOT NULL "
        "DEFAULT '[]', frontmatter TEXT, content_hash TEXT NOT NULL DEFAULT '', excerpt TEXT);"
        "INSERT INTO notes VALUES ('old.md', 'Old', 3, 1, 2, 'not json', NULL, 'h', NULL);"
        "CREATE TABLE tags_count (name TEXT PRIMARY KEY, count INTEGER NOT NULL DEFAULT 0);"
        "CREATE VIRTUAL TABLE notes_fts USING fts5(path UNINDEXED, title, body, "
        "tokenize='porter unicode61');"
        "INSERT INTO notes_fts (rowid, path, title, body) VALUES (77, 'old.md', 'Old', 'old');"
        "CREATE TABLE backlinks (from_path TEXT NOT NULL, to_path TEXT NOT NULL, "
        "PRIMARY KEY (from_path, to_path));";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
    // The handle is closed before the command runs, so the child process meets a database that
    // nobody else holds open.
    sqlite3_close(db);
    const Json list = ok_json(invoke1("notes_list"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(
        dump_compact(list[0]),
        R"({"path":"old.md","slug":"","title":"Old","size":3,"createdAt":1,"updatedAt":2,"tags":[],"excerpt":null})");

    // An index that cannot be opened fails the command; the next process opens it.
    std::filesystem::remove(db_path);
    // The write-ahead log and its shared-memory file belong to the removed database and must go
    // with it, or they would lie beside the new one. Removing a file that is not there is no
    // error.
    std::filesystem::remove(db_path.string() + "-wal");
    std::filesystem::remove(db_path.string() + "-shm");
    // A directory in the place of the database makes the opening fail whatever the user's
    // permissions are. It stays empty, so the plain remove below can take it away again.
    std::filesystem::create_directories(db_path);
    EXPECT_EQ(invoke1("notes_count").rfind("err:failed to open notes db: ", 0), 0u);
    std::filesystem::remove(db_path);
    EXPECT_EQ(invoke1("notes_count"), "ok:0");
}

}  // namespace
}  // namespace vashel
