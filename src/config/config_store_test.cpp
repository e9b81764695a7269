// config.yaml on disk: paths from the environment, load with migration, saves, raw text and the
// device token. Each test runs in its own directory with HOME and XDG_CONFIG_HOME inside it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/clock.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

class ConfigStore : public ::testing::Test {
  protected:
    test::PrivateConfigDirs m_dirs;

    fs::path dir() const { return m_dirs.config_dir(); }
    fs::path file() const { return dir() / "config.yaml"; }
    // Creates the directory first, because the fixture leaves it absent; tests of a missing
    // configuration rely on that.
    void write(const std::string& text) {
        fs::create_directories(dir());
        test::write_file(file(), text);
    }
};

// Returns 0 when the path cannot be examined, which matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Masks off the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
}

TEST_F(ConfigStore, MissingFileLoadsDefaultsAndWritesNothing) {
    auto loaded = load_config();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, default_config());
    EXPECT_EQ(*config_read_raw_text(), *serialize_config_yaml(default_config()));
    // Neither the load nor the raw read may create even the directory.
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ConfigStore, EmptyOrCommentOnlyFileLoadsDefaultsUnchanged) {
    // The last text is already at the current version, so it must not trigger the migration's
    // rewrite. Comparing the bytes afterwards would reveal one, since a rewrite drops the comment
    // and adds the missing sections.
    for (const std::string text : {"", "# just a note\n", "version: 2\n"}) {
        write(text);
        auto loaded = load_config();
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(*loaded, default_config());
        EXPECT_EQ(test::read_file(file()), text);
    }
}

TEST_F(ConfigStore, OldVersionsAreMigratedOnLoad) {
    for (const std::string version : {"0", "1"}) {
        // The comment and the unknown key extra are there to be lost: the migrated file is written
        // from the typed configuration, which holds neither.
        write("# old\nversion: " + version + "\ngroups:\n- {id: g, name: n, extra: 1}\n");
        auto loaded = load_config();
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(loaded->version, 2u);
        EXPECT_EQ(test::read_file(file()),
                  "version: 2\ngroups:\n- id: g\n  name: n\nconnections: []\n"
                  "appearanceSettings: {}\n");
    }
}

TEST_F(ConfigStore, FailedMigrationSaveFailsTheLoad) {
    write("version: 1\n");
    // A directory where the temporary sibling goes makes the migration's save fail.
    fs::create_directories(dir() / "config.yaml.tmp");
    auto loaded = load_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with("failed to write config tmp file: ")) << loaded.error();
    // The save failed before the commit, so the old file must still be there in full.
    EXPECT_EQ(test::read_file(file()), "version: 1\n");
}

TEST_F(ConfigStore, LoadFailures) {
    struct Case {
        std::string text;
        std::string error;  // the whole text, or its start when it ends with ": "
    };
    // The first case has both a newer version and a wrongly typed groups, and the version message
    // must win. The quoted and the negative version are not judged by the version check and fail
    // in the typed reading. The last case fails earlier still, while the file is being read, hence
    // its different prefix.
    const std::vector<Case> cases = {
        {"version: 3\ngroups: 5\n", "unsupported config version 3 (this app supports up to 2)"},
        {"version: 0x10\n", "unsupported config version 16 (this app supports up to 2)"},
        {"version: '2'\n", "failed to parse config file: "},
        {"version: -1\n", "failed to parse config file: "},
        {"a: 1\n---\nb: 2\n",
         "failed to parse config file: deserializing from YAML containing "
         "more than one document is not supported"},
        {"- 1\n",
         "failed to parse config file: invalid type: sequence, expected struct "
         "VashelConfig"},
        {"groups: []\ngroups: []\n",
         "failed to parse config file: duplicate entry with key "
         "\"groups\" at line 2 column 1"},
        {"groups: [\n", "failed to parse config file: "},
        {"groups:\n- id: g\n  name: 123\n",
         "failed to parse config file: invalid type: integer `123`, expected a string"},
        {"version: 2\n\xff\n", "failed to read config file: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto loaded = load_config();
        ASSERT_FALSE(loaded.has_value()) << c.text;
        // Cases ending in ": " fix only the prefix, leaving the parser's own wording open.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
        } else {
            EXPECT_EQ(loaded.error(), c.error);
        }
        // A failed load must still give callers usable defaults through one helper and nothing
        // through the other, and must not alter the file.
        EXPECT_EQ(config_or_default(loaded), default_config());
        EXPECT_FALSE(config_if_loaded(loaded).has_value());
        EXPECT_EQ(test::read_file(file()), c.text);
    }
}

