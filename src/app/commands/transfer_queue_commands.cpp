#include "app/commands/register.h"
#include "app/dispatcher.h"

namespace vashel {

void register_transfer_queue_commands(CommandTable& table) {
    (void)table;
}

}  // namespace vashel
