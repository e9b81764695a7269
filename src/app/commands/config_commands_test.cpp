// The five configuration commands, driven through vashel-invoke as the front end calls them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Runs vashel-invoke as a child process against private configuration directories. googletest
// builds a new fixture for each test, so one test's saved file does not reach the next.
class ConfigCommands : public ::testing::Test {
  protected:
    test::PrivateConfigDirs m_dirs;

    fs::path dir() const { return m_dirs.config_dir(); }
    fs::path file() const { return dir() / "config.yaml"; }
    // Creates the directory first, since a test may write a file before a command has saved one.
    void write(const std::string& text) {
        fs::create_directories(dir());
        test::write_file(file(), text);
    }

    // Runs the calls in order; answers each call's reply object.
    static std::vector<Json> invoke(const std::vector<Json>& calls) {
        // The input is one JSON object per line, with the call's index as its id. Replies are
        // filed by that id, so their order in the output does not matter.
        std::string input;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Json call = calls[i];
            call["id"] = i;
            input += dump_compact(call) + "\n";
        }
        auto result = test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()},
                                        input, std::chrono::seconds(60));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // A call without a reply keeps a null value in its slot.
        std::vector<Json> replies(calls.size());
        std::size_t start = 0;
        while (start < result.out.size()) {
            // On a last line without a newline, end is npos; substr cuts the oversized count to
            // what is left, and start moves to the end of the output, which stops the loop.
            const std::size_t end = result.out.find('\n', start);
            auto line = parse_json(result.out.substr(start, end - start));
            start = end == std::string::npos ? result.out.size() : end + 1;
            // Output that is not JSON, or carries no id, is skipped.
            if (!line.has_value() || !line->contains("id")) continue;
            // at() throws for an id beyond the calls made, so a stray reply fails the test and
            // does not write out of range.
            replies.at(line->at("id").get<std::size_t>()) = *line;
        }
        return replies;
    }

    static Json call(const std::string& cmd, Json args = Json::object()) {
        return Json{{"cmd", cmd}, {"args", std::move(args)}};
    }
};

// The exact text of a default configuration; kDefaultJson is the same document as the commands
// answer it.
const std::string kDefaultYaml =
    "version: 2\ngroups: []\nconnections: []\nappearanceSettings: {}\n";
const Json kDefaultJson =
    *parse_json(R"({"version":2,"groups":[],"connections":[],"appearanceSettings":{}})");

// The four reads share one process and must not create the file: the flag is still true on its
// second asking, and the file is absent afterwards.
TEST_F(ConfigCommands, FirstRunUntilSomethingSaves) {
    auto r = invoke({call("config_load"), call("config_load_with_first_run_flag"),
                     call("config_load_with_first_run_flag"), call("config_read_raw")});
    EXPECT_EQ(r[0]["ok"], kDefaultJson);
    EXPECT_EQ(r[1]["ok"], (Json{{"config", kDefaultJson}, {"isFirstRun", true}}));
    EXPECT_EQ(r[2]["ok"]["isFirstRun"], true);
    EXPECT_EQ(r[3]["ok"], kDefaultYaml);
    EXPECT_FALSE(fs::exists(file()));

    Json config = kDefaultJson;
    // A document without a version is accepted; the reload below finds version 2 in it.
    config.erase("version");
    config["groups"] = Json::array({{{"id", "g"}, {"name", "Work"}}});
    r = invoke(
        {call("config_save", {{"config", config}}), call("config_load_with_first_run_flag")});
    EXPECT_EQ(r[0]["ok"], Json());
    EXPECT_EQ(r[1]["ok"]["isFirstRun"], false);
    EXPECT_EQ(r[1]["ok"]["config"]["version"], 2);
    EXPECT_EQ(r[1]["ok"]["config"]["groups"][0]["name"], "Work");
}

TEST_F(ConfigCommands, MigrationAndNewerVersions) {
    // Loading a version 1 file rewrites it as version 2. The file existed before the load, so this
    // is no first run.
    write("version: 1\n");
    auto r = invoke({call("config_load_with_first_run_flag")});
    EXPECT_EQ(r[0]["ok"], (Json{{"config", kDefaultJson}, {"isFirstRun", false}}));
    EXPECT_EQ(test::read_file(file()), kDefaultYaml);

    write("version: 3\n");
    const std::string unsupported = "unsupported config version 3 (this app supports up to 2)";
    // Version 3 is refused by loading and by structured saving, while the raw read still shows its
    // text. The file must stay as it was through all four calls.
    Json future = kDefaultJson;
    future["version"] = 3;
    r = invoke({call("config_load"), call("config_load_with_first_run_flag"),
                call("config_read_raw"), call("config_save", {{"config", future}})});
    EXPECT_EQ(r[0]["err"], unsupported);
    EXPECT_EQ(r[1]["err"], unsupported);
    EXPECT_EQ(r[2]["ok"], "version: 3\n");
    EXPECT_EQ(r[3]["err"], "cannot save unsupported config version 3 (max supported: 2)");
    EXPECT_EQ(test::read_file(file()), "version: 3\n");
}

