/*
 * Tries the default password first and the remembered one second, and puts the one that opens the
 * vault into the session. The local password copies are wiped after use. The flags of the result
 * tell which one worked; with both false the session is left as it was.
 */
#include "config/config.h"
#include "vault/vault.h"
#include "vault/wipe.h"

namespace vashel {

Expected<AutoUnlocked> auto_unlock_vault(const VashelConfig& config,
                                         RememberedPassword remembered) {
    auto default_password = default_master_password();
    if (!config.vault) {
        // With no vault to open, a missing default is the caller's error; further down it merely
        // leads to the next attempt.
        VASHEL_TRY(default_password);
        set_vault_session_password(*default_password);
        wipe_string(*default_password);
        return AutoUnlocked{{}, true, false};
    }
    // Without a readable default setting no vault can open under it: go on as for a wrong one.
    if (default_password.has_value()) {
        auto opened = decrypt_vault(*config.vault, *default_password);
        if (opened.has_value()) {
            set_vault_session_password(*default_password);
            wipe_string(*default_password);
            return AutoUnlocked{std::move(opened).value(), true, false};
        }
        wipe_string(*default_password);
        // Only a wrong password leads on to the remembered one; other errors are reported at once.
        if (opened.error() != kWrongPassword) return unexpected(std::move(opened).error());
    }

    const GeneralSettings* settings = config.general_settings ? &*config.general_settings : nullptr;
    if (remembered == RememberedPassword::Try && remembered_password_usable(settings)) {
        if (std::optional<std::string> password = read_remembered_vault_password()) {
            WipeOnExit wipe_password(*password);
            auto reopened = decrypt_vault(*config.vault, *password);
            if (reopened.has_value()) {
                set_vault_session_password(*password);
                return AutoUnlocked{std::move(reopened).value(), false, true};
            }
        }
    }
    return AutoUnlocked{};
}

}  // namespace vashel
