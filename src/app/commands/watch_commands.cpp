/*
 * Binds two directory-watch commands to the watch registry: each reads its text arguments before
 * acting, uses the caller's own `watchId` to name the watch, passes failures on and answers null
 * on success.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "fs_watch/watch_registry.h"

namespace vashel {

void register_watch_commands(CommandTable& table) {
    table.set_body("start_watch_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto watch_id, args.text("watchId"));
        VASHEL_TRY(start_watch_dir(path, watch_id));
        return Json();
    });
    table.set_body("stop_watch_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto watch_id, args.text("watchId"));
        VASHEL_TRY(stop_watch_dir(watch_id));
        return Json();
    });
}

}  // namespace vashel
