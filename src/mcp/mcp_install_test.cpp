// The four MCP settings installers on a private home directory: fresh files, merged files,
// file modes, symbolic links, broken files left alone and the exePath check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "mcp/mcp.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Runs install_mcp_settings against settings files in a private home directory and compares the
// resulting text, mode and error with exact expectations. Most of the coverage is in the kCases
// table, which one loop walks by writing the starting file, installing, comparing, then installing
// again. The other tests handle what a table of texts can't express: symbolic links, special and
// oversized files, a second TOML parser and a refused executable path. Expected texts hold the
// marker EXE, which with_exe turns into the running test binary's path, because the installer is
// called with that path.
constexpr const char* kClaude = ".claude.json";
constexpr const char* kCursor =
    ".config/Cursor/User/globalStorage/rooveterinaryinc.roo-cline/settings/"
    "cline_mcp_settings.json";
constexpr const char* kOpencode = ".config/opencode/opencode.json";
constexpr const char* kCodex = ".codex/config.toml";

// Resolves the Linux /proc link to this process's binary. The result serves both as the argument
// that the installer accepts and as the text expected in the files, so the two can't drift apart.
std::string self_exe() {
    return fs::read_symlink("/proc/self/exe").string();
}

// "EXE" in a template stands for this test's executable.
std::string with_exe(std::string text) {
    const std::string exe = self_exe();
    for (size_t at = text.find("EXE"); at != std::string::npos; at = text.find("EXE", at)) {
        text.replace(at, 3, exe);
        // Skips past the inserted path before searching again. Without this, a path that itself
        // contains "EXE" would be expanded again and the loop would never end.
        at += exe.size();
    }
    return text;
}

// Follows symbolic links, so the mode is that of the target. The mask drops the file type bits and
// keeps the permission and special bits, so results compare directly with values such as 0600. If
// stat fails, the test is marked failed and 0 is returned.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

struct Case {
    const char* name;
    McpTool tool;
    const char* file;
    std::optional<std::string> before;  // nothing: no file
    // For rows that expect an error this repeats `before`, which is how a row states that a
    // rejected file must stay untouched.
    std::string after;                  // the file's text afterwards (EXE substituted)
    std::string error;                  // expected error prefix, empty for success
};

// Compared byte for byte, so the sorted keys, the two-space indent and the absence of a final
// newline are all part of the expectation. It must be defined above kCases, which copies it during
// the same file's in-order initialization.
const std::string kClaudeFresh = R"({
  "mcpServers": {
    "vashel": {
      "args": [
        "--mcp"
      ],
      "command": "EXE"
    }
  }
})";

const std::string kCodexEntry = "[mcp_servers.vashel]\ncommand = \"EXE\"\nargs = [\"--mcp\"]\n";

