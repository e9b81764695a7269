/*
 * Picks the password for a login: a vault secret replaces the given one, and neither yields an
 * empty string. Username and result must pass check_ftp_argument.
 */
#include "ftp/internal/ftp_sessions.h"
#include "vault/vault.h"

namespace vashel {

Expected<std::string> resolve_password(const FtpLogin& login) {
    VASHEL_TRY(check_ftp_argument("username", login.username));
    std::string password = login.password.value_or("");
    if (login.vault_id) {
        VASHEL_ASSIGN_OR_RETURN(password, vault_get_secret(*login.vault_id));
    }
    VASHEL_TRY(check_ftp_argument("password", password));
    return password;
}

}  // namespace vashel
