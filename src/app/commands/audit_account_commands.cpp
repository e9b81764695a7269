/*
 * Command bodies for the audit log and the account token turn JSON arguments into calls on the
 * audit and vault functions and wrap the results as JSON. A failed argument or call comes back as
 * the error of the returned Expected, while commands with nothing to report return null. The
 * bodies keep no state, and they can be found by name only once the registration function at the
 * end has run.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "audit/audit.h"
#include "vault/device_token.h"

namespace vashel {

namespace {

constexpr uint64_t kDefaultAuditReadLimit = 2000;

Expected<Json> audit_log_read(const CommandArgs& args) {
    VASHEL_ASSIGN_OR_RETURN(std::optional<uint64_t> limit, args.opt_u64("limit"));
    // A limit of 0 is passed on as 0; only an absent or null limit becomes 2000.
    VASHEL_ASSIGN_OR_RETURN(std::vector<AuditEvent> events,
                            read_audit_events(limit.value_or(kDefaultAuditReadLimit)));
    Json list = Json::array();
    for (const AuditEvent& event : events)
        list.push_back(to_json(event));
    return list;
}

Expected<Json> audit_log_clear(const CommandArgs&) {
    VASHEL_TRY(clear_audit_log());
    return Json();
}

Expected<Json> account_read_token(const CommandArgs&) {
    VASHEL_ASSIGN_OR_RETURN(std::optional<std::string> token, read_account_token());
    // A missing token is a success with null, which callers can tell apart from a failed read.
    return token ? Json(*token) : Json();
}

Expected<Json> account_write_token(const CommandArgs& args) {
    VASHEL_ASSIGN_OR_RETURN(std::string token, args.text("token"));
    VASHEL_TRY(write_account_token(token));
    return Json();
}

Expected<Json> account_delete_token(const CommandArgs&) {
    VASHEL_TRY(delete_account_token());
    return Json();
}

Expected<Json> account_console_url(const CommandArgs&) {
    return Json(account_console_address());
}

}  // namespace

void register_audit_account_commands(CommandTable& table) {
    table.set_body("audit_log_read", audit_log_read);
    table.set_body("audit_log_clear", audit_log_clear);
    table.set_body("account_read_token", account_read_token);
    table.set_body("account_write_token", account_write_token);
    table.set_body("account_delete_token", account_delete_token);
    table.set_body("account_console_url", account_console_url);
}

}  // namespace vashel