// Codex rows differ from the JSON rows in one way: an existing vashel entry, or servers written as
// an inline table, gives success with the file unchanged, while the JSON rows replace an old
// entry. The [mcp_servers] header is expected only where the input has no such table. In "codex
// comments kept" the input lacks a final newline, so the expected text first ends that line and
// then adds a blank one.
const Case kCases[] = {
    {"claude fresh", McpTool::Claude, kClaude, std::nullopt, kClaudeFresh, ""},
    {"claude merged and sorted", McpTool::Claude, kClaude,
     R"({"zeta":1,"mcpServers":{"other":{"command":"x"},"vashel":{"command":"old"}},"alpha":{"b":[],"a":{}}})",
     R"({
  "alpha": {
    "a": {},
    "b": []
  },
  "mcpServers": {
    "other": {
      "command": "x"
    },
    "vashel": {
      "args": [
        "--mcp"
      ],
      "command": "EXE"
    }
  },
  "zeta": 1
})",
     ""},
    // Numbers keep their texts whatever a double or a 64-bit integer would make of them.
    {"claude numbers kept", McpTool::Claude, kClaude,
     R"({"n":[123456789012345678901234567890,-0,1e400,1E5,0.10,-0.0e-0,18446744073709551616],"v":{"big":-9223372036854775809}})",
     R"({
  "mcpServers": {
    "vashel": {
      "args": [
        "--mcp"
      ],
      "command": "EXE"
    }
  },
  "n": [
    123456789012345678901234567890,
    -0,
    1e400,
    1E5,
    0.10,
    -0.0e-0,
    18446744073709551616
  ],
  "v": {
    "big": -9223372036854775809
  }
})",
     ""},
    {"claude duplicate key", McpTool::Claude, kClaude, R"({"a":1,"mcpServers":{},"a":2})",
     R"({"a":1,"mcpServers":{},"a":2})", "Failed to parse JSON: duplicate key `a`"},
    {"claude duplicate key deep", McpTool::Claude, kClaude,
     R"({"projects":[{"/p":{"allowed":[],"allowed":["x"]}}]})",
     R"({"projects":[{"/p":{"allowed":[],"allowed":["x"]}}]})",
     "Failed to parse JSON: duplicate key `allowed`"},
    {"opencode duplicate server", McpTool::Opencode, kOpencode,
     R"({"mcp":{"vashel":{},"vashel":{}}})", R"({"mcp":{"vashel":{},"vashel":{}}})",
     "Failed to parse JSON: duplicate key `vashel`"},
    {"claude keys that differ only late", McpTool::Claude, kClaude,
     R"({"ab":"\u00e9\"","a\u0062c":0,"mcpServers":{"vashel":{"command":"old"}}})",
     R"({
  "ab": "é\"",
  "abc": 0,
  "mcpServers": {
    "vashel": {
      "args": [
        "--mcp"
      ],
      "command": "EXE"
    }
  }
})",
     ""},
    {"claude broken json", McpTool::Claude, kClaude, "{\"a\": 1, // comment\n}",
     "{\"a\": 1, // comment\n}", "Failed to parse "},
    {"claude array root", McpTool::Claude, kClaude, "[1]", "[1]", "Failed to update "},
    {"claude servers not an object", McpTool::Claude, kClaude, R"({"mcpServers":[]})",
     R"({"mcpServers":[]})", "Failed to update "},
    {"cursor fresh", McpTool::Cursor, kCursor, std::nullopt, kClaudeFresh, ""},
    {"opencode fresh", McpTool::Opencode, kOpencode, std::nullopt, R"({
  "mcp": {
    "vashel": {
      "command": [
        "EXE",
        "--mcp"
      ],
      "enabled": true,
      "environment": {},
      "type": "local"
    }
  }
})",
     ""},
    {"opencode mcp not an object", McpTool::Opencode, kOpencode, R"({"mcp":true})",
     R"({"mcp":true})", "Failed to update "},
    {"codex fresh", McpTool::Codex, kCodex, std::nullopt, "[mcp_servers]\n\n" + kCodexEntry, ""},
    {"codex comments kept", McpTool::Codex, kCodex,
     "# my settings\nmodel = \"x\"   # trailing\n\n[mcp_servers.other]\ncommand = 'o'",
     "# my settings\nmodel = \"x\"   # trailing\n\n[mcp_servers.other]\ncommand = 'o'\n\n" +
         kCodexEntry,
     ""},
    {"codex no servers yet", McpTool::Codex, kCodex, "a = 1\n",
     "a = 1\n\n[mcp_servers]\n\n" + kCodexEntry, ""},
    {"codex existing entry", McpTool::Codex, kCodex, "[mcp_servers.vashel]\ncommand = \"/old\"\n",
     "[mcp_servers.vashel]\ncommand = \"/old\"\n", ""},
    {"codex inline servers", McpTool::Codex, kCodex,
     "mcp_servers = { other = { command = 'o' } }\n",
     "mcp_servers = { other = { command = 'o' } }\n", ""},
    {"codex broken toml", McpTool::Codex, kCodex, "[mcp_servers\n", "[mcp_servers\n",
     "Failed to parse TOML: "},
};

// GoogleTest builds a new fixture for each test, so each starts with its own m_dirs. Within one
// test the home is shared, and loops must clear what earlier rows left.
class Installers : public ::testing::Test {
  protected:
    fs::path path(const char* file) const { return m_dirs.home() / file; }
    void write(const char* file, const std::string& text, unsigned mode = 0644) {
        fs::create_directories(path(file).parent_path());
        test::write_file(path(file), text);
        // Sets the mode explicitly after writing, so the process umask can't affect the modes
        // checked later.
        fs::permissions(path(file), static_cast<fs::perms>(mode));
    }
    test::PrivateConfigDirs m_dirs;
};

