#include "audit/audit.h"

namespace vashel {

// Built only without the configuration module: the limit of an absent configuration.
uint32_t audit_line_limit() {
    return 5000;
}

}  // namespace vashel
