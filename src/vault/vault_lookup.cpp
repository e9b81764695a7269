#include "config/config.h"
#include "core/clock.h"
#include "vault/vault.h"
#include "vault/wipe.h"

namespace vashel {

Expected<std::string> vault_get_secret(std::string_view entry_id) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
    if (!config.vault) return unexpected(std::string("vault is empty"));
    VASHEL_ASSIGN_OR_RETURN(std::string password, read_vault_session_password());
    auto entries = decrypt_vault(*config.vault, password);
    wipe_string(password);
    if (!entries.has_value()) return unexpected(std::move(entries).error());
    std::optional<std::string> secret;
    for (const VaultEntry& entry : *entries) {
        if (entry.id == entry_id) {
            secret = entry.secret;
            break;
        }
    }
    wipe_entries(*entries);
    if (!secret) return unexpected(std::string("vault entry not found"));
    return std::move(*secret);
}

bool remembered_password_usable(const GeneralSettings* settings) {
    if (settings == nullptr) return false;
    if (!settings->remember_vault_duration) return false;
    if (!settings->remember_vault) return false;
    return *settings->remember_vault_duration > static_cast<int64_t>(now_unix_ms());
}

}  // namespace vashel
