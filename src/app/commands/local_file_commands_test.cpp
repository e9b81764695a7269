// The local file commands through the dispatcher: argument errors, the asynchronous listing, and
// one browsing session end to end through vashel-invoke.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/command_test_support.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Checks how the optional limit treats null, zero, an exact fit and malformed numbers. With a
// 5-byte file, a limit of 5 still yields text, so the limit is inclusive, while 0 is a real limit
// that turns the answer into "binary".
TEST(LocalFileCommands, OptionalByteLimitArgument) {
    test::TempDir tmp;
    test::write_file(tmp / "a.txt", "hello");
    const std::string path = (tmp / "a.txt").string();
    const struct {
        // Null stands for no limit; it is sent as an explicit null member, not left out.
        Json max_bytes;
        bool ok;
        std::string answer;  // the kind, or the error text
    } cases[] = {
        {Json(), true, "text"},
        {Json(0), true, "binary"},
        {Json(5), true, "text"},
        {Json(-1), false,
         "invalid args `maxBytes` for command `read_file_data`: invalid value: integer `-1`, "
         "expected u64"},
        {Json(1.5), false,
         "invalid args `maxBytes` for command `read_file_data`: invalid type: floating point "
         "`1.5`, expected u64"},
    };
    for (const auto& c : cases) {
        Json args = {{"path", path}, {"maxBytes", c.max_bytes}};
        Reply reply = test::call_command("read_file_data", args);
        // This must stop the test on a mismatch: an error reply is a plain string, and looking up
        // "kind" in a string would throw.
        ASSERT_EQ(reply.ok, c.ok) << dump_compact(reply.value);
        EXPECT_EQ(c.ok ? reply.value["kind"] : reply.value, c.answer);
    }
    // Here the limit is left out altogether, which must work as well as the null above.
    Reply absent = test::call_command("read_file_base64", {{"path", path}});
    EXPECT_EQ(absent.value, "data:application/octet-stream;base64,aGVsbG8=");
    Reply mode = test::call_command("transfer_set_permissions", {{"path", path}, {"mode", -1}});
    EXPECT_FALSE(mode.ok);
    EXPECT_EQ(mode.value,
              "invalid args `mode` for command `transfer_set_permissions`: invalid value: "
              "integer `-1`, expected u32");
}

// Covers the default directory: no path, a null path and a padded tilde must all list the home
// directory.
TEST(LocalFileCommands, ListingRunsAsATask) {
    test::TempDir tmp;
    test::write_file(tmp / "f", "x");
    // HOME points at the temporary directory, so the expected listing is known and the real home
    // is not read.
    test::ScopedEnv home("HOME", tmp.path().string());
    for (const Json& args : {Json::object(), Json{{"path", nullptr}}, Json{{"path", " ~ "}}}) {
        Reply reply = test::call_command("transfer_list_local_dir", args);
        ASSERT_TRUE(reply.ok) << dump_compact(reply.value);
        // The reply carries the resolved path, so the expectation is made canonical too in case
        // the temporary directory is reached through a symbolic link.
        EXPECT_EQ(reply.value["path"], fs::canonical(tmp.path()).string());
        EXPECT_EQ(reply.value["entries"][0]["name"], "f");
    }
    Reply bad = test::call_command("transfer_list_local_dir", {{"path", 5}});
    EXPECT_EQ(bad.value,
              "invalid args `path` for command `transfer_list_local_dir`: invalid type: integer "
              "`5`, expected a string");
}

// Each call builds on files left by earlier ones, so the order of the list is part of the test:
// the copy is made before the original is deleted, and the final stat must then fail.
TEST(LocalFileCommands, BrowsingSessionThroughTheInvokeDriver) {
    test::TempDir tmp;
    const std::string root = fs::canonical(tmp.path()).string();
    std::vector<Json> calls = {
        {{"cmd", "transfer_create_dir"}, {"args", {{"parentPath", root}, {"name", "docs"}}}},
        {{"cmd", "transfer_create_file"},
         {"args", {{"parentPath", root + "/docs"}, {"name", "a.txt"}}}},
        {{"cmd", "transfer_write_text_file"},
         {"args",
          {{"path", root + "/docs/a.txt"}, {"content", "Grüße €"}, {"encoding", "latin1"}}}},
        {{"cmd", "read_file_data"}, {"args", {{"path", root + "/docs/a.txt"}}}},
        {{"cmd", "transfer_copy_local_item"},
         {"args",
          {{"sourcePath", root + "/docs"}, {"destinationDir", root}, {"destName", "copy"}}}},
        {{"cmd", "transfer_rename_item"},
         {"args", {{"path", root + "/copy/a.txt"}, {"newName", "b.txt"}}}},
        {{"cmd", "transfer_list_local_dir"}, {"args", {{"path", root + "/copy"}}}},
        {{"cmd", "transfer_delete_item"}, {"args", {{"path", root + "/docs"}}}},
        {{"cmd", "transfer_stat_items"}, {"args", {{"paths", {root + "/docs"}}}}},
    };
    std::string input;
    for (size_t i = 0; i < calls.size(); ++i) {
        // The id is the call's index, which lets each reply be matched to its request.
        calls[i]["id"] = i;
        input += dump_compact(calls[i]) + "\n";
    }
    auto run = test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()}, input,
                                 std::chrono::seconds(60));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Replies are stored by id, so the checks below do not depend on the order in which the lines
    // were printed.
    std::vector<Json> replies(calls.size());
    size_t start = 0;
    while (start < run.out.size()) {
        const size_t end = run.out.find('\n', start);
        // For a last line without a line feed, end is npos; the huge length is then cut by substr
        // to what is left.
        auto line = parse_json(run.out.substr(start, end - start));
        start = end == std::string::npos ? run.out.size() : end + 1;
        // Output that is not JSON or has no id is skipped. An id beyond the list makes at() throw
        // instead of writing outside the vector.
        if (line.has_value() && line->contains("id")) replies.at(line->at("id")) = *line;
    }
    EXPECT_EQ(replies[0]["ok"], root + "/docs");
    EXPECT_EQ(replies[1]["ok"], root + "/docs/a.txt");
    EXPECT_EQ(replies[2]["ok"], Json());
    // The 7 characters take one byte each in windows-1252, hence size 7; UTF-8 would need 11. The
    // encoding was written as latin1 and is reported as windows-1252, which has the euro sign.
    EXPECT_EQ(
        replies[3]["ok"],
        (Json{
            {"kind", "text"}, {"content", "Grüße €"}, {"encoding", "windows-1252"}, {"size", 7}}));
    EXPECT_EQ(replies[4]["ok"], root + "/copy");
    EXPECT_EQ(replies[5]["ok"], root + "/copy/b.txt");
    EXPECT_EQ(replies[6]["ok"]["entries"][0]["name"], "b.txt");
    // The size is still 7 after the copy and the rename, so the bytes were not re-encoded on the
    // way.
    EXPECT_EQ(replies[6]["ok"]["entries"][0]["size"], 7);
    EXPECT_EQ(replies[7]["ok"], Json());
    EXPECT_EQ(replies[8]["err"],
              "Cannot stat " + root + "/docs: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vashel
