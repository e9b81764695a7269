// Custom theme commands: the theme store of the configuration module, one call each.
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "config/themes.h"

namespace vashel {

void register_theme_commands(CommandTable& table) {
    table.set_body("theme_list_custom", [](const CommandArgs&) { return theme_list_custom(); });
    table.set_body("theme_save_custom", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(Json theme, args.any("theme"));
        return theme_save_custom(theme);
    });
    table.set_body("theme_delete_custom", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string id, args.text("id"));
        return theme_delete_custom(id);
    });
}

}  // namespace vashel
