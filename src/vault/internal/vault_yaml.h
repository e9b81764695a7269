// The YAML text of the payload inside a sealed vault: a mapping whose only key is `entries`, a
// sequence of mappings with `id`, `name`, `secret`. Pure functions, any thread; buffers that held
// entry texts are wiped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/vault_types.h"
#include "core/expected.h"

namespace vashel {

// Always writes the key `entries` (also for an empty list); every value double-quoted, so that
// it reads back as exactly the same text in any YAML reader. The error is the writer's message.
Expected<std::string> write_vault_payload_yaml(const std::vector<VaultEntry>& entries);

// Exactly one YAML document holding a `VaultPayload`; the error is the reader's message
// ("missing field `id`", "duplicate field `secret`", "invalid type: ..., expected ...", ...).
Expected<std::vector<VaultEntry>> read_vault_payload_yaml(std::string_view text);

}  // namespace vashel
