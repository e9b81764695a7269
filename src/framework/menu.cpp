/*
 * Keeps menus as a tree of nodes and shows each node through any number of GTK widgets. Commands
 * from the page enter through menu_command, which looks the node up by resource id, changes it and
 * then updates the live widgets recorded in it; a change of a menu's item list rebuilds the
 * contents of the shells that show it. Clicks travel the other way, from the widget's "activate"
 * to the node and on to the menu hook and the page's handler. Widgets know their node by a bare
 * pointer, so destroy handlers and the node's destructor have to undo that link from both sides.
 * The state has no lock and belongs to the main thread.
 */
#include "framework/internal/menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/command_args.h"
#include "core/events.h"
#include "framework/internal/accelerator.h"
#include "framework/internal/app_handle.h"
#include "framework/internal/bridge_script.h"
#include "framework/internal/gobject_ptr.h"
#include "framework/internal/image.h"
#include "framework/internal/main_thread.h"
#include "framework/internal/resources.h"
#include "framework/window.h"

namespace vashel {

// A node keeps the kind it was made with, and a reference from the page has to repeat it (see
// node_of). A Menu is always a root; a Submenu is both an item and a container.
enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

// Read in both directions: read_kind matches the page's spelling exactly, case included, and
// kind_name supplies it for replies and errors.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKinds = {{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
    {MenuKind::Predefined, "Predefined"},
}};

namespace {

std::string_view kind_name(MenuKind kind) {
    for (const auto& [k, name] : kKinds) {
        if (k == kind) return name;
    }
    // Reached only if a kind has no row in kKinds.
    return "?";
}

}  // namespace

// None marks a node that is not a predefined item. It has no row in kPredefined, so the page
// cannot ask for it.
enum class Predefined {
    None,
    Separator,
    Copy,
    Cut,
    Paste,
    SelectAll,
    Undo,
    Redo,
    Minimize,
    Maximize,
    Fullscreen,
    Hide,
    CloseWindow,
    Quit,
    About,
};

namespace {

struct PredefinedName {
    Predefined item;
    std::string_view name;
    std::string_view text;  // "" for About, which carries the product name
};

// A new value of the enum needs a row here and a case in run_predefined. Without the row
// read_predefined refuses its name and predefined_text finds no label for it.
constexpr std::array<PredefinedName, 14> kPredefined = {{
    {Predefined::Separator, "Separator", ""},
    {Predefined::Copy, "Copy", "Copy"},
    {Predefined::Cut, "Cut", "Cut"},
    {Predefined::Paste, "Paste", "Paste"},
    {Predefined::SelectAll, "SelectAll", "Select All"},
    {Predefined::Undo, "Undo", "Undo"},
    {Predefined::Redo, "Redo", "Redo"},
    {Predefined::Minimize, "Minimize", "Minimize"},
    {Predefined::Maximize, "Maximize", "Maximize"},
    {Predefined::Fullscreen, "Fullscreen", "Toggle Full Screen"},
    {Predefined::Hide, "Hide", "Hide"},
    {Predefined::CloseWindow, "CloseWindow", "Close Window"},
    {Predefined::Quit, "Quit", "Quit"},
    {Predefined::About, "About", ""},
}};

}  // namespace

// One menu or item. Parents hold their children; the resource table, views and trays hold
// the roots. Live widgets are tracked so that every change shows at once.
class MenuNode : public Resource, public std::enable_shared_from_this<MenuNode> {
  public:
    // One GTK container that shows this node's children. The group is stored beside it because
    // refill later builds new items into the same shell and has to bind their keys again.
    struct Shell {
        GtkWidget* shell;
        GtkAccelGroup* accel;  // the window's group for its menu bar, else nullptr
    };

    // Both the "activate" and the "destroy" handlers carry a bare `this`, and a widget may outlive
    // its node. Without the disconnect a later click or destroy would reach freed memory.
    ~MenuNode() override {
        for (GtkWidget* w : widgets)
            g_signal_handlers_disconnect_by_data(w, this);
        for (const Shell& s : shells)
            g_signal_handlers_disconnect_by_data(s.shell, this);
    }
    const char* resource_kind() const override { return "menu item"; }

    bool is_container() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
    // Searches every level below this node but does not compare the node itself. The recursion
    // ends because insertable keeps cycles out of the tree.
    bool holds(const MenuNode* other) const {
        for (const auto& child : children) {
            if (child.get() == other || child->holds(other)) return true;
        }
        return false;
    }

    MenuKind kind = MenuKind::MenuItem;
    // Zero until register_node has put the node into the resource table.
    uint32_t rid = 0;
    // Nothing enforces that ids differ, so `get` may have several candidates and returns one of
    // them.
    std::string id;
    // Stays in the page's `&` notation, so that the `text` command gives back what was set; the
    // conversion for GTK happens at each widget.
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accel;
    // May be null, which shows an icon item with an empty image.
    GObjectPtr<GdkPixbuf> icon;
    Predefined predefined = Predefined::None;
    // When set, an activation is also sent to the page as an event named after this number.
    std::optional<uint64_t> handler;
    // Shared, because one item may stand in several menus, or more than once in the same one; each
    // place gets a widget of its own.
    std::vector<std::shared_ptr<MenuNode>> children;
    // Not owned: the GTK containers hold the widgets, and on_item_destroy takes an entry out when
    // its widget goes. Separators are not listed here.
    std::vector<GtkWidget*> widgets;
    // Not owned either; on_shell_destroy removes the entry.
    std::vector<Shell> shells;
};

