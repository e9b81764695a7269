/*
 * Runs the desktop commands through the dispatcher, and the menu and AppImage helpers directly,
 * checking exact replies and the files they leave. Much of the input is process-wide: environment
 * variables are replaced by scoped guards, and the clipboard state sits in the shared
 * StateManager, so a test must put back what it changes. Files go to temporary directories, which
 * keeps the tests away from the user's real home. The last test starts the built application as a
 * separate process instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/commands/command_test_support.h"
#include "app/commands/desktop.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "core/state.h"
#include "manifest/description.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The empty default object lets the missing-key cases pass just a command name.
Reply call(const std::string& command, const Json& args = Json::object()) {
    return test::call_command(command, args, std::chrono::seconds(30));
}

// The execute bits matter because the fake gio is started as a program found through PATH. Owner
// write stays set, so a test can overwrite the script later.
void make_executable(const fs::path& path, const std::string& content) {
    test::write_file(path, content);
    ::chmod(path.c_str(), 0755);
}

TEST(UpdaterSupported, FollowsAppimage) {
    struct Case {
        std::optional<std::string> appimage;
        bool supported;
    };
    // An unset variable means unsupported, while an empty one still counts as set. The last path
    // holds the byte 0xff, which cannot occur in UTF-8, and is answered with false.
    const Case cases[] = {{std::nullopt, false},
                          {"", true},
                          {"/opt/Vashel.AppImage", true},
                          {std::string("/opt/\xff.AppImage"), false}};
    for (const Case& c : cases) {
        test::ScopedEnv env("APPIMAGE", c.appimage);
        Reply r = call("updater_supported");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, Json(c.supported)) << c.appimage.value_or("(unset)");
    }
}

TEST(SetMenuEnabled, NeedsItsFlagAndChangesNothing) {
    EXPECT_EQ(call("set_menu_enabled", {{"enabled", true}}).value, Json());
    EXPECT_EQ(call("set_menu_enabled", {{"enabled", false}}).value, Json());
    Reply missing = call("set_menu_enabled");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `enabled` for command `set_menu_enabled`: command "
              "set_menu_enabled missing required key enabled");
}

TEST(GetExecutablePath, AnswersThisTestBinary) {
    Reply r = call("get_executable_path");
    ASSERT_TRUE(r.ok);
    // On Linux this link names the running binary, and the command runs inside this same process,
    // so both must agree.
    EXPECT_EQ(fs::path(r.value.get<std::string>()), fs::read_symlink("/proc/self/exe"));
}

TEST(ClipboardWrite, WithoutAnOpenClipboardAnswersTheMissingStateError) {
    // The manager is a singleton, so state left by another test would hide the error expected
    // here.
    StateManager::instance().unmanage<ClipboardState>();
    Reply r = call("clipboard_write", {{"text", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value,
              "state not managed for field `state` on command `clipboard_write`. You must call "
              "`.manage()` before using this command");
    // The state is still missing here, yet the reply names `text`: arguments are checked before
    // the state is looked up.
    Reply missing = call("clipboard_write");
    EXPECT_EQ(missing.value,
              "invalid args `text` for command `clipboard_write`: command "
              "clipboard_write missing required key text");
}

TEST(ClipboardWrite, PoisonedLockIsReported) {
    auto state = std::make_shared<ClipboardState>();
    state->clipboard.poison_for_test();
    StateManager::instance().manage<ClipboardState>(state);
    Reply r = call("clipboard_write", {{"text", "x"}});
    // Taken out before the checks, so the poisoned clipboard does not stay in the shared manager
    // for later tests.
    StateManager::instance().unmanage<ClipboardState>();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "clipboard lock poisoned");
}

// open_url runs gio from PATH; a recording gio shows the exact argv, so a value that starts
// with "-" reaches gio as an operand.
TEST(OpenUrl, PassesTheUrlAfterDoubleDash) {
    test::TempDir dir;
    // The script records its arguments one per line in a file beside itself. With the argv `open
    // -- URL`, `$3` is the URL, so a URL containing "fail" selects exit code 4.
    make_executable(dir / "gio",
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                    "case \"$3\" in *fail*) exit 4;; esac\nexit 0\n");
    // PATH holds nothing but the temporary directory, so the real gio cannot be picked up.
    test::ScopedEnv path("PATH", dir.path().string());
    Reply ok = call("open_url", {{"url", "--help https://example.com/a b"}});
    EXPECT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(test::read_file(dir / "gio.args"), "open\n--\n--help https://example.com/a b\n");
    Reply failed = call("open_url", {{"url", "https://fail.example"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "gio open exited with code Some(4)");
    // A process killed by a signal has no exit code, which the message shows as None.
    make_executable(dir / "gio", "#!/bin/sh\nkill -9 $$\n");
    EXPECT_EQ(call("open_url", {{"url", "x"}}).value, "gio open exited with code None");
    // With the only gio on PATH gone, the program cannot start at all, and the error changes from
    // an exit report to a launch failure.
    fs::remove(dir / "gio");
    Reply absent = call("open_url", {{"url", "x"}});
    EXPECT_FALSE(absent.ok);
    EXPECT_TRUE(absent.value.get<std::string>().starts_with("failed to run gio: ")) << absent.value;
}

TEST(OpenUrl, RealGioReportsItsExitCode) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().string());
    test::ScopedEnv display("DISPLAY", std::nullopt);
    // No application handles this made-up scheme, so gio has to fail. Its exact code is left open
    // by checking just the text before the number.
    Reply r = call("open_url", {{"url", "vashel-no-handler-scheme://nothing"}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("gio open exited with code Some("))
        << r.value;
}

TEST(MenuEvents, KnownItemsBecomeEvents) {
    RecordingEventSink sink;
    ScopedEventSink scoped(&sink);
    // Six ids go in and three events come out, in the same order. "NEW_TAB" shows that matching is
    // case-sensitive; unknown and empty ids are ignored.
    for (const char* id : {"custom_quit", "new_tab", "new_connection", "other", "NEW_TAB", ""})
        handle_menu_item(id);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "app-quit-requested");
    EXPECT_EQ(events[1].name, "menu-new-tab");
    EXPECT_EQ(events[2].name, "menu-new-connection");
    for (const auto& e : events)
        EXPECT_TRUE(e.payload.is_null());
}

TEST(DesktopEntry, ExecArgumentIsEscaped) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two escaping levels add up: a quote gets a backslash for the quoted argument, then that
    // backslash is doubled for the entry's string value. One backslash therefore becomes four. A
    // percent sign is doubled because a single one starts a field code such as %U.
    const Case cases[] = {
        {"/opt/Vashel.AppImage", R"("/opt/Vashel.AppImage")"},
        {"/home/a b/Vashel.AppImage", R"("/home/a b/Vashel.AppImage")"},
        {"/x/\"q\".AppImage", R"("/x/\\"q\\".AppImage")"},
        {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
        {"/x/100%/%U", R"("/x/100%%/%%U")"},
        {"", R"("")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop_exec_argument(c.path), c.exec) << c.path;
    // A line break would start a new key in the entry, so such a path yields no text at all; a tab
    // is refused too.
    EXPECT_FALSE(desktop_entry_text("/x/a\nExec=evil").has_value());
    EXPECT_FALSE(desktop_entry_text("/x/\t").has_value());
    EXPECT_EQ(desktop_entry_text("/opt/V.AppImage").value(),
              "[Desktop Entry]\nType=Application\nName=Vashel\n"
              "Comment=Terminal emulator with a built-in SSH client and vault\n"
              "Exec=\"/opt/V.AppImage\" %U\nIcon=com.vashel.app\nTerminal=false\n"
              "Categories=Development;Utility;TerminalEmulator;\n");
}

// The paths build on each other, so their declaration order matters. Nothing creates `home` up
// front, which lets a test take its absence as proof that nothing was written.
class AppImageIntegration : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path applications = home / ".local/share/applications";
    fs::path entry = applications / "com.vashel.app.desktop";
    fs::path icon = home / ".local/share/icons/hicolor/256x256/apps/com.vashel.app.png";
};

TEST_F(AppImageIntegration, WritesEntryAndIconAndUpdatesTheDatabase) {
    test::ScopedEnv h("HOME", home.string());
    test::ScopedEnv a("APPIMAGE", "/opt/my apps/Vashel.AppImage");
    install_appimage_integration();
    EXPECT_NE(test::read_file(entry).find("Exec=\"/opt/my apps/Vashel.AppImage\" %U\n"),
              std::string::npos);
    std::span<const uint8_t> png = application_icon_png();
    EXPECT_EQ(test::read_file(icon), std::string(png.begin(), png.end()));
    // The real update-desktop-database leaves its cache beside the entry.
    EXPECT_TRUE(fs::exists(applications / "mimeinfo.cache"));
}

TEST_F(AppImageIntegration, SkipsWithoutAppimageOrHomeOrWithControlCharacters) {
    {
        test::ScopedEnv h("HOME", home.string());
        test::ScopedEnv a("APPIMAGE", std::nullopt);
        install_appimage_integration();
        EXPECT_FALSE(fs::exists(home));
    }
    {
        test::ScopedEnv h("HOME", std::nullopt);
        test::ScopedEnv a("APPIMAGE", "/opt/V.AppImage");
        install_appimage_integration();
        EXPECT_FALSE(fs::exists(home));
    }
    test::ScopedEnv h("HOME", home.string());
    test::ScopedEnv a("APPIMAGE", "/opt/V\n.AppImage");
    install_appimage_integration();
    // The control character stops just the entry, whose text cannot be built; the icon does not
    // depend on the path and is still installed.
    EXPECT_TRUE(fs::exists(icon));
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AppImageIntegration, BlockedApplicationsDirectoryWritesNothing) {
    fs::create_directories(home / ".local/share");
    // A plain file where the directory belongs makes creating it fail. The icon must then be
    // missing too, although its own directory is not blocked.
    test::write_file(applications, "in the way");
    test::ScopedEnv h("HOME", home.string());
    test::ScopedEnv a("APPIMAGE", "/opt/V.AppImage");
    test::ScopedEnv path("PATH", "/nonexistent");
    install_appimage_integration();
    EXPECT_FALSE(fs::exists(icon));
    EXPECT_EQ(test::read_file(applications), "in the way");
}

}  // namespace
}  // namespace vashel

namespace vashel {
namespace {

TEST(WindowMode, WithoutADisplayStartUpFailsWithStatus101) {
    test::TempDir dir;
    // Both variables have to go, since either one could lead the application to a display.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    test::ScopedEnv home("HOME", dir.path().string());
    auto run = test::run_process({(test::binary_dir() / "src/app/vashel").string()}, "", 60s);
    EXPECT_EQ(run.exit_code, 101) << run.err;
    EXPECT_NE(run.err.find("error while running the application: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vashel
