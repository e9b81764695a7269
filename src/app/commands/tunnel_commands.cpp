#include "app/commands/register.h"
#include "app/dispatcher.h"

namespace vashel {

void register_tunnel_commands(CommandTable& table) {
    (void)table;
}

}  // namespace vashel
