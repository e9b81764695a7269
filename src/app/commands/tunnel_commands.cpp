/*
 * Connects the four tunnel command names to the tunnel registry. Each body first reads the
 * arguments it needs, then calls the registry; an argument or registry error ends it early as the
 * command's error. Success answers null, except for the list, which is returned as it comes.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "tunnel/tunnel_registry.h"

namespace vashel {

void register_tunnel_commands(CommandTable& table) {
    table.set_body("tunnel_start", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("id"));
        VASHEL_ASSIGN_OR_RETURN(auto password, args.opt_text("password"));
        VASHEL_ASSIGN_OR_RETURN(auto key_value, args.opt_text("keyValue"));
        // Success here means only that the start was accepted; whether the tunnel became active is
        // reported later as a status event.
        VASHEL_TRY(tunnel_start(id, std::move(password), std::move(key_value)));
        return Json();
    });
    table.set_body("tunnel_stop", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("id"));
        VASHEL_TRY(tunnel_stop(id));
        return Json();
    });
    table.set_body("tunnel_list",
                   [](const CommandArgs&) -> Expected<Json> { return tunnel_list(); });
    table.set_body("tunnel_start_all_enabled", [](const CommandArgs&) -> Expected<Json> {
        VASHEL_TRY(tunnel_start_all_enabled());
        return Json();
    });
}

}  // namespace vashel
