// The installer commands as the settings page calls them: with the path that
// get_executable_path answers, and with any other path.
#include <gtest/gtest.h>

#include "app/commands/command_test_support.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// Each installer is first called with /bin/sh, which must fail with the path in its error and
// leave the target file absent. The success that follows then proves that the file came from the
// accepted call. The cases can share one private home because each of them writes a different
// file.
TEST(McpInstallCommands, AcceptOnlyTheExecutablePathThePageIsGiven) {
    test::PrivateConfigDirs dirs;
    const Json exe = test::call_command("get_executable_path").value;
    ASSERT_TRUE(exe.is_string());
    struct Case {
        const char* command;
        const char* file;
    };
    const Case cases[] = {
        {"install_mcp_claude", ".claude.json"},
        {"install_mcp_cursor",
         ".config/Cursor/User/globalStorage/rooveterinaryinc.roo-cline/settings/"
         "cline_mcp_settings.json"},
        {"install_mcp_opencode", ".config/opencode/opencode.json"},
        {"install_mcp_codex", ".codex/config.toml"},
    };
    for (const Case& c : cases) {
        auto other = test::call_command(c.command, {{"exePath", "/bin/sh"}});
        EXPECT_FALSE(other.ok) << c.command;
        EXPECT_EQ(other.value, "exePath is not this program: /bin/sh");
        EXPECT_FALSE(std::filesystem::exists(dirs.home() / c.file)) << c.command;

        auto reply = test::call_command(c.command, {{"exePath", exe}});
        ASSERT_TRUE(reply.ok) << c.command << ": " << reply.value;
        EXPECT_TRUE(reply.value.is_null());
        // A plain substring search serves both the JSON files and the TOML file. It checks that
        // the path stands in the file, not where it stands.
        EXPECT_NE(test::read_file(dirs.home() / c.file).find(exe.get<std::string>()),
                  std::string::npos)
            << c.command;
    }
}

}  // namespace
}  // namespace vashel
