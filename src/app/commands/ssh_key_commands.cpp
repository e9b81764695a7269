#include "app/commands/register.h"
#include "app/dispatcher.h"

namespace vashel {

void register_ssh_key_commands(CommandTable& table) {
    (void)table;
}

}  // namespace vashel
