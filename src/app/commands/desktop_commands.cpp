/*
 * Connects window mode with the desktop: at start-up it opens the clipboard and installs a menu
 * entry for an AppImage, and later it forwards menu clicks and answers front-end commands.
 * desktop_window_hooks gives the window layer its callbacks; a front-end call passes through the
 * invoke callback to the dispatcher, and register_desktop_commands supplies the command bodies.
 * setup_hook and clipboard_write share the ClipboardState held by the StateManager, so the command
 * answers an error until the hook has stored it.
 */
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/commands/desktop.h"
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "core/error_text.h"
#include "core/events.h"
#include "core/log.h"
#include "core/main_thread_step.h"
#include "core/state.h"
#include "core/utf8.h"
#include "framework/opener.h"
#include "manifest/description.h"

extern char** environ;

namespace vashel {

namespace fs = std::filesystem;

namespace {

// APPIMAGE when set and valid UTF-8 (an empty value counts).
std::optional<std::string> appimage_path() {
    // A value that is not UTF-8 is treated as unset, which turns off both the installation and
    // updater_supported.
    const char* value = std::getenv("APPIMAGE");
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Replaces an existing file. If the open fails, the stream is already in a failed state, the write
// does nothing and the result is false.
bool write_whole_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

void run_update_desktop_database(const fs::path& applications) {
    // argv needs writable char pointers, so both strings are named locals that live past the
    // spawn. No shell is involved, and spaces in the directory need no quoting.
    std::string program = "update-desktop-database", dir = applications.string();
    char* argv[] = {program.data(), dir.data(), nullptr};
    pid_t pid = 0;
    // The program is searched on PATH. A nonzero result means no child was started, so there is
    // nothing to wait for.
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    // Waits for the child so that it leaves no zombie, and starts over when a signal interrupts
    // the wait. The caller is blocked until the tool ends; its exit status is not looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string missing_state_text(std::string_view command) {
    return fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before "
        "using this command",
        command);
}

}  // namespace

std::string desktop_exec_argument(std::string_view path) {
    // Quoting first ('"', '`', '$' and '\' take a backslash), then the string-value escape
    // of every backslash; '%' is doubled so it is no field code.
    std::string quoted;
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    // The second pass also doubles the backslashes added by the first, so the order matters. The
    // path a$b becomes a\$b and then "a\\$b"; a single backslash ends up as four; 50% becomes
    // "50%%".
    std::string out = "\"";
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> desktop_entry_text(std::string_view appimage) {
    // A line break in the path would end the Exec line and let the rest be read as further keys.
    // The bytes are taken as unsigned because UTF-8 bytes from 0x80 up could otherwise be negative
    // and fall below 0x20.
    for (unsigned char c : appimage) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    // %U stays outside the quoted argument with a single percent sign, so the launcher replaces it
    // with the URLs to open.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Vashel\n"
        "Comment=Terminal emulator with a built-in SSH client and vault\n"
        "Exec={} %U\n"
        "Icon=com.vashel.app\n"
        "Terminal=false\n"
        "Categories=Development;Utility;TerminalEmulator;\n",
        desktop_exec_argument(appimage));
}

void install_appimage_integration() {
    std::optional<std::string> appimage = appimage_path();
    if (!appimage) return;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    fs::path base(home);
    fs::path applications = base / ".local/share/applications";
    fs::path icons = base / ".local/share/icons/hicolor/256x256/apps";
    std::error_code ec;
    // A directory that already exists is no error here. Both directories must be there before
    // anything is written, so a failure with the second leaves no entry without its icon folder.
    fs::create_directories(applications, ec);
    if (ec || !fs::is_directory(applications)) return;
    fs::create_directories(icons, ec);
    if (ec || !fs::is_directory(icons)) return;
    // The file name without its extension has to equal the Icon value in the entry, since the
    // desktop looks the icon up by that name.
    std::span<const uint8_t> icon = application_icon_png();
    (void)write_whole_file(
        icons / "com.vashel.app.png",
        std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()));
    // A path with control characters yields no entry, but the icon has been written by then and
    // the database update still runs.
    if (std::optional<std::string> entry = desktop_entry_text(*appimage))
        (void)write_whole_file(applications / "com.vashel.app.desktop", *entry);
    run_update_desktop_database(applications);
}