namespace {

// Set while the program itself changes a check item, whose "activate" then means nothing.
bool g_syncing = false;

// "&File" marks F as the mnemonic; "&&" is a plain "&"; GTK marks with "_".
std::string mnemonic_label(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // GTK would take a single underscore as the mnemonic mark, so a literal one is doubled:
        // "a_b" becomes "a__b".
        if (c == '_') {
            out += "__";
        } else if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
            out += '&';
            // Steps over the second "&", which would otherwise be read as a mark of its own:
            // "R&&D" gives "R&D", while "&File" gives "_File".
            ++i;
        } else if (c == '&') {
            out += '_';
        } else {
            out += c;
        }
    }
    return out;
}

// The label for About is put together from the package name. Callers store the result in the node,
// so it is computed when the node is made and not at each showing.
std::string predefined_text(Predefined item) {
    if (item == Predefined::About)
        return g_app != nullptr ? "About " + g_app->context.package_info.name : "About";
    for (const auto& p : kPredefined) {
        if (p.item == item) return std::string(p.text);
    }
    return {};
}

// Decides by the window state recorded in the application handle, which has to follow the real
// window; with a stale value the item would ask for the mode the window is already in.
void toggle_fullscreen(GtkWindow* w) {
    if (g_app != nullptr && (g_app->state & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(w);
    } else {
        gtk_window_fullscreen(w);
    }
}

// Uses g_app without a test, because run_predefined has made sure of it before the call.
void show_about(GtkWindow* w) {
    const ApplicationContext& c = g_app->context;
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, c.package_info.name.c_str());
    gtk_about_dialog_set_version(about, c.description.version.c_str());
    gtk_about_dialog_set_comments(about, c.package_info.description.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), w);
    // No nested loop waits for the dialog and nobody keeps a pointer to it, so any response
    // destroys it: the dialog arrives as the handler's first argument, which is what
    // gtk_widget_destroy takes.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

// Carries out the item's action on the one window or its web view, and does nothing once the
// window is gone. The menu hook and the page's handler do not hear of these items, because
// on_item_activate returns right after this call.
void run_predefined(Predefined item) {
    if (g_app == nullptr || g_app->window == nullptr) return;
    GtkWindow* w = g_app->window;
    WebKitWebView* view = g_app->view;
    auto edit = [view](const char* command) {
        if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
    };
    switch (item) {
        case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        // A Linux desktop has no hidden applications: Hide minimizes, like Minimize.
        case Predefined::Minimize:
        case Predefined::Hide: gtk_window_iconify(w); break;
        case Predefined::Maximize:
            if (g_app->state & GDK_WINDOW_STATE_MAXIMIZED) {
                gtk_window_unmaximize(w);
            } else {
                gtk_window_maximize(w);
            }
            break;
        case Predefined::Fullscreen: toggle_fullscreen(w); break;
        // The process ends with its window, as when the window is closed.
        case Predefined::CloseWindow:
        case Predefined::Quit: gtk_window_close(w); break;
        case Predefined::About: show_about(w); break;
        // Separators are built without an "activate" handler, and the makers of predefined nodes
        // do not use None, so these cases only complete the switch.
        case Predefined::Separator:
        case Predefined::None: break;
    }
}

// Brings the item's widgets to the node's state. When the state differs, GTK emits "activate" just
// as for a click, so the flag has to cover the whole loop; otherwise one click would be reported
// again for each further view of the item.
void set_check_widgets(MenuNode& node) {
    g_syncing = true;
    for (GtkWidget* w : node.widgets)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), node.checked);
    g_syncing = false;
}

void on_item_activate(GtkMenuItem* widget, gpointer data) {
    if (g_syncing) return;
    // Holds the node for the rest of the call, since the hook may lead to the menu being closed
    // and its last other holder going away. This works because nodes are made with make_shared.
    auto node = static_cast<MenuNode*>(data)->shared_from_this();
    if (node->kind == MenuKind::Check) {
        // GTK toggles the clicked widget before connected handlers run, so the widget already has
        // the new state. The node takes it from there, and the other views follow.
        node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
        set_check_widgets(*node);
    }
    if (node->kind == MenuKind::Predefined) {
        run_predefined(node->predefined);
        return;
    }
    if (g_app != nullptr) activate_menu_item(*g_app, node->id);
    if (node->handler)
        emit_event(fmt::format("{}{}", kCallbackEventPrefix, *node->handler), Json(node->id));
}

template <typename T>
void forget(std::vector<T>& list, GtkWidget* widget) {
    std::erase_if(list, [widget](const T& entry) {
        // Decided at compile time, since a plain widget pointer has no `shell` member to compare.
        if constexpr (std::is_same_v<T, GtkWidget*>) {
            return entry == widget;
        } else {
            return entry.shell == widget;
        }
    });
}

// Without this a later change of the node would write to a widget that no longer exists.
void on_item_destroy(GtkWidget* widget, gpointer data) {
    forget(static_cast<MenuNode*>(data)->widgets, widget);
}

// The same for containers: refill would otherwise empty and fill a shell that is gone.
void on_shell_destroy(GtkWidget* widget, gpointer data) {
    forget(static_cast<MenuNode*>(data)->shells, widget);
}