// Only a file that does not exist counts as absent: anything else in the way is an error, and a
// save never replaces what could not be read.
TEST_F(ConfigStore, UnreadablePathIsAnErrorNotDefaults) {
    // A directory at the file's path passes the presence check, because stat succeeds, and is
    // refused by the read.
    fs::create_directories(file());
    auto loaded = load_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "failed to read config file: Is a directory (os error 21)");
    EXPECT_FALSE(config_read_raw_text().has_value());
    fs::remove(file());
    fs::remove(dir());
    // Now the parent is a plain file, so stat itself fails with ENOTDIR. Treating that as a
    // missing file would wrongly yield defaults.
    test::write_file(dir(), "not a directory");
    loaded = load_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "failed to read config file: Not a directory (os error 20)");
    auto saved = save_config(default_config());
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("failed to create config dir: ")) << saved.error();
}

TEST_F(ConfigStore, SaveWritesVersionTwoOwnerOnly) {
    VashelConfig old = default_config();
    old.version = 0;
    old.groups = {{"g", "n", std::nullopt}};
    ASSERT_TRUE(save_config(old).has_value());
    // The file gets version 2 while the caller's object keeps its 0.
    EXPECT_EQ(old.version, 0u);
    EXPECT_EQ(test::read_file(file()),
              "version: 2\ngroups:\n- id: g\n  name: n\nconnections: []\nappearanceSettings: {}\n");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));

    VashelConfig future = default_config();
    future.version = 3;
    auto refused = save_config(future);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "cannot save unsupported config version 3 (max supported: 2)");
    // The one group from the first save is still there, so the refused save replaced nothing.
    EXPECT_EQ(load_config()->groups.size(), 1u);
}

// A save keeps a file that does not load beside it before replacing it; a file that loads is
// simply replaced.
TEST_F(ConfigStore, SaveKeepsAnUnloadableFileBesideIt) {
    struct Case {
        const char* what;
        std::string text;
        bool kept;
    };
    // Covers each way a load can fail: syntax, encoding, version and field type. The last case
    // loads, so it must leave no copy and print nothing.
    const Case cases[] = {
        {"parse error", "groups: [\n", true},         {"invalid UTF-8", "version: 2\n\xff\n", true},
        {"newer version", "version: 3\n", true},      {"wrong type", "groups: 5\n", true},
        {"loads", "version: 2\ngroups: []\n", false},
    };
    uint64_t clock = 1700000000000;
    // A fixed clock makes the name of the kept file predictable.
    set_clock_for_tests([&clock] { return clock; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case its own millisecond, so no kept name collides with an earlier one.
        ++clock;
        // The file is then made readable by others, so the 0600 expected on the kept copy must
        // come from the save.
        write(c.text);
        ::chmod(file().c_str(), 0644);
        const fs::path kept = dir() / fmt::format("config.yaml.broken-{}", clock);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(save_config(default_config()).has_value());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(load_config().value(), default_config());
        EXPECT_EQ(fs::exists(kept), c.kept);
        if (!c.kept) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(test::read_file(kept), c.text);
        EXPECT_EQ(mode_of(kept), 0600u);
        EXPECT_EQ(err, "[vashel] config.yaml does not load; kept it as " + kept.string() +
                           " before saving\n");
    }
    // Two saves within one millisecond keep both files.
    write("groups: [\n");
    // The clock stands at 1700000000005, and that name is free because the last case kept nothing.
    // The first save takes it, so the second finds it in use and moves on to 1700000000006.
    ASSERT_TRUE(save_config(default_config()).has_value());
    write("groups: {\n");
    ASSERT_TRUE(save_config(default_config()).has_value());
    EXPECT_EQ(test::read_file(dir() / fmt::format("config.yaml.broken-{}", clock + 1)),
              "groups: {\n");
    // The installed function refers to the local clock variable, so it must be removed before that
    // goes out of scope.
    set_clock_for_tests({});
}

TEST_F(ConfigStore, SaveRemovesTheLegacyFile) {
    write("version: 2\n");
    test::write_file(dir() / "config.json", "{}");
    ASSERT_TRUE(save_config(default_config()).has_value());
    EXPECT_FALSE(fs::exists(dir() / "config.json"));

    // unlink cannot remove a directory, which makes the clean-up step fail after the new file is
    // committed.
    fs::create_directories(dir() / "config.json");
    VashelConfig changed = default_config();
    changed.mcp_settings.enabled = true;
    auto saved = save_config(changed);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("failed to remove legacy config file: "))
        << saved.error();
    // The changed setting is on disk even though the save reported an error.
    EXPECT_TRUE(load_config()->mcp_settings.enabled);
}