void setup_hook(AppHandle&) {
    // A clipboard that cannot be opened is logged and does not stop the start-up: the AppImage
    // step still runs, and clipboard_write later reports the missing state.
    auto clipboard = open_clipboard();
    if (!clipboard.has_value()) {
        log_line("vashel", fmt::format("clipboard init failed: {}", clipboard.error()));
    } else if (StateManager::instance().get<ClipboardState>() == nullptr) {
        // The clipboard is put in before the state is handed to the manager, so commands do not
        // find it half set up. If the lock failed, the pointer would stay null, which
        // clipboard_write checks for.
        auto state = std::make_shared<ClipboardState>();
        if (auto guard = state->clipboard.lock(); guard.has_value())
            **guard = std::move(clipboard).value();
        StateManager::instance().manage<ClipboardState>(state);
    }
    install_appimage_integration();
}

void handle_menu_item(std::string_view id) {
    struct Item {
        std::string_view id;
        const char* message;
        const char* event;
    };
    static constexpr Item kItems[] = {
        {"custom_quit", "Cmd+Q intercepted via custom menu — forwarding to frontend",
         "app-quit-requested"},
        {"new_tab", "New Tab clicked via menu — forwarding to frontend", "menu-new-tab"},
        {"new_connection", "New Connection clicked via menu — forwarding to frontend",
         "menu-new-connection"},
    };
    // Ids are compared whole, and one that is not in the table passes without a log line or an
    // event. The event carries a null payload.
    for (const Item& item : kItems) {
        if (item.id != id) continue;
        log_line("vashel", item.message);
        emit_event(item.event, Json());
        return;
    }
}

void on_menu_event(AppHandle&, std::string_view id) {
    handle_menu_item(id);
}

WindowHooks desktop_window_hooks() {
    WindowHooks hooks;
    // Translates between the two layers: the dispatcher answers with one Reply, the window layer
    // takes a success flag and a value. The closure holds its own copy of the callback, so it
    // stays usable after this function returns.
    hooks.invoke = [](AppInvoke call) {
        InvokeRecord record;
        record.command = std::move(call.command);
        record.args = std::move(call.args);
        auto reply = std::move(call.reply);
        record.reply = [reply](Reply r) { reply(r.ok, std::move(r).take_value()); };
        return invoke_handler(std::move(record));
    };
    hooks.setup = setup_hook;
    hooks.menu = on_menu_event;
    hooks.build_context = [] { return build_application_context(embedded_asset_table()); };
    return hooks;
}

void register_desktop_commands(CommandTable& table) {
    table.set_body("clipboard_write", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string text, args.text("text"));
        // The shared pointer keeps the state alive for the whole main-thread step. It is null when
        // setup_hook could not open a clipboard.
        std::shared_ptr<ClipboardState> state = StateManager::instance().get<ClipboardState>();
        if (state == nullptr) return unexpected(missing_state_text(args.command()));
        // The toolkit's clipboard is the main thread's.
        Status written;
        // The lambda captures `written`, `text` and `state` by reference, so the step must have
        // finished before this call returns. Errors are carried out through `written`, because a
        // return inside the lambda would not leave the command.
        run_main_thread_step([&] {
            auto guard = state->clipboard.lock();
            if (!guard.has_value()) {
                written = unexpected(guard.error());
            } else if (**guard == nullptr) {
                written = unexpected("the clipboard is not open");
            } else {
                // The first star reaches the guard, the second the unique_ptr it protects, and the
                // arrow the clipboard itself.
                written = (**guard)->set_text(text);
            }
        });
        VASHEL_TRY(written);
        return Json();
    });
    table.set_body("updater_supported", [](const CommandArgs&) -> Expected<Json> {
        // Uses the same test as the installation, so an empty APPIMAGE also answers true.
        return Json(appimage_path().has_value());
    });
    table.set_body("set_menu_enabled", [](const CommandArgs& args) -> Expected<Json> {
        // The argument is still read, so a call without a usable `enabled` fails although the
        // value has no effect.
        VASHEL_ASSIGN_OR_RETURN(bool enabled, args.boolean("enabled"));
        (void)enabled;  // the native side keeps no menu state
        return Json();
    });
    table.set_body("open_url", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string url, args.text("url"));
        VASHEL_TRY(gio_open(url));
        return Json();
    });
    table.set_body("get_executable_path", [](const CommandArgs&) -> Expected<Json> {
        std::error_code ec;
        // Linux resolves this link to the running binary. Inside an AppImage that is the program
        // in the mounted image, not the file APPIMAGE names.
        fs::path path = fs::read_symlink("/proc/self/exe", ec);
        if (ec) {
            return unexpected(
                fmt::format("Failed to get executable path: {}", os_error_text(ec.value())));
        }
        // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so they are
        // replaced.
        return Json(utf8_lossy(path.string()));
    });
}

}  // namespace vashel