// The label is found under a name that build_item stored, because in an icon item it sits inside a
// box and is not the item's direct child.
GtkLabel* label_of(GtkWidget* item) {
    return GTK_LABEL(g_object_get_data(G_OBJECT(item), "vashel-label"));
}

// The accelerator of a live item: shown in its label, and bound on the window when the item
// belongs to the window's menu bar.
void apply_accel(GtkWidget* item, const std::optional<Accelerator>& accel) {
    // Null for menus made by menu_view: their items show the key but bind nothing.
    auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(item), "vashel-accel"));
    auto* bound = static_cast<Accelerator*>(g_object_get_data(G_OBJECT(item), "vashel-bound"));
    // The old key can only be removed with the values it was bound with. The node may already hold
    // the new ones, so the bound pair is stored on the widget.
    if (group != nullptr && bound != nullptr)
        gtk_widget_remove_accelerator(item, group, bound->key, bound->modifiers);
    GtkLabel* label = label_of(item);
    if (label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
        // The key is set on the label by hand, as an item without a group has no binding from
        // which the label could read it. Key 0 clears the display.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel ? accel->key : 0,
                                  accel ? accel->modifiers : GdkModifierType(0));
    }
    if (group == nullptr) return;
    if (!accel) {
        // Storing null also deletes the old copy, through the destroy function given along with
        // it.
        g_object_set_data(G_OBJECT(item), "vashel-bound", nullptr);
        return;
    }
    gtk_widget_add_accelerator(item, "activate", group, accel->key, accel->modifiers,
                               GTK_ACCEL_VISIBLE);
    // GLib deletes the previous copy when this one replaces it, and deletes the last one together
    // with the item.
    g_object_set_data_full(G_OBJECT(item), "vashel-bound", new Accelerator(*accel),
                           [](gpointer p) { delete static_cast<Accelerator*>(p); });
}

// Declared ahead because build_item and attach_shell need each other: a submenu's item owns a
// shell, whose items may be submenus again.
void attach_shell(MenuNode& node, GtkWidget* shell, GtkAccelGroup* accel);

