#include "app/commands/register.h"
#include "app/dispatcher.h"

namespace vashel {

void register_notes_commands(CommandTable& table) {
    (void)table;
}

}  // namespace vashel
