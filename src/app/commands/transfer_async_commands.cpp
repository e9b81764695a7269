/*
 * Registers the local listing, SFTP connect and SFTP listing commands. Each body first reads its
 * arguments, returning the first error before any task starts, and then hands the work to
 * run_blocking. The task lambdas capture copies, so they do not depend on the args reference.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "core/runtime.h"
#include "ssh/ssh_records.h"
#include "transfer/local_listing.h"
#include "transfer/sftp.h"

namespace vashel {

void register_transfer_async_commands(CommandTable& table) {
    table.set_body("transfer_list_local_dir", [](const CommandArgs& args) -> Expected<ReplyValue> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.opt_text("path"));
        return run_blocking("list task panicked: {}", [path]() -> Expected<ReplyValue> {
            VASHEL_ASSIGN_OR_RETURN(auto snapshot, list_local_dir(path));
            // The snapshot is turned into JSON text inside the task too, hence ReplyValue instead
            // of Json.
            return to_json_text(snapshot);
        });
    });
    // The caller chooses sftpId, and success replies with null, so the caller must keep that id to
    // name the connection in sftp_list_dir.
    table.set_body("sftp_connect", [](const CommandArgs& args) -> Expected<Json> {
        SftpConnectArgs connect;
        VASHEL_ASSIGN_OR_RETURN(connect.sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(connect.host, args.text("host"));
        VASHEL_ASSIGN_OR_RETURN(connect.port, args.u16("port"));
        VASHEL_ASSIGN_OR_RETURN(connect.username, args.text("username"));
        VASHEL_ASSIGN_OR_RETURN(connect.security_type,
                                args.record<SshAuthMethod>("securityType", read_ssh_auth_method));
        // These four may be absent; they are passed on without being matched against securityType
        // here.
        VASHEL_ASSIGN_OR_RETURN(connect.password, args.opt_text("password"));
        VASHEL_ASSIGN_OR_RETURN(connect.key_path, args.opt_text("keyPath"));
        VASHEL_ASSIGN_OR_RETURN(connect.key_value, args.opt_text("keyValue"));
        VASHEL_ASSIGN_OR_RETURN(connect.vault_id, args.opt_text("vaultId"));
        return run_blocking("connect task panicked: {}", [connect]() -> Expected<Json> {
            VASHEL_TRY(sftp_connect(connect));
            return Json();
        });
    });
    table.set_body("sftp_list_dir", [](const CommandArgs& args) -> Expected<ReplyValue> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.opt_text("path"));
        return run_blocking("list task panicked: {}", [sftp_id, path]() -> Expected<ReplyValue> {
            VASHEL_ASSIGN_OR_RETURN(auto snapshot, sftp_list_dir(sftp_id, path));
            return to_json_text(snapshot);
        });
    });
}

}  // namespace vashel