// Makes one live widget for the node and records it there, so a node shown in three places has
// gone through here three times. The widget is returned with a floating reference, which the shell
// takes over when the item is appended.
GtkWidget* build_item(MenuNode& node, GtkAccelGroup* accel) {
    // A separator shows nothing that a command could change, so it is neither tracked nor given
    // handlers.
    if (node.predefined == Predefined::Separator) return gtk_separator_menu_item_new();
    GtkWidget* item =
        node.kind == MenuKind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    // The label is made here, and not by the menu item, so that text, check and icon items can all
    // be updated through label_of in the same way.
    GtkWidget* label = gtk_accel_label_new("");
    gtk_label_set_text_with_mnemonic(GTK_LABEL(label), mnemonic_label(node.text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    g_object_set_data(G_OBJECT(item), "vashel-label", label);
    if (node.kind == MenuKind::Icon) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // Made even when there is no icon, so that set_icon has an image widget to fill later.
        GtkWidget* image = gtk_image_new_from_pixbuf(node.icon.get());
        g_object_set_data(G_OBJECT(item), "vashel-image", image);
        gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        gtk_container_add(GTK_CONTAINER(item), label);
    }
    gtk_widget_set_sensitive(item, node.enabled);
    // Has to come before "activate" is connected below, or setting the initial state would be
    // taken for a click.
    if (node.kind == MenuKind::Check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
    if (node.kind == MenuKind::Submenu) {
        GtkWidget* submenu = gtk_menu_new();
        if (accel != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
        // The submenu's node thus appears twice: its item is in `widgets` and the menu that opens
        // from it is in `shells`. Passing the group on binds the keys of items at any depth of a
        // menu bar.
        attach_shell(node, submenu, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    } else {
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &node);
    }
    // Must be stored before apply_accel runs, which reads the group from here.
    g_object_set_data(G_OBJECT(item), "vashel-accel", accel);
    if (node.accel) apply_accel(item, node.accel);
    node.widgets.push_back(item);
    g_signal_connect(item, "destroy", G_CALLBACK(on_item_destroy), &node);
    return item;
}

// Appends one widget for each child, in order. The shell must be empty, since items already in it
// are not looked at.
void fill_shell(MenuNode& node, GtkWidget* shell, GtkAccelGroup* accel) {
    for (const auto& child : node.children) {
        GtkWidget* item = build_item(*child, accel);
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
        // A new widget starts hidden, and refill may add it to a bar that is already on the
        // screen, so each item is shown here.
        gtk_widget_show_all(item);
    }
}

// Makes `shell` a view of the node until it is destroyed. To be called once per shell: a second
// call would list it twice and double its items.
void attach_shell(MenuNode& node, GtkWidget* shell, GtkAccelGroup* accel) {
    node.shells.push_back({shell, accel});
    g_signal_connect(shell, "destroy", G_CALLBACK(on_shell_destroy), &node);
    fill_shell(node, shell, accel);
}

// After a change of a menu's items every view of it is filled again.
void refill(MenuNode& node) {
    // The loop walks a copy, so it does not depend on the node's list staying unchanged while
    // widgets are destroyed and built.
    std::vector<MenuNode::Shell> shells = node.shells;
    for (const MenuNode::Shell& s : shells) {
        // GTK returns a list of its own making, so items can be destroyed during the walk;
        // afterwards just the list is left to free.
        GList* children = gtk_container_get_children(GTK_CONTAINER(s.shell));
        for (GList* l = children; l != nullptr; l = l->next)
            gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(children);
        // The shell itself stays, so a submenu remains attached to its item. The stored group
        // binds the keys of the new widgets.
        fill_shell(node, s.shell, s.accel);
    }
}

// ---- Arguments ----

Expected<MenuKind> read_kind(const Json& value) {
    VASHEL_ASSIGN_OR_RETURN(std::string name, json_read_string(value));
    for (const auto& [k, n] : kKinds) {
        if (n == name) return k;
    }
    return unexpected(fmt::format(
        "unknown variant `{}`, expected one of `Menu`, `Submenu`, `MenuItem`, `Check`, `Icon`, "
        "`Predefined`",
        name));
}

// How the page names a node, such as [12, "Submenu"]. These are mere claims until node_of has
// compared them with the table.
struct ItemRef {
    uint32_t rid = 0;
    MenuKind kind = MenuKind::MenuItem;
};

Expected<ItemRef> read_ref(const Json& value) {
    if (!value.is_array() || value.size() != 2)
        return unexpected(json_type_message(value, "an item reference [rid, kind]"));
    VASHEL_ASSIGN_OR_RETURN(uint32_t rid, json_read_u32(value[0]));
    VASHEL_ASSIGN_OR_RETURN(MenuKind kind, read_kind(value[1]));
    return ItemRef{rid, kind};
}

// One bad element fails the whole list, so a request that is partly valid has no effect.
Expected<std::vector<ItemRef>> read_refs(const Json& value) {
    if (!value.is_array()) return unexpected(json_type_message(value, "a sequence"));
    std::vector<ItemRef> out;
    for (const Json& item : value) {
        VASHEL_ASSIGN_OR_RETURN(ItemRef ref, read_ref(item));
        out.push_back(ref);
    }
    return out;
}

// Two checks: the id must belong to a menu node, not to an image or another resource in the same
// table, and the kind must be the one the node was made with.
Expected<std::shared_ptr<MenuNode>> node_of(ItemRef ref) {
    VASHEL_ASSIGN_OR_RETURN(auto node, resource_as<MenuNode>(ref.rid, "menu item"));
    if (node->kind != ref.kind) {
        return unexpected(fmt::format("menu resource {} is a {}, not a {}", ref.rid,
                                      kind_name(node->kind), kind_name(ref.kind)));
    }
    return node;
}

// Three entries, for example [7, "Check", "wrap"]. To use it as an item reference the page has to
// send the first two alone, since read_ref insists on a length of two.
Json item_json(const MenuNode& node) {
    return Json::array({node.rid, kind_name(node.kind), node.id});
}

// The fields of `options` for menu|new, each checked by type.
struct ItemOptions {
    // An empty optional means that the key was missing or null; new_item chooses the defaults, so
    // here "not given" can still be told from "false".
    std::optional<std::string> id;
    std::optional<std::string> text;
    std::optional<bool> enabled;
    std::optional<bool> checked;
    std::optional<std::string> accelerator;
    std::optional<uint32_t> icon;
    std::vector<ItemRef> items;
    std::optional<Predefined> predefined;
};

// A missing or null key succeeds and leaves `out` as it was. A value of the wrong type fails, with
// the key added to the reader's message.
template <typename T, typename Reader>
Status read_field(const Json& object, const char* key, std::optional<T>& out, Reader reader) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    auto read = reader(*it);
    if (!read.has_value()) return unexpected(fmt::format("{} at `{}`", read.error(), key));
    out = std::move(read).value();
    return {};
}

Expected<Predefined> read_predefined(const Json& value) {
    // "Copy", or {"About": {...}} with its metadata (ours comes from the description).
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        // Only the key counts; the value beside it is not looked at.
        name = value.begin().key();
    } else {
        return unexpected(json_type_message(value, "a predefined menu item"));
    }
    for (const auto& p : kPredefined) {
        if (p.name == name) return p.item;
    }
    return unexpected(fmt::format("unknown predefined menu item `{}`", name));
}

Expected<ItemOptions> read_options(const Json& value) {
    ItemOptions o;
    // No options at all is valid here; new_item then complains if its kind needs one of them.
    if (value.is_null()) return o;
    if (!value.is_object()) return unexpected(json_type_message(value, "a map of item options"));
    VASHEL_TRY(read_field(value, "id", o.id, json_read_string));
    VASHEL_TRY(read_field(value, "text", o.text, json_read_string));
    VASHEL_TRY(read_field(value, "enabled", o.enabled, json_read_bool));
    VASHEL_TRY(read_field(value, "checked", o.checked, json_read_bool));
    VASHEL_TRY(read_field(value, "accelerator", o.accelerator, json_read_string));
    VASHEL_TRY(read_field(value, "icon", o.icon, json_read_u32));
    // read_field writes to an optional, while ItemOptions holds a plain list, hence the step in
    // between. A missing key leaves that list empty.
    std::optional<std::vector<ItemRef>> items;
    VASHEL_TRY(read_field(value, "items", items, read_refs));
    if (items) o.items = std::move(*items);
    VASHEL_TRY(read_field(value, "item", o.predefined, read_predefined));
    return o;
}

// Items that may go into `menu`: no Menu, nothing that holds `menu` (no cycles).
Expected<std::vector<std::shared_ptr<MenuNode>>> insertable(const MenuNode& menu,
                                                            const std::vector<ItemRef>& refs) {
    std::vector<std::shared_ptr<MenuNode>> out;
    for (ItemRef ref : refs) {
        // The first reference that fails ends the call. The menu itself is changed by the caller,
        // and only after the whole list has passed.
        VASHEL_ASSIGN_OR_RETURN(auto node, node_of(ref));
        if (node->kind == MenuKind::Menu)
            return unexpected(fmt::format("menu {} cannot be an item of another menu", ref.rid));
        // If A holds B, putting A into B is refused here because A holds B. A cycle would make
        // holds and build_item recurse without end.
        if (node.get() == &menu || node->holds(&menu)) {
            return unexpected(
                fmt::format("submenu {} cannot be an item of itself or of its own items", ref.rid));
        }
        out.push_back(std::move(node));
    }
    return out;
}

// The number has to exist before the fallback id can be made from it: resource 12 without an id
// becomes "vashel-menu-12".
uint32_t register_node(const std::shared_ptr<MenuNode>& node) {
    node->rid = add_resource(node);
    if (node->id.empty()) node->id = fmt::format("vashel-menu-{}", node->rid);
    return node->rid;
}

// The node enters the table as the last step, once the options have been checked, so a failing
// call leaves no half-made item behind. The reply is [rid, id].
Expected<Json> new_item(const CommandArgs& a) {
    VASHEL_ASSIGN_OR_RETURN(MenuKind kind, a.record<MenuKind>("kind", read_kind));
    VASHEL_ASSIGN_OR_RETURN(auto options, a.opt_record<ItemOptions>("options", read_options));
    VASHEL_ASSIGN_OR_RETURN(auto handler, a.opt_u64("handler"));
    ItemOptions o = options.value_or(ItemOptions{});
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->id = o.id.value_or("");
    node->enabled = o.enabled.value_or(true);
    node->checked = o.checked.value_or(false);
    node->handler = handler;
    if (kind == MenuKind::Predefined) {
        if (!o.predefined) {
            return unexpected(
                a.error_text("options", "missing field `item` for a predefined menu item"));
        }
        node->predefined = *o.predefined;
        node->text = o.text.value_or(predefined_text(*o.predefined));
    } else if (kind != MenuKind::Menu) {
        // Kinds other than Menu and Predefined show a label that has no default, so the text is
        // required.
        if (!o.text) return unexpected(a.error_text("options", "missing field `text`"));
        node->text = *o.text;
    }
    if (o.accelerator) {
        VASHEL_ASSIGN_OR_RETURN(Accelerator accel, parse_accelerator(*o.accelerator));
        node->accel = accel;
    }
    if (o.icon) {
        VASHEL_ASSIGN_OR_RETURN(node->icon, image_of(*o.icon));
    }
    // For other kinds a valid `items` list is ignored and not reported as an error.
    if (node->is_container()) {
        VASHEL_ASSIGN_OR_RETURN(node->children, insertable(*node, o.items));
    }
    register_node(node);
    return Json::array({node->rid, node->id});
}

// Registers the item at once, as submenu_node does with its own node, so that the page can find
// the parts of the default menu through `items` and change them.
std::shared_ptr<MenuNode> predefined_node(Predefined item) {
    auto node = std::make_shared<MenuNode>();
    node->kind = MenuKind::Predefined;
    node->predefined = item;
    node->text = predefined_text(item);
    register_node(node);
    return node;
}

std::shared_ptr<MenuNode> submenu_node(std::string text, std::vector<Predefined> items) {
    auto node = std::make_shared<MenuNode>();
    node->kind = MenuKind::Submenu;
    node->text = std::move(text);
    for (Predefined item : items)
        node->children.push_back(predefined_node(item));
    register_node(node);
    return node;
}

// The usual menu of a Linux program. It binds no keys: the terminal keeps Ctrl+C and the rest.
Json create_default() {
    using P = Predefined;
    auto menu = std::make_shared<MenuNode>();
    menu->kind = MenuKind::Menu;
    // CloseWindow under File and under Window are two separate nodes, so changing the text of one
    // leaves the other alone.
    menu->children = {
        submenu_node("&File", {P::CloseWindow, P::Separator, P::Quit}),
        submenu_node("&Edit", {P::Undo, P::Redo, P::Separator, P::Cut, P::Copy, P::Paste,
                               P::Separator, P::SelectAll}),
        submenu_node("&View", {P::Fullscreen}),
        submenu_node("&Window", {P::Minimize, P::Maximize, P::Separator, P::CloseWindow}),
        submenu_node("&Help", {P::About}),
    };
    register_node(menu);
    return Json::array({menu->rid, menu->id});
}

// ---- Showing menus ----

struct WindowMenu {
    // Not owned; it lives as a child of the window.
    GtkWidget* box = nullptr;
    GtkAccelGroup* accel = nullptr;
    // Owns the bar: a reset destroys its widgets.
    std::unique_ptr<MenuView> bar;
    // Remembered so that the next call can tell the page which menu it replaced.
    std::shared_ptr<MenuNode> menu;
};

WindowMenu& window_menu() {
    static WindowMenu state;
    return state;
}

// No label stands for the one window there is.
Status check_window(const AppHandle& app, const std::optional<std::string>& label) {
    if (label && *label != app.label)
        return unexpected(fmt::format("no window labelled {}", *label));
    if (app.window == nullptr || app.view == nullptr) return unexpected("the window is closed");
    return {};
}

// The window's menu bar sits above the web view; the box that holds both is made once.
Expected<Json> set_window_menu(AppHandle& app, const std::shared_ptr<MenuNode>& menu) {
    WindowMenu& state = window_menu();
    GtkWidget* window = GTK_WIDGET(app.window);
    if (state.box == nullptr || gtk_widget_get_parent(state.box) != window) {
        GtkWidget* view = GTK_WIDGET(app.view);
        // Removing the view from its parent drops the parent's reference, which may be the last.
        // This one keeps the web view, and the page in it, alive until the box has taken it over.
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(view)), view);
        state.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // Packed from the end, so that a bar packed from the start lands above it even though it
        // is added later.
        gtk_box_pack_end(GTK_BOX(state.box), view, TRUE, TRUE, 0);
        g_object_unref(view);
        gtk_container_add(GTK_CONTAINER(window), state.box);
        gtk_widget_show(state.box);
        state.accel = gtk_accel_group_new();
        gtk_window_add_accel_group(app.window, state.accel);
        g_object_unref(state.accel);  // the window holds it
        state.bar.reset();
    }
    std::shared_ptr<MenuNode> previous = std::move(state.menu);
    // The old bar goes before the new one is built, so the two neither show together nor bind keys
    // in the shared group at the same time.
    state.bar.reset();
    GtkWidget* bar = gtk_menu_bar_new();
    attach_shell(*menu, bar, state.accel);
    // MenuView gives back one reference when it ends. Sinking the floating one makes that
    // reference its own, and the box then adds another for itself.
    state.bar = std::make_unique<MenuView>(menu, GTK_WIDGET(g_object_ref_sink(bar)));
    gtk_box_pack_start(GTK_BOX(state.box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    state.menu = menu;
    // The previous menu is named only while the table still holds it under its number, since the
    // page could do nothing with a closed one. The reply is null otherwise.
    if (!previous || find_resource(previous->rid) != previous) return Json();
    return Json::array({previous->rid, previous->id});
}

// Popups live until they close; the item's "activate" follows the menu's "deactivate", so
// the menu goes on the next turn.
std::vector<std::unique_ptr<MenuView>>& open_popups() {
    static std::vector<std::unique_ptr<MenuView>> popups;
    return popups;
}

void on_popup_deactivate(GtkMenuShell* shell, gpointer) {
    // The address is only compared, never followed, so the turn does nothing if that popup has
    // already left the list.
    post_to_main([shell] {
        std::erase_if(open_popups(), [shell](const std::unique_ptr<MenuView>& v) {
            return v->widget() == GTK_WIDGET(shell);
        });
    });
}

// Relative to the top left corner of the web view; popup converts it to window coordinates.
struct PopupAt {
    double x = 0, y = 0;
};

Expected<PopupAt> read_position(const Json& value) {
    if (!value.is_object()) return unexpected(json_type_message(value, "a position {x, y}"));
    PopupAt at;
    // Pairs each key with its destination, so x and y go through the same checks. Both are
    // required.
    for (auto [key, out] : {std::pair{"x", &at.x}, std::pair{"y", &at.y}}) {
        auto it = value.find(key);
        if (it == value.end()) return unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_number()) return unexpected(json_type_message(*it, "a number"));
        *out = it->get<double>();
    }
    return at;
}