TEST_F(ConfigCommands, ASpecialFileInPlaceOfTheConfigurationFailsAtOnce) {
    fs::create_directories(dir());
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero below has no
    // end; both must be refused by file type, not read.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    const std::string refused = "failed to read config file: not a regular file";
    auto r = invoke({call("config_load"), call("config_read_raw")});
    EXPECT_EQ(r[0]["err"], refused);
    EXPECT_EQ(r[1]["err"], refused);
    fs::remove(file());
    fs::create_symlink("/dev/zero", file());
    r = invoke({call("config_load")});
    EXPECT_EQ(r[0]["err"], refused);
}

TEST_F(ConfigCommands, SaveRefusesABadDocumentBeforeWriting) {
    write("version: 2\n");
    // Two refusals: a null where a settings object belongs, and a call without the config
    // argument. Neither may touch the file.
    Json bad = kDefaultJson;
    bad["terminalSettings"] = nullptr;
    auto r = invoke({call("config_save", {{"config", bad}}), call("config_save")});
    EXPECT_EQ(r[0]["err"],
              "invalid args `config` for command `config_save`: invalid type: null, expected "
              "struct TerminalSettings");
    EXPECT_TRUE(r[1]["err"].get<std::string>().starts_with(
        "invalid args `config` for command `config_save`: "))
        << r[1];
    EXPECT_EQ(test::read_file(file()), "version: 2\n");
}

TEST_F(ConfigCommands, RawSaveKeepsTheTextAndAnswersTheDocument) {
    // The raw save takes a version that config_load refuses, and keeps comments and spacing byte
    // for byte. The unquoted 8080 is a number in YAML but is answered as the string "8080".
    const std::string text =
        "# my notes\n\nversion: 3   # later\ngroups:\n  - {id: a, name: 8080}\n";
    auto r = invoke(
        {call("config_save_raw", {{"raw", text}}), call("config_read_raw"), call("config_load")});
    EXPECT_EQ(r[0]["ok"]["version"], 3);
    EXPECT_EQ(r[0]["ok"]["groups"][0]["name"], "8080");
    EXPECT_EQ(r[1]["ok"], text);
    EXPECT_EQ(r[2]["err"], "unsupported config version 3 (this app supports up to 2)");

    // In order: an empty text, two documents in one text, a connection without a host, and an
    // argument that is not a string. The first three fail as YAML errors, the last one as a bad
    // argument.
    r = invoke({call("config_save_raw", {{"raw", ""}}),
                call("config_save_raw", {{"raw", "a: 1\n---\nb: 2\n"}}),
                call("config_save_raw", {{"raw", "connections:\n- {id: a, name: b}\n"}}),
                call("config_save_raw", {{"raw", 5}})});
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(r[i]["err"].get<std::string>().starts_with("YAML parse error: ")) << r[i];
    }
    EXPECT_NE(r[2]["err"].get<std::string>().find("missing field `host`"), std::string::npos);
    EXPECT_EQ(r[3]["err"],
              "invalid args `raw` for command `config_save_raw`: invalid type: integer `5`, "
              "expected a string");
    // After four refusals the file still holds the text of the first save.
    EXPECT_EQ(test::read_file(file()), text);
}

TEST_F(ConfigCommands, RawReadOfInvalidUtf8) {
    // The byte 0xFE occurs nowhere in valid UTF-8.
    write("groups: \xfe\n");
    auto r = invoke({call("config_read_raw")});
    EXPECT_EQ(r[0]["err"], "failed to read config file: stream did not contain valid UTF-8");
}

TEST_F(ConfigCommands, IsDevUsesTheDevFileOnly) {
    // Set before invoke starts the process that has to see it.
    test::ScopedEnv dev("IS_DEV", "yes");
    auto r = invoke({call("config_save", {{"config", kDefaultJson}}),
                     call("config_save_raw", {{"raw", "version: 2\n"}}), call("config_read_raw"),
                     call("config_load_with_first_run_flag")});
    EXPECT_EQ(r[2]["ok"], "version: 2\n");
    EXPECT_EQ(r[3]["ok"]["isFirstRun"], false);
    EXPECT_TRUE(fs::exists(dir() / "config.dev.yaml"));
    EXPECT_FALSE(fs::exists(file()));
}

// The window and a headless process saving at the same time.
TEST_F(ConfigCommands, TwoProcessesSavingAtOnce) {
    // Both processes send the same 40 saves. The 800-character name makes each file long enough
    // for a mixture of two writes to show.
    std::vector<Json> calls;
    for (int i = 0; i < 40; ++i) {
        Json config = kDefaultJson;
        config["groups"] =
            Json::array({{{"id", std::to_string(i)}, {"name", std::string(800, 'n')}}});
        calls.push_back(call("config_save", {{"config", config}}));
    }
    std::vector<Json> first;
    std::vector<Json> second;
    std::thread a([&] { first = invoke(calls); });
    std::thread b([&] { second = invoke(calls); });
    // Each thread fills its own vector, and reading starts after both joins.
    a.join();
    b.join();
    for (const auto* replies : {&first, &second}) {
        for (const auto& reply : *replies)
            EXPECT_EQ(reply["ok"], Json()) << reply;
    }
    // Whichever save came last, the file must parse as one whole document with a single group.
    auto r = invoke({call("config_load")});
    EXPECT_EQ(r[0]["ok"]["groups"].size(), 1u) << r[0];
}

}  // namespace
}  // namespace vashel
