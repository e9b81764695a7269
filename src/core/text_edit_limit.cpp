/*
 * Compares a size with the edit limit.
 */
#include "core/text_edit_limit.h"

#include <fmt/format.h>

namespace vashel {

Status check_text_edit_limit(uint64_t size) {
    if (size <= kTextEditLimitBytes) return ok_status();
    // 3500000 bytes are reported as 3 MB.
    return unexpected(
        fmt::format("File is too large to edit ({} MB). Limit is 2 MB.", size / (1024 * 1024)));
}

}  // namespace vashel
