#include "app/commands/register.h"
#include "app/dispatcher.h"

namespace vashel {

void register_transfer_async_commands(CommandTable& table) {
    (void)table;
}

}  // namespace vashel