// Opens the menu and returns without waiting for a choice; the choice arrives later through
// on_item_activate. The widgets are built anew for each popup from the nodes as they are now.
Status popup(AppHandle& app, const std::shared_ptr<MenuNode>& menu, std::optional<PopupAt> at) {
    GtkWidget* window = GTK_WIDGET(app.window);
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return unexpected("the window is not shown");
    // The anchor is a single pixel, to which the menu's top left corner is aligned. It stays at
    // the window's origin if neither a position nor a pointer is available.
    GdkRectangle rect{0, 0, 1, 1};
    if (at) {
        // Page coordinates: the web view may sit below the menu bar.
        gtk_widget_translate_coordinates(GTK_WIDGET(app.view), window, static_cast<int>(at->x),
                                         static_cast<int>(at->y), &rect.x, &rect.y);
    } else {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer != nullptr)
            gdk_window_get_device_position(gdk_window, pointer, &rect.x, &rect.y, nullptr);
    }
    auto view = menu_view(menu);
    GtkWidget* shell = view->widget();
    g_signal_connect(shell, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
    // A page's click reaches us as a message, not as an event: the popup is given a press of
    // the pointer now, from which it takes its device and time.
    GdkEvent* trigger = gtk_get_current_event();
    if (trigger == nullptr) {
        trigger = gdk_event_new(GDK_BUTTON_PRESS);
        // The event owns its window and releases it in gdk_event_free, so it needs a reference of
        // its own.
        trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = 1;
        trigger->button.x = rect.x;
        trigger->button.y = rect.y;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
        if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr)
            gdk_event_set_device(trigger, pointer);
    }
    gtk_menu_popup_at_rect(GTK_MENU(shell), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    // gtk_get_current_event hands out a copy, so the event is ours to free in both cases.
    gdk_event_free(trigger);
    // The popup call returns nothing, even when GTK could not show the menu, for instance because
    // a grab was refused, so visibility is the test. On failure `view` destroys the menu here. It
    // must not enter the list, as an entry leaves that list only after "deactivate".
    if (!gtk_widget_get_visible(shell)) return unexpected("the menu could not be shown");
    open_popups().push_back(std::move(view));
    return {};
}

