/*
 * Registers the SFTP commands, whose handlers share one shape: read the arguments in order, return
 * the first read error, then call the transfer function of the same name with the session id
 * first. Apart from disconnect, the outcome goes through text_result or null_result, which sets
 * the form of the reply. No session state is kept here; sftpId is the only link between one
 * command and the next.
 */
#include "app/commands/register.h"
#include "app/commands/results.h"
#include "app/dispatcher.h"
#include "core/runtime.h"
#include "transfer/sftp.h"

namespace vashel {

void register_sftp_commands(CommandTable& table) {
    table.set_body("sftp_disconnect", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        // Nothing is taken from this call, so once sftpId has been read the reply is null whatever
        // the call did.
        sftp_disconnect(sftp_id);
        return Json();
    });
    table.set_body("sftp_copy_to_local", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto remote_path, args.text("remotePath"));
        VASHEL_ASSIGN_OR_RETURN(auto local_dest_dir, args.text("localDestDir"));
        // destName may be left out. It is handed on as an optional, so choosing a name in that
        // case is left to sftp_copy_to_local.
        VASHEL_ASSIGN_OR_RETURN(auto dest_name, args.opt_text("destName"));
        return text_result(sftp_copy_to_local(sftp_id, remote_path, local_dest_dir, dest_name));
    });
    // Mirror of the copy above: the source is now local and the directory remote, with the same
    // optional name.
    table.set_body("sftp_copy_from_local", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto local_path, args.text("localPath"));
        VASHEL_ASSIGN_OR_RETURN(auto remote_dest_dir, args.text("remoteDestDir"));
        VASHEL_ASSIGN_OR_RETURN(auto dest_name, args.opt_text("destName"));
        return text_result(sftp_copy_from_local(sftp_id, local_path, remote_dest_dir, dest_name));
    });
    table.set_body("sftp_read_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        return text_result(sftp_read_text_file(sftp_id, path));
    });
    table.set_body("sftp_write_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // The content arrives whole as one JSON string, and a missing one is refused before the
        // remote file is touched.
        VASHEL_ASSIGN_OR_RETURN(auto content, args.text("content"));
        return null_result(sftp_write_text_file(sftp_id, path, content));
    });
    table.set_body("sftp_delete_item", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        return null_result(sftp_delete_item(sftp_id, path));
    });
    table.set_body("sftp_rename_item", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // The new name travels apart from the path, so how the two are combined is decided in
        // sftp_rename_item.
        VASHEL_ASSIGN_OR_RETURN(auto new_name, args.text("newName"));
        return text_result(sftp_rename_item(sftp_id, path, new_name));
    });
    table.set_body("sftp_create_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto parent_path, args.text("parentPath"));
        // Parent and name are passed on unjoined, here and in sftp_create_file, so this layer
        // builds no remote paths.
        VASHEL_ASSIGN_OR_RETURN(auto name, args.text("name"));
        return text_result(sftp_create_dir(sftp_id, parent_path, name));
    });
    table.set_body("sftp_create_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto parent_path, args.text("parentPath"));
        VASHEL_ASSIGN_OR_RETURN(auto name, args.text("name"));
        return text_result(sftp_create_file(sftp_id, parent_path, name));
    });
    table.set_body("sftp_set_permissions", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // The number is passed on unchanged. JSON has no octal form, so the permission bits 0644
        // have to be sent as decimal 420; sending 644 would mean octal 1204.
        VASHEL_ASSIGN_OR_RETURN(auto mode, args.u32("mode"));
        return null_result(sftp_set_permissions(sftp_id, path, mode));
    });
}

}  // namespace vashel
