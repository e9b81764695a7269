/*
 * Creates the single StateManager on first use and never destroys it.
 */
#include "core/state.h"

namespace vashel {

StateManager& StateManager::instance() {
    static StateManager* manager = new StateManager();
    return *manager;
}

}  // namespace vashel
