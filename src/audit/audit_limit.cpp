/*
 * Derives the audit log's line limit from the configuration, loaded at each call, so a changed
 * setting applies from the next append.
 */
#include <algorithm>

#include "audit/audit.h"
#include "config/config.h"

namespace vashel {

uint32_t audit_line_limit() {
    constexpr uint32_t kDefaultLineLimit = 5000;
    constexpr uint32_t kMinLineLimit = 100;
    constexpr uint32_t kMaxLineLimit = 50000;
    std::optional<VashelConfig> config = config_if_loaded(load_config());
    // A failed load and a missing section both give the default.
    if (!config || !config->audit_settings) return kDefaultLineLimit;
    return std::clamp(config->audit_settings->max_audit_log_lines, kMinLineLimit, kMaxLineLimit);
}

}  // namespace vashel