// ---- Commands on one item ----

Status need(bool ok, const MenuNode& node, std::string_view what) {
    // Turns a kind that does not fit into an error such as "a Menu has no text".
    if (ok) return {};
    return unexpected(fmt::format("a {} has no {}", kind_name(node.kind), what));
}

bool has_text(const MenuNode& n) {
    return n.kind != MenuKind::Menu && n.predefined != Predefined::Separator;
}
// The kinds whose activation is reported to the program; predefined items and containers are
// refused.
bool takes_accelerator(const MenuNode& n) {
    return n.kind == MenuKind::MenuItem || n.kind == MenuKind::Check || n.kind == MenuKind::Icon;
}

// Commands that set a value write it to the node and then to its live widgets. The order of the
// tests matters: those for a single property come first, then one container check covers the rest.
// An unknown command on a plain item is therefore answered with "has no items" and not as an
// unknown command.
Expected<Json> item_command(AppHandle& app, std::string_view cmd, const CommandArgs& a,
                            MenuNode& node) {
    if (cmd == "text") {
        VASHEL_TRY(need(has_text(node), node, "text"));
        return Json(node.text);
    }
    if (cmd == "set_text") {
        VASHEL_TRY(need(has_text(node), node, "text"));
        VASHEL_ASSIGN_OR_RETURN(node.text, a.text("text"));
        for (GtkWidget* w : node.widgets) {
            if (GtkLabel* label = label_of(w))
                gtk_label_set_text_with_mnemonic(label, mnemonic_label(node.text).c_str());
        }
        return Json();
    }
    if (cmd == "is_enabled") {
        VASHEL_TRY(need(node.kind != MenuKind::Menu, node, "enabled state"));
        return Json(node.enabled);
    }
    if (cmd == "set_enabled") {
        VASHEL_TRY(need(node.kind != MenuKind::Menu, node, "enabled state"));
        VASHEL_ASSIGN_OR_RETURN(node.enabled, a.boolean("enabled"));
        for (GtkWidget* w : node.widgets)
            gtk_widget_set_sensitive(w, node.enabled);
        return Json();
    }
    if (cmd == "is_checked") {
        VASHEL_TRY(need(node.kind == MenuKind::Check, node, "checked state"));
        return Json(node.checked);
    }
    if (cmd == "set_checked") {
        VASHEL_TRY(need(node.kind == MenuKind::Check, node, "checked state"));
        VASHEL_ASSIGN_OR_RETURN(node.checked, a.boolean("checked"));
        // Goes through the guarded setter, so that a change made by the page does not come back to
        // it as a click.
        set_check_widgets(node);
        return Json();
    }
    if (cmd == "set_accelerator") {
        VASHEL_TRY(need(takes_accelerator(node), node, "accelerator"));
        VASHEL_ASSIGN_OR_RETURN(auto text, a.opt_text("accelerator"));
        // Stays empty when no text is given, which removes the shortcut. A text that does not
        // parse returns before the node is written, so the old shortcut remains.
        std::optional<Accelerator> accel;
        if (text) {
            VASHEL_ASSIGN_OR_RETURN(accel, parse_accelerator(*text));
        }
        node.accel = accel;
        for (GtkWidget* w : node.widgets)
            apply_accel(w, node.accel);
        return Json();
    }
    if (cmd == "set_icon") {
        VASHEL_TRY(need(node.kind == MenuKind::Icon, node, "icon"));
        VASHEL_ASSIGN_OR_RETURN(auto rid, a.opt_u32("icon"));
        // Null when no number is given, which clears the picture; an unknown number returns before
        // the node changes.
        GObjectPtr<GdkPixbuf> icon;
        if (rid) {
            VASHEL_ASSIGN_OR_RETURN(icon, image_of(*rid));
        }
        node.icon = std::move(icon);
        for (GtkWidget* w : node.widgets) {
            auto* image = g_object_get_data(G_OBJECT(w), "vashel-image");
            if (image != nullptr) gtk_image_set_from_pixbuf(GTK_IMAGE(image), node.icon.get());
        }
        return Json();
    }
    // The rest act on the items of a menu or submenu.
    VASHEL_TRY(need(node.is_container(), node, "items"));
    auto& children = node.children;
    if (cmd == "append" || cmd == "prepend" || cmd == "insert") {
        VASHEL_ASSIGN_OR_RETURN(auto refs, a.record<std::vector<ItemRef>>("items", read_refs));
        VASHEL_ASSIGN_OR_RETURN(auto items, insertable(node, refs));
        // The items go in as one block, so prepending [a, b] to [c] gives [a, b, c] and not [b, a,
        // c].
        size_t at = cmd == "append" ? children.size() : 0;
        if (cmd == "insert") {
            VASHEL_ASSIGN_OR_RETURN(uint32_t position, a.u32("position"));
            // A position equal to the size is valid and appends: with three items 3 is accepted
            // and 4 is refused.
            if (position > children.size()) {
                return unexpected(fmt::format("position {} is past the end of the menu ({} items)",
                                              position, children.size()));
            }
            at = position;
        }
        children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items.begin(),
                        items.end());
        refill(node);
        return Json();
    }
    if (cmd == "remove") {
        VASHEL_ASSIGN_OR_RETURN(ItemRef ref, a.record<ItemRef>("item", read_ref));
        VASHEL_ASSIGN_OR_RETURN(auto item, node_of(ref));
        // Searches the direct children only. Of an item that stands here twice, the first place is
        // removed and the second stays.
        auto it = std::find(children.begin(), children.end(), item);
        if (it == children.end())
            return unexpected(fmt::format("the menu holds no item {}", ref.rid));
        children.erase(it);
        refill(node);
        return Json();
    }
    if (cmd == "remove_at") {
        VASHEL_ASSIGN_OR_RETURN(uint32_t position, a.u32("position"));
        // Past the end there is nothing to remove and the reply is null, whereas `insert` treats
        // such a position as an error.
        if (position >= children.size()) return Json();
        // Needed after the erase for the reply; it also keeps the node alive while refill destroys
        // its widgets.
        auto item = children[position];
        children.erase(children.begin() + position);
        refill(node);
        return item_json(*item);
    }
    if (cmd == "items") {
        Json out = Json::array();
        for (const auto& child : children)
            out.push_back(item_json(*child));
        return out;
    }
    if (cmd == "get") {
        VASHEL_ASSIGN_OR_RETURN(std::string id, a.text("id"));
        // A walk in depth with a stack of its own. The direct children of a menu are compared
        // before any of them is entered, from last to first, so of two siblings with the same id
        // the later one is returned. The starting menu's own id is not compared.
        std::vector<MenuNode*> stack{&node};
        while (!stack.empty()) {
            MenuNode* at = stack.back();
            stack.pop_back();
            for (auto it = at->children.rbegin(); it != at->children.rend(); ++it) {
                if ((*it)->id == id) return item_json(**it);
            }
            // Pushed from last to first, so the first child lies on top and its whole branch is
            // searched before the second child's.
            for (auto it = at->children.rbegin(); it != at->children.rend(); ++it)
                stack.push_back(it->get());
        }
        return Json();
    }
    if (cmd == "popup") {
        VASHEL_ASSIGN_OR_RETURN(auto label, a.opt_text("window"));
        VASHEL_ASSIGN_OR_RETURN(auto at, a.opt_record<PopupAt>("at", read_position));
        VASHEL_TRY(check_window(app, label));
        VASHEL_TRY(popup(app, node.shared_from_this(), at));
        return Json();
    }
    return unexpected(fmt::format("plugin:menu|{} is not a command of the menu plugin", cmd));
}

}  // namespace

