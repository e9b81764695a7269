/*
 * Runs the tray icon commands a page sends, from creating an icon to changing or removing it.
 * tray_command reads the arguments, finds the icon by its resource number or by its text id, and
 * calls the matching method on it; creation goes through new_tray. Images reach the indicator as
 * PNG files: an icon keeps its current image, writes it under a fresh name, points the indicator
 * there and then deletes the previous file. An icon needs its resource number before its first
 * image is written, because the number is part of the file name. The id map and the counters are
 * shared without a lock, so calls have to come from one thread.
 */
#include "framework/internal/tray.h"

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/atomic_write.h"
#include "core/command_args.h"
#include "core/private_dir.h"
#include "framework/internal/app_handle.h"
#include "framework/internal/gobject_ptr.h"
#include "framework/internal/image.h"
#include "framework/internal/menu.h"
#include "framework/internal/resources.h"

namespace vashel {

namespace {

namespace fs = std::filesystem;

// The tray icons by their id; the resource table holds them.
std::map<std::string, uint32_t>& tray_ids() {
    static std::map<std::string, uint32_t> ids;
    return ids;
}

// Icon files go to a directory of this user only unless the page names another.
fs::path default_icon_dir() {
    // Only an absolute path is accepted: an unset, empty or relative value falls back to the temp
    // directory. The user number keeps users apart there. With /run/user/1000 and user 1000 the
    // result is /run/user/1000/vashel-tray-1000.
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    fs::path base =
        runtime != nullptr && *runtime == '/' ? fs::path(runtime) : fs::path(g_get_tmp_dir());
    return base / fmt::format("vashel-tray-{}", ::getuid());
}

class TrayIcon : public Resource {
  public:
    TrayIcon(std::string id, AppIndicator* indicator)
        : m_id(std::move(id)), m_indicator(indicator) {}
    // After on_close the stored path is empty, so this second removal does nothing.
    ~TrayIcon() override { remove_icon_file(); }
    const char* resource_kind() const override { return "tray icon"; }

    // Off the bus at once: other holders (none today) may keep the object a while longer.
    void on_close() override {
        app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        auto it = tray_ids().find(m_id);
        // The entry goes only while it still names this resource, so closing one icon can't
        // unregister another under the same id.
        if (it != tray_ids().end() && it->second == m_rid) tray_ids().erase(it);
        // The indicator is released before the menu it shows, the same order set_menu keeps. From
        // here on show_icon returns early.
        m_indicator.reset();
        m_menu.reset();
        remove_icon_file();
    }

    uint32_t rid() const { return m_rid; }
    void set_rid(uint32_t rid) { m_rid = rid; }
    const std::string& id() const { return m_id; }

    Status set_icon(GObjectPtr<GdkPixbuf> pixbuf) {
        // The image is kept so that set_temp_dir can write it again elsewhere. It is replaced
        // before the write, so after a failure the indicator still shows the old file while this
        // already holds the new image.
        m_pixbuf = std::move(pixbuf);
        return write_icon();
    }

    // A directory the page names is created, but its permissions are the user's business.
    Status set_temp_dir(std::optional<fs::path> dir) {
        // No directory means going back to the default one. With an image present it is written to
        // the new place at once, and the old file is still found because its full path is stored;
        // without one, the directory just waits for the first image.
        m_private_dir = !dir;
        m_dir = dir ? std::move(*dir) : default_icon_dir();
        return m_pixbuf ? write_icon() : Status{};
    }

    void set_tooltip(std::optional<std::string> tooltip) {
        // Before the first image is written this is only stored; write_icon then sends it along
        // with the icon.
        m_tooltip = std::move(tooltip);
        show_icon();
    }

    void set_title(const std::optional<std::string>& title) {
        app_indicator_set_title(m_indicator.get(), title ? title->c_str() : nullptr);
    }

    void set_visible(bool visible) {
        app_indicator_set_status(m_indicator.get(), visible ? APP_INDICATOR_STATUS_ACTIVE
                                                            : APP_INDICATOR_STATUS_PASSIVE);
    }