TEST_F(Installers, TableOfFiles) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Many rows use the same settings file, so a "fresh" row would otherwise find the output
        // of the row before it.
        fs::remove_all(m_dirs.home());
        fs::create_directories(m_dirs.home());
        if (c.before) write(c.file, *c.before);
        Status status = install_mcp_settings(c.tool, self_exe());
        if (c.error.empty()) {
            ASSERT_TRUE(status.has_value()) << status.error();
        } else {
            ASSERT_FALSE(status.has_value());
            // rfind with position 0 can match only at the start, which makes this a prefix test:
            // the parser's further details may follow the expected text.
            EXPECT_EQ(status.error().rfind(c.error, 0), 0u) << status.error();
        }
        EXPECT_EQ(test::read_file(path(c.file)), with_exe(c.after));
        // A file the installer creates must be 0600, while an existing one keeps the 0644 that
        // write() gave it, including when the install fails.
        EXPECT_EQ(mode_of(path(c.file)), c.before ? 0644u : 0600u);
        // A second run changes nothing.
        if (status.has_value()) {
            // Guards against repeated installs piling up, such as a second [mcp_servers.vashel]
            // table appended to the Codex file.
            ASSERT_TRUE(install_mcp_settings(c.tool, self_exe()).has_value());
            EXPECT_EQ(test::read_file(path(c.file)), with_exe(c.after));
        }
        // No temporary sibling is left behind.
        for (const auto& entry : fs::directory_iterator(path(c.file).parent_path())) {
            // The search covers the whole path, so the private home's own path must not contain
            // ".tmp" either.
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(Installers, PrivateFileStaysPrivateAndLinksStayLinks) {
    write(kClaude, "{}", 0600);
    ASSERT_TRUE(install_mcp_settings(McpTool::Claude, self_exe()).has_value());
    EXPECT_EQ(mode_of(path(kClaude)), 0600u);

    // The target lies outside the linked file's directory. Replacing the path by a plain rename
    // would turn the link into a regular file and leave this target with its old text, which the
    // two checks below would catch.
    const fs::path real = m_dirs.root() / "dotfiles" / "config.toml";
    fs::create_directories(real.parent_path());
    test::write_file(real, "# mine\n");
    fs::create_directories(path(kCodex).parent_path());
    fs::create_symlink(real, path(kCodex));
    ASSERT_TRUE(install_mcp_settings(McpTool::Codex, self_exe()).has_value());
    EXPECT_TRUE(fs::is_symlink(path(kCodex)));
    EXPECT_EQ(test::read_file(real), with_exe("# mine\n\n[mcp_servers]\n\n" + kCodexEntry));
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero never reaches an end, so
// an installer that simply read the path would hang here instead of returning an error.
TEST_F(Installers, SettingsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    struct Case {
        const char* name;
        McpTool tool;
        const char* file;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    const Case cases[] = {
        {"fifo", McpTool::Claude, kClaude,
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "Failed to read config file: not a regular file"},
        {"link to /dev/zero", McpTool::Opencode, kOpencode,
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "Failed to read config file: not a regular file"},
        {"toml fifo", McpTool::Codex, kCodex,
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "Failed to read config file: not a regular file"},
        {"larger than the bound", McpTool::Cursor, kCursor,
         [](const fs::path& p) {
             test::write_file(p, "{}");
             // 64 << 20 is 67108864, the bound quoted in the error, so this file is exactly one
             // byte too large.
             fs::resize_file(p, (64u << 20) + 1);  // sparse: no disk space taken
         },
         "Failed to read config file: file is larger than 67108864 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(path(c.file).parent_path());
        c.make(path(c.file));
        Status status = install_mcp_settings(c.tool, self_exe());
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), c.error);
        // Removes the directory entry itself; for the link row, /dev/zero is not touched.
        fs::remove(path(c.file));
    }
}

TEST_F(Installers, WrittenTomlIsValidForAnotherReader) {
    // The unrelated [other] table comes last, so an entry added at the end of the file must open
    // its own table header or its keys would land in `other`.
    const std::string tricky = "# keep\n[mcp_servers.a]\ncommand = \"a\"\n[other]\nx = 1\n";
    write(kCodex, tricky);
    ASSERT_TRUE(install_mcp_settings(McpTool::Codex, self_exe()).has_value());
    // A parse error or failed assertion ends Python with a nonzero exit code and a traceback,
    // which the final check prints. With -c, the settings path arrives as argv[1] and the
    // executable as argv[2]; tomllib needs Python 3.11 or later.
    const std::string script =
        "import sys, tomllib\n"
        "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "v = d['mcp_servers']['vashel']\n"
        "assert v == {'command': sys.argv[2], 'args': ['--mcp']}, v\n"
        "assert d['mcp_servers']['a'] == {'command': 'a'} and d['other'] == {'x': 1}\n";
    auto result =
        test::run_process({"/usr/bin/python3", "-c", script, path(kCodex).string(), self_exe()}, "",
                          std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(Installers, OnlyThisProgramMayBeRegistered) {
    for (McpTool tool : {McpTool::Claude, McpTool::Cursor, McpTool::Opencode, McpTool::Codex}) {
        Status status = install_mcp_settings(tool, "/usr/bin/python3");
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), "exePath is not this program: /usr/bin/python3");
    }
    // The refusal must come before any settings file is created.
    EXPECT_FALSE(fs::exists(path(kClaude)));
    EXPECT_FALSE(fs::exists(path(kCodex)));

    // An AppImage runs its binary from a temporary mount, so /proc/self/exe would not name a
    // lasting path. The installer is expected to accept the path in APPIMAGE instead, even though
    // it differs from this test's executable.
    test::ScopedEnv appimage("APPIMAGE", "/opt/Vashel.AppImage");
    ASSERT_TRUE(install_mcp_settings(McpTool::Claude, "/opt/Vashel.AppImage").has_value());
    EXPECT_NE(test::read_file(path(kClaude)).find("\"command\": \"/opt/Vashel.AppImage\""),
              std::string::npos);
}

}  // namespace
}  // namespace vashel