// `shell` must come with a full reference, not a floating one, and already be attached to the
// node; the view takes that reference over.
MenuView::MenuView(std::shared_ptr<MenuNode> node, GtkWidget* shell)
    : m_node(std::move(node)), m_shell(shell) {}

MenuView::~MenuView() {
    // Destroying the shell takes it out of its parent and runs on_shell_destroy, which needs the
    // node. The node is still there, because members are released only after this body. The unref
    // then gives up the view's own reference.
    gtk_widget_destroy(m_shell);
    g_object_unref(m_shell);
}

Expected<std::shared_ptr<MenuNode>> menu_from_ref(const Json& value) {
    VASHEL_ASSIGN_OR_RETURN(ItemRef ref, read_ref(value));
    VASHEL_ASSIGN_OR_RETURN(auto node, node_of(ref));
    // node_of accepts any item named with its right kind, so a plain item has to be turned away
    // here.
    if (!node->is_container())
        return unexpected(fmt::format("a {} is not a menu", kind_name(node->kind)));
    return node;
}

std::unique_ptr<MenuView> menu_view(const std::shared_ptr<MenuNode>& menu) {
    GtkWidget* shell = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    // Without a group the items of this menu bind no keys on the window.
    attach_shell(*menu, shell, nullptr);
    return std::make_unique<MenuView>(menu, shell);
}

