#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "core/runtime.h"
#include "transfer/local_listing.h"

namespace vashel {

void register_transfer_async_commands(CommandTable& table) {
    table.set_body("transfer_list_local_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.opt_text("path"));
        return run_blocking("list task panicked: {}", [path]() -> Expected<Json> {
            VASHEL_ASSIGN_OR_RETURN(auto snapshot, list_local_dir(path));
            return to_json(snapshot);
        });
    });
}

}  // namespace vashel