// Four threads save 25 times each. Thread t writes t + 1 groups that all have the id t, so thread
// 2 writes three groups with id 2, and any complete file can be recognised from its contents.
TEST_F(ConfigStore, ConcurrentSavesNeverInterleave) {
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock; they are read only after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                VashelConfig config = default_config();
                // The long names make the files differ clearly in size, so a mix of two saves
                // would show.
                config.groups.assign(static_cast<std::size_t>(t + 1),
                                     ConfigGroup{std::to_string(t), std::string(500, 'x'), {}});
                if (!save_config(config).has_value()) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    auto loaded = load_config();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_FALSE(loaded->groups.empty());
    // Which thread saves last is open, so the check is that the group count fits the id found.
    EXPECT_EQ(loaded->groups.size(), static_cast<std::size_t>(std::stoi(loaded->groups[0].id) + 1));
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));
}

TEST_F(ConfigStore, RawSave) {
    // The unusual spacing, the comments and the version above the supported one must all survive,
    // which shows that the text is stored as given.
    const std::string text = "# mine\nversion: 5\n\ngroups: [ {id: a, name: b} ]   # kept\n";
    auto saved = config_save_raw_text(text);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->version, 5u);
    EXPECT_EQ(*config_read_raw_text(), text);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));
    // The raw save accepts version 5 but the load does not, while the raw read above still returns
    // the text for editing.
    EXPECT_EQ(load_config().error(), "unsupported config version 5 (this app supports up to 2)");

    // In order: no document, no document again, two documents, a connection lacking required
    // fields, and a syntax error. Each must be refused before the stored file is touched.
    for (const std::string bad :
         {"", "# only a comment\n", "a: 1\n---\nb: 2\n", "connections:\n- {id: a}\n", "[\n"}) {
        auto refused = config_save_raw_text(bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_TRUE(refused.error().starts_with("YAML parse error: ")) << refused.error();
        EXPECT_EQ(test::read_file(file()), text);
    }
}

TEST_F(ConfigStore, RawReadRefusesInvalidUtf8) {
    // The byte c3 opens a two-byte sequence, but 28 is no continuation byte, so the text is not
    // UTF-8.
    write("a: \xc3\x28\n");
    auto raw = config_read_raw_text();
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error(), "failed to read config file: stream did not contain valid UTF-8");
}

TEST_F(ConfigStore, DevFileUnderIsDev) {
    // Only the exact values 1, true and yes select the development file; other letter case or a
    // leading space does not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1", "config.dev.yaml"}, {"true", "config.dev.yaml"}, {"yes", "config.dev.yaml"},
        {"TRUE", "config.yaml"},  {"Yes", "config.yaml"},      {" 1", "config.yaml"},
        {"", "config.yaml"},
    };
    for (const auto& [value, name] : cases) {
        test::ScopedEnv dev("IS_DEV", value);
        EXPECT_EQ(config_file_path(), dir() / name) << value;
    }
    test::ScopedEnv dev("IS_DEV", "true");
    // This writes the ordinary config.yaml, not the development file, so the end of the test can
    // show that the save left it alone.
    write("version: 2\n");
    // Both legacy files exist, and only the one that shares the development file's stem may be
    // removed.
    test::write_file(dir() / "config.dev.json", "{}");
    test::write_file(dir() / "config.json", "{}");
    ASSERT_TRUE(save_config(default_config()).has_value());
    EXPECT_TRUE(fs::exists(dir() / "config.dev.yaml"));
    EXPECT_FALSE(fs::exists(dir() / "config.dev.json"));
    EXPECT_TRUE(fs::exists(dir() / "config.json"));
    EXPECT_EQ(test::read_file(file()), "version: 2\n");
}

TEST_F(ConfigStore, ConfigDirFromTheEnvironment) {
    const fs::path home = m_dirs.home();
    // Only an absolute XDG_CONFIG_HOME is used. A relative, empty or unset one falls back to
    // .config under the home directory.
    const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
        {"/x", fs::path("/x") / "vashel"},
        {"relative/dir", home / ".config" / "vashel"},
        {"", home / ".config" / "vashel"},
        {std::nullopt, home / ".config" / "vashel"},
    };
    for (const auto& [value, expected] : cases) {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", value);
        EXPECT_EQ(config_dir(), expected) << value.value_or("(unset)");
    }
    // The token is kept directly under the home directory, not in the configuration directory.
    EXPECT_EQ(device_token_path(), home / ".vashel" / "device-token");
}

}  // namespace
}  // namespace vashel