// Creating comes first, as it needs no existing node; the commands for macOS are accepted without
// effect; the others start from a resource number.
Expected<Json> menu_command(AppHandle& app, std::string_view cmd, const Json& args) {
    CommandArgs a(cmd, &args);
    if (cmd == "new") return new_item(a);
    if (cmd == "create_default") return create_default();
    // Menus of the macOS application object: there is none here.
    if (cmd == "set_as_windows_menu_for_nsapp" || cmd == "set_as_help_menu_for_nsapp")
        return Json();
    if (cmd == "set_as_window_menu" || cmd == "set_as_app_menu") {
        VASHEL_ASSIGN_OR_RETURN(uint32_t rid, a.u32("rid"));
        // Stays empty for set_as_app_menu, and check_window then accepts the one window.
        std::optional<std::string> label;
        if (cmd == "set_as_window_menu") {
            VASHEL_ASSIGN_OR_RETURN(label, a.opt_text("window"));
        }
        // The kind is fixed here, so the number of a submenu is refused as a menu bar.
        VASHEL_ASSIGN_OR_RETURN(auto menu, node_of(ItemRef{rid, MenuKind::Menu}));
        VASHEL_TRY(check_window(app, label));
        return set_window_menu(app, menu);
    }
    VASHEL_ASSIGN_OR_RETURN(uint32_t rid, a.u32("rid"));
    VASHEL_ASSIGN_OR_RETURN(MenuKind kind, a.record<MenuKind>("kind", read_kind));
    // This holder keeps the node alive until the command has ended.
    VASHEL_ASSIGN_OR_RETURN(auto node, node_of(ItemRef{rid, kind}));
    return item_command(app, cmd, a, *node);
}

}  // namespace vashel
