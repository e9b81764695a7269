/*
 * These tests drive the three custom theme commands by name through the command table and compare
 * both the replies and the files left on disk. The fixture's list, save and remove build the JSON
 * arguments and pass them to call, so argument checking is exercised along with the store itself.
 * A Reply carries its result or its error text in the same value field, which is why many checks
 * compare value directly with a message. Each test works on files below themes(), some written by
 * save and some planted by hand.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "app/commands/command_test_support.h"
#include "app/dispatcher.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

Reply call(const std::string& command, Json args) {
    return test::call_command(command, std::move(args), std::chrono::seconds(10));
}

// Each test gets its own configuration directory.
class Themes : public ::testing::Test {
  protected:
    test::PrivateConfigDirs m_dirs;
    // Only computes the path and creates nothing, so a test can check whether a command made the
    // directory.
    fs::path themes() const { return m_dirs.config_dir() / "themes"; }

    Reply list() { return call("theme_list_custom", Json::object()); }
    Reply save(Json theme) { return call("theme_save_custom", {{"theme", std::move(theme)}}); }
    // Takes Json rather than a string so that IdRules can hand over the id exactly as it stands in
    // a theme.
    Reply remove(Json id) { return call("theme_delete_custom", {{"id", std::move(id)}}); }
};

TEST_F(Themes, SaveListAndDelete) {
    Reply empty = list();
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, Json::array());
    EXPECT_FALSE(fs::exists(themes())) << "listing creates nothing";

    const Json theme = Json::parse(R"({"label":"Night","id":"night","colors":{"z":1,"a":[true]}})");
    Reply saved = save(theme);
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_TRUE(saved.value.is_null());
    struct stat st = {};
    ASSERT_EQ(::stat(themes().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((themes() / "night.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The stored text is indented by two spaces, has its keys sorted at every level and ends
    // without a newline: label, id, colors goes in and colors, id, label comes out.
    EXPECT_EQ(test::read_file(themes() / "night.json"),
              "{\n  \"colors\": {\n    \"a\": [\n      true\n    ],\n    \"z\": 1\n  },\n"
              "  \"id\": \"night\",\n  \"label\": \"Night\"\n}");

    // Saving again with the same id replaces the file; no temporary file stays behind.
    ASSERT_TRUE(save(Json::parse(R"({"label":"Night 2","id":"night"})")).ok);
    Reply listed = list();
    ASSERT_TRUE(listed.ok);
    // Must stop the test on failure, because the next check indexes element 0.
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0].dump(), R"({"id":"night","label":"Night 2"})");
    // Counts every directory entry, so a leftover temporary file would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(themes()), fs::directory_iterator()), 1);

    Reply deleted = remove("night");
    EXPECT_TRUE(deleted.ok);
    EXPECT_FALSE(fs::exists(themes() / "night.json"));
    EXPECT_EQ(remove("night").value, "theme 'night' not found");
}

// Listing accepts any parsable JSON in a regular .json file, without asking for an object or an
// id, so the array and the number are returned. The extension match is case-sensitive, and one bad
// entry is skipped without failing the whole list.
TEST_F(Themes, ListingSkipsWhatIsNotAThemeFile) {
    fs::create_directories(themes());
    test::write_file(themes() / "array.json", "[1, 2]");
    test::write_file(themes() / "number.json", " 7 \n");
    test::write_file(themes() / "upper.JSON", R"({"id":"upper"})");
    test::write_file(themes() / "noext", R"({"id":"noext"})");
    test::write_file(themes() / "broken.json", R"({"id":)");
    test::write_file(themes() / "trailing.json", R"({"id":"t"} x)");
    test::write_file(themes() / "latin1.json", "\"\xe9\"");
    // The brackets balance, so it is the nesting of 70000 arrays that gets this file skipped, not
    // a syntax error.
    test::write_file(themes() / "deep.json", "{\"id\":\"deep\",\"x\":" + std::string(70000, '[') +
                                                 std::string(70000, ']') + "}");
    fs::create_directories(themes() / "dir.json");
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
    // so a listing that read either one would not finish.
    ASSERT_EQ(::mkfifo((themes() / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", themes() / "zero.json");
    Reply listed = list();
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    std::vector<std::string> values;
    for (const Json& v : listed.value)
        values.push_back(v.dump());
    // Directory order is unspecified, so the dumps are sorted before comparing; "7" sorts before
    // "[1,2]" by character code.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"7", "[1,2]"}));
}

TEST_F(Themes, ThemesPathThatIsAFile) {
    fs::create_directories(themes().parent_path());
    test::write_file(themes(), "not a directory");
    EXPECT_EQ(list().value, "failed to read themes directory: Not a directory (os error 20)");
    const std::string error = save(Json::parse(R"({"id":"x"})")).value;
    // rfind with position 0 is a prefix test, leaving the system's own reason after the colon
    // unchecked.
    EXPECT_EQ(error.rfind("failed to create themes directory: ", 0), 0u) << error;
}

TEST_F(Themes, IdRules) {
    const std::string bad_id = "theme id contains invalid characters";
    const std::string no_id = "theme JSON must have a string 'id' field";
    struct Case {
        const char* name;
        Json theme;
        std::string error;  // empty: accepted
    };
    // A single dot is accepted but two in a row are not, even inside a name. The explicit length 3
    // keeps the NUL and the b after it, and the C1 case is U+0085 in its two-byte UTF-8 form.
    const Case cases[] = {
        {"plain", {{"id", "solarized-dark"}}, ""},
        {"dots and unicode", {{"id", "v1.2 ñ"}}, ""},
        {"empty", {{"id", ""}}, bad_id},
        {"slash", {{"id", "a/b"}}, bad_id},
        {"backslash", {{"id", "a\\b"}}, bad_id},
        {"two dots inside", {{"id", "a..b"}}, bad_id},
        {"parent", {{"id", ".."}}, bad_id},
        {"NUL", {{"id", std::string("a\0b", 3)}}, bad_id},
        {"line feed", {{"id", "a\nb"}}, bad_id},
        {"DEL", {{"id", "a\x7f"}}, bad_id},
        {"C1 control", {{"id", "a\xc2\x85"}}, bad_id},
        {"id is a number", {{"id", 5}}, no_id},
        {"no id", {{"name", "x"}}, no_id},
        {"array", Json::array({"id"}), no_id},
        {"null", nullptr, no_id},
    };
    for (const Case& c : cases) {
        Reply saved = save(c.theme);
        if (c.error.empty()) {
            EXPECT_TRUE(saved.ok) << c.name << ": " << saved.value.dump();
            EXPECT_TRUE(remove(c.theme["id"]).ok) << c.name;
            continue;
        }
        EXPECT_EQ(saved.value, c.error) << c.name;
        // Delete must refuse the same ids as save. The no_id cases are left out because they have
        // no string id to delete.
        if (c.error == bad_id) {
            EXPECT_EQ(remove(c.theme["id"]).value, bad_id) << c.name;
        }
    }
    // A missing key is refused while the arguments are read, whereas the null theme above counts
    // as present and gets the store's own message.
    EXPECT_EQ(call("theme_save_custom", Json::object()).value,
              "invalid args `theme` for command `theme_save_custom`: command theme_save_custom "
              "missing required key theme");
}

}  // namespace
}  // namespace vashel
