// Native menus as plugin resources: menus, submenus, normal, check, icon and predefined items
// (separators among them) with ids, shown as GTK menus (popups, the window's menu bar, tray
// menus) that follow every later change of the items. An activated item reaches the menu hook
// (on_menu_event) with its id and, when the page gave one, its handler. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

struct AppHandle;
class MenuNode;

// A GTK menu showing a menu's items for as long as it lives; it holds the menu.
class MenuView {
  public:
    MenuView(std::shared_ptr<MenuNode> node, GtkWidget* shell);
    ~MenuView();
    MenuView(const MenuView&) = delete;
    MenuView& operator=(const MenuView&) = delete;
    GtkWidget* widget() const { return m_shell; }

  private:
    std::shared_ptr<MenuNode> m_node;
    GtkWidget* m_shell;
};

// The Menu or Submenu named by an item reference [rid, kind].
Expected<std::shared_ptr<MenuNode>> menu_from_ref(const Json& ref);

// A new GtkMenu for `menu` (which must be a Menu or Submenu).
std::unique_ptr<MenuView> menu_view(const std::shared_ptr<MenuNode>& menu);

// The menu plugin's 22 commands.
Expected<Json> menu_command(AppHandle& app, std::string_view cmd, const Json& args);

}  // namespace vashel
