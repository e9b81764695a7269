/*
 * Binds four vault commands to handlers that take the whole configuration as an argument and
 * answer with JSON. Two handlers open the vault and return its entries; the other two seal
 * entries, save the configuration and return it with the new blob. They share a session password
 * held outside this code: unlocking sets it, and sealing entries reads it back, so a caller must
 * unlock before it stores entries.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "config/config.h"
#include "vault/vault.h"
#include "vault/wipe.h"

namespace vashel {

namespace {

// The pointer leads into `config`, so it must not outlive it; null stands for a configuration
// without general settings.
const GeneralSettings* general_settings_of(const VashelConfig& config) {
    return config.general_settings ? &*config.general_settings : nullptr;
}

Json auto_unlock_result(const std::vector<VaultEntry>& entries, bool is_default,
                        bool is_remembered) {
    Json result = Json::object();
    result["entries"] = to_json(entries);
    result["isDefaultPassword"] = is_default;
    result["isRemembered"] = is_remembered;
    return result;
}

Expected<Json> vault_auto_unlock(const CommandArgs& args) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config,
                            args.record<VashelConfig>("config", deserialize_config_json));
    VASHEL_ASSIGN_OR_RETURN(AutoUnlocked unlocked,
                            auto_unlock_vault(config, RememberedPassword::Try));
    Json result =
        auto_unlock_result(unlocked.entries, unlocked.is_default_password, unlocked.is_remembered);
    // `to_json` has already put the secrets into the reply, so the decrypted originals can go.
    wipe_entries(unlocked.entries);
    return result;
}

Expected<Json> vault_unlock(const CommandArgs& args) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config,
                            args.record<VashelConfig>("config", deserialize_config_json));
    VASHEL_ASSIGN_OR_RETURN(std::string password, args.text("password"));
    // Declared right after the password arrives, so the early returns below wipe it too.
    WipeOnExit wipe_password(password);
    VASHEL_ASSIGN_OR_RETURN(bool remember, args.boolean("rememberVault"));
    if (!config.vault) return unexpected(std::string("vault has no entries"));
    VASHEL_ASSIGN_OR_RETURN(std::vector<VaultEntry> entries,
                            decrypt_vault(*config.vault, password));
    // Reached only once the password has opened the vault; a wrong one leaves the session as it
    // was.
    set_vault_session_password(password);
    bool remembered = false;
    // A failed remember is no error: the unlock still succeeds and `isRemembered` answers false.
    if (remember) {
        remembered = remember_vault_password(password);
    } else {
        forget_vault_password();
    }
    Json result = Json::object();
    result["entries"] = to_json(entries);
    result["isRemembered"] = remembered;
    wipe_entries(entries);
    return result;
}

Expected<Json> vault_set_entries(const CommandArgs& args) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config,
                            args.record<VashelConfig>("config", deserialize_config_json));
    VASHEL_ASSIGN_OR_RETURN(
        std::vector<VaultEntry> entries,
        args.record<std::vector<VaultEntry>>("entries", read_vault_entries_json));
    // The lambda keeps the macro's early return inside itself, so a locked session still reaches
    // the wipe of `entries` below.
    auto sealed = [&]() -> Expected<VaultBlob> {
        VASHEL_ASSIGN_OR_RETURN(std::string password, read_vault_session_password());
        WipeOnExit wipe_password(password);
        return encrypt_vault(entries, password);
    }();
    wipe_entries(entries);
    if (!sealed.has_value()) return unexpected(std::move(sealed).error());
    config.vault = std::move(sealed).value();
    VASHEL_TRY(save_config(config));
    return to_json(config);
}

Expected<Json> vault_change_password(const CommandArgs& args) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config,
                            args.record<VashelConfig>("config", deserialize_config_json));
    VASHEL_ASSIGN_OR_RETURN(std::optional<std::string> given, args.opt_text("currentPassword"));
    VASHEL_ASSIGN_OR_RETURN(std::string new_password, args.text("newPassword"));
    WipeOnExit wipe_new(new_password);

    std::string current;
    // Set up while `current` is still empty, to cover whichever branch fills it.
    WipeOnExit wipe_current(current);
    if (given) {
        current = std::move(*given);
        // Moving a short string can leave its characters in the source's inline buffer.
        wipe_string(*given);
    } else {
        VASHEL_ASSIGN_OR_RETURN(current, read_vault_session_password());
    }
    // Without a vault nothing is decrypted: the list stays empty and a given current password goes
    // unchecked.
    std::vector<VaultEntry> entries;
    if (config.vault) {
        VASHEL_ASSIGN_OR_RETURN(entries, decrypt_vault(*config.vault, current));
    }
    auto sealed = encrypt_vault(entries, new_password);
    wipe_entries(entries);
    if (!sealed.has_value()) return unexpected(std::move(sealed).error());
    config.vault = std::move(sealed).value();
    VASHEL_TRY(save_config(config));

    // Session and remembered password change only after the save, so a failed save leaves the old
    // ones matching the file.
    set_vault_session_password(new_password);
    if (remembered_password_usable(general_settings_of(config))) {
        (void)remember_vault_password(new_password);
    } else {
        forget_vault_password();
    }
    return to_json(config);
}

}  // namespace

void register_vault_commands(CommandTable& table) {
    table.set_body("vault_auto_unlock", vault_auto_unlock);
    table.set_body("vault_unlock", vault_unlock);
    table.set_body("vault_set_entries", vault_set_entries);
    table.set_body("vault_change_password", vault_change_password);
}

}  // namespace vashel