    // The indicator always shows a menu, empty when none is set.
    void set_menu(std::unique_ptr<MenuView> menu) {
        // The indicator lets go of the old menu before it is destroyed.
        std::unique_ptr<MenuView> old = std::exchange(m_menu, std::move(menu));
        GtkWidget* shown = m_menu ? m_menu->widget() : nullptr;
        if (shown == nullptr) {
            // Made once and reused. Sinking the floating reference makes this object an owner, so
            // the menu survives when the indicator switches to another one.
            if (!m_empty_menu) m_empty_menu = gobject_ref_sink(gtk_menu_new());
            shown = m_empty_menu.get();
        }
        // GTK widgets start hidden, so the items have to be shown before the menu is handed over.
        gtk_widget_show_all(shown);
        app_indicator_set_menu(m_indicator.get(), GTK_MENU(shown));
    }

    bool show_menu_on_left_click = true;
    bool icon_as_template = false;

  private:
    // A new file name for every icon, so that hosts load it afresh.
    Status write_icon() {
        if (m_private_dir) {
            VASHEL_TRY(make_private_dir(m_dir));
        } else {
            std::error_code error;
            // A directory that exists already is no error, so this can run for every icon and
            // brings back one deleted in the meantime.
            fs::create_directories(m_dir, error);
            if (error) {
                return unexpected(fmt::format("failed to create the tray icon directory {}: {}",
                                              m_dir.string(), error.message()));
            }
        }
        gchar* buffer = nullptr;
        gsize size = 0;
        GError* error = nullptr;
        if (!gdk_pixbuf_save_to_buffer(m_pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
            std::string cause = error != nullptr ? error->message : "?";
            if (error != nullptr) g_error_free(error);
            return unexpected(fmt::format("failed to encode the tray icon: {}", cause));
        }
        // Takes ownership right after the encoding, so the early return of a failed write frees
        // the buffer too.
        GCharPtr owned(buffer);
        // Process 4242 with resource 7 gets tray-4242-7-1 for its first image and tray-4242-7-2
        // for the next. The counter also rises when the write fails, so a name isn't used twice.
        std::string name = fmt::format("tray-{}-{}-{}", ::getpid(), m_rid, ++m_icon_serial);
        fs::path file = m_dir / (name + ".png");
        VASHEL_TRY(atomic_write_file(
            file, std::string_view(buffer, size), "png.tmp", 0600,
            {"failed to write the tray icon: {}", "failed to write the tray icon: {}"}));
        // The old file goes only once the new one is written, so a failed write leaves the
        // displayed icon intact. This must come before the assignment below, or it would delete
        // the new file.
        remove_icon_file();
        m_icon_file = file;
        m_icon_name = name;
        // The path is set before the name, so that the new name is looked up in the right
        // directory. The name is passed without its .png ending.
        app_indicator_set_icon_theme_path(m_indicator.get(), m_dir.c_str());
        show_icon();
        return {};
    }

    // The indicator has no tooltip of its own: the tooltip is the icon's description, which
    // hosts read out and show.
    void show_icon() {
        if (m_icon_name.empty() || !m_indicator) return;
        app_indicator_set_icon_full(m_indicator.get(), m_icon_name.c_str(),
                                    m_tooltip ? m_tooltip->c_str() : "");
    }

    void remove_icon_file() {
        // Clearing the path afterwards makes repeated calls harmless. A failed removal is ignored,
        // as the file may be gone already.
        if (m_icon_file.empty()) return;
        std::error_code ignored;
        fs::remove(m_icon_file, ignored);
        m_icon_file.clear();
    }

    std::string m_id;
    uint32_t m_rid = 0;
    GObjectPtr<AppIndicator> m_indicator;
    std::unique_ptr<MenuView> m_menu;
    GObjectPtr<GtkWidget> m_empty_menu;
    GObjectPtr<GdkPixbuf> m_pixbuf;
    std::optional<std::string> m_tooltip;
    fs::path m_dir = default_icon_dir();
    // True while m_dir is the default directory, which write_icon then sets up with
    // make_private_dir; set_temp_dir changes both together.
    bool m_private_dir = true;
    fs::path m_icon_file;
    std::string m_icon_name;
    unsigned m_icon_serial = 0;
};

Expected<std::unique_ptr<MenuView>> read_menu(const Json& value) {
    VASHEL_ASSIGN_OR_RETURN(auto menu, menu_from_ref(value));
    return menu_view(menu);
}

// The image `rid`, or the window's icon: an indicator always shows an icon.
Expected<GObjectPtr<GdkPixbuf>> icon_or_default(const AppHandle& app, std::optional<uint32_t> rid) {
    if (rid) return image_of(*rid);
    const WindowIcon& icon = app.context.default_icon;
    auto made = image_from_rgba(icon.rgba, icon.width, icon.height);
    // A window icon that can't be turned into an image is not an error: the result holds a null
    // pointer, which callers must test. A bad `rid` above does come back as an error.
    if (!made.has_value()) return GObjectPtr<GdkPixbuf>();
    return std::move(made).value();
}

struct TrayOptions {
    std::optional<std::string> id;
    std::optional<uint32_t> icon;
    Json menu;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::optional<bool> menu_on_left_click;
    std::optional<bool> icon_as_template;
};

Expected<TrayOptions> read_tray_options(const Json& value) {
    TrayOptions o;
    if (value.is_null()) return o;
    if (!value.is_object()) return unexpected(json_type_message(value, "a map of tray options"));
    // A missing key and an explicit null both leave `out` as it was. A value of the wrong type
    // ends the reading, with the key added to the message, as in "... at `icon`".
    auto field = [&](const char* key, auto& out, auto read) -> Status {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return {};
        auto got = read(*it);
        if (!got.has_value()) return unexpected(fmt::format("{} at `{}`", got.error(), key));
        out = std::move(got).value();
        return {};
    };
    VASHEL_TRY(field("id", o.id, json_read_string));
    VASHEL_TRY(field("icon", o.icon, json_read_u32));
    VASHEL_TRY(field("tooltip", o.tooltip, json_read_string));
    VASHEL_TRY(field("title", o.title, json_read_string));
    VASHEL_TRY(field("menuOnLeftClick", o.menu_on_left_click, json_read_bool));
    // Both spellings fill the same field and the later one wins: menuOnLeftClick true with
    // showMenuOnLeftClick false gives false.
    VASHEL_TRY(field("showMenuOnLeftClick", o.menu_on_left_click, json_read_bool));
    VASHEL_TRY(field("iconAsTemplate", o.icon_as_template, json_read_bool));
    // Copied unread; new_tray resolves it, and null stands for no menu.
    if (auto it = value.find("menu"); it != value.end()) o.menu = *it;
    return o;
}

Expected<Json> new_tray(AppHandle& app, const CommandArgs& a) {
    VASHEL_ASSIGN_OR_RETURN(auto options, a.opt_record<TrayOptions>("options", read_tray_options));
    TrayOptions o = std::move(options).value_or(TrayOptions{});
    static unsigned made = 0;
    // The argument of value_or is evaluated even when an id is given, so the counter rises either
    // way: after a first tray named "main", an unnamed second one ends in "-tray-2".
    std::string id =
        o.id.value_or(fmt::format("{}-tray-{}", app.context.description.identifier, ++made));
    if (tray_ids().count(id) != 0)
        return unexpected(fmt::format("a tray icon with id {} exists already", id));
    std::unique_ptr<MenuView> menu;
    if (!o.menu.is_null()) {
        auto read = read_menu(o.menu);
        if (!read.has_value()) return unexpected(a.error_text("options", read.error()));
        menu = std::move(read).value();
    }
    // The menu and the image are resolved before anything is registered, so bad input up to here
    // leaves no icon behind.
    VASHEL_ASSIGN_OR_RETURN(GObjectPtr<GdkPixbuf> pixbuf, icon_or_default(app, o.icon));
    auto tray = std::make_shared<TrayIcon>(
        id, app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    tray->set_rid(add_resource(tray));
    tray_ids()[id] = tray->rid();
    // Called even without a menu, since that is what attaches the empty one.
    tray->set_menu(std::move(menu));
    // Set ahead of the image, so the first icon sent already carries its description.
    tray->set_tooltip(o.tooltip);
    tray->set_title(o.title);
    tray->show_menu_on_left_click = o.menu_on_left_click.value_or(true);
    tray->icon_as_template = o.icon_as_template.value_or(false);
    if (pixbuf) {
        Status shown = tray->set_icon(std::move(pixbuf));
        // The icon is registered by now, so a failed write has to close the resource before the
        // error is returned.
        if (!shown.has_value()) {
            (void)close_resource(tray->rid());
            return unexpected(shown.error());
        }
    }
    // Comes last, so the icon appears with its menu, title and image in place.
    tray->set_visible(true);
    return Json::array({tray->rid(), id});
}

}  // namespace

Expected<Json> tray_command(AppHandle& app, std::string_view cmd, const Json& args) {
    CommandArgs a(cmd, &args);
    if (cmd == "new") return new_tray(app, a);
    if (cmd == "get_by_id" || cmd == "remove_by_id") {
        VASHEL_ASSIGN_OR_RETURN(std::string id, a.text("id"));
        auto it = tray_ids().find(id);
        // An unknown id yields null rather than an error, for removal as well.
        if (it == tray_ids().end()) return Json();
        // Copied out first, because closing the icon erases the map entry that `it` points to.
        uint32_t rid = it->second;
        if (cmd == "remove_by_id") VASHEL_TRY(close_resource(rid));
        return Json(rid);
    }
    // Every command below addresses its icon by number, so an unknown command without a valid
    // `rid` fails here, not at the last line.
    VASHEL_ASSIGN_OR_RETURN(uint32_t rid, a.u32("rid"));
    VASHEL_ASSIGN_OR_RETURN(auto tray, resource_as<TrayIcon>(rid, "tray icon"));
    if (cmd == "set_icon") {
        VASHEL_ASSIGN_OR_RETURN(auto icon, a.opt_u32("icon"));
        VASHEL_ASSIGN_OR_RETURN(auto pixbuf, icon_or_default(app, icon));
        // Without an `icon` argument this falls back to the window's icon; if that gives no image,
        // the current one stays.
        if (pixbuf) VASHEL_TRY(tray->set_icon(std::move(pixbuf)));
        return Json();
    }
    if (cmd == "set_menu") {
        VASHEL_ASSIGN_OR_RETURN(Json menu, a.any("menu"));
        std::unique_ptr<MenuView> view;
        if (!menu.is_null()) {
            auto read = read_menu(menu);
            if (!read.has_value()) return unexpected(a.error_text("menu", read.error()));
            view = std::move(read).value();
        }
        tray->set_menu(std::move(view));
        return Json();
    }
    if (cmd == "set_tooltip") {
        VASHEL_ASSIGN_OR_RETURN(auto tooltip, a.opt_text("tooltip"));
        tray->set_tooltip(std::move(tooltip));
        return Json();
    }
    if (cmd == "set_title") {
        VASHEL_ASSIGN_OR_RETURN(auto title, a.opt_text("title"));
        tray->set_title(title);
        return Json();
    }
    if (cmd == "set_visible") {
        VASHEL_ASSIGN_OR_RETURN(bool visible, a.boolean("visible"));
        tray->set_visible(visible);
        return Json();
    }
    if (cmd == "set_temp_dir_path") {
        VASHEL_ASSIGN_OR_RETURN(auto path, a.opt_text("path"));
        VASHEL_TRY(tray->set_temp_dir(path ? std::optional<fs::path>(*path) : std::nullopt));
        return Json();
    }
    if (cmd == "set_show_menu_on_left_click") {
        VASHEL_ASSIGN_OR_RETURN(tray->show_menu_on_left_click, a.boolean("onLeft"));
        return Json();
    }
    // A macOS notion: kept, no effect here.
    if (cmd == "set_icon_as_template") {
        VASHEL_ASSIGN_OR_RETURN(tray->icon_as_template, a.boolean("asTemplate"));
        return Json();
    }
    if (cmd == "set_icon_with_as_template") {
        VASHEL_ASSIGN_OR_RETURN(auto icon, a.opt_u32("icon"));
        VASHEL_ASSIGN_OR_RETURN(tray->icon_as_template, a.boolean("asTemplate"));
        // Unlike set_icon, a missing `icon` keeps the current image and changes only the flag.
        if (icon) {
            VASHEL_ASSIGN_OR_RETURN(auto pixbuf, image_of(*icon));
            VASHEL_TRY(tray->set_icon(std::move(pixbuf)));
        }
        return Json();
    }
    return unexpected(fmt::format("plugin:tray|{} is not a command of the tray plugin", cmd));
}

}  // namespace vashel
