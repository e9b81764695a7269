/*
 * Binds the FTP command names to bodies that unpack the arguments, call the FTP layer and turn its
 * result into a reply. Arguments are read one by one and the first bad one ends the body, so the
 * reading order decides which key an error names. Apart from the connection test, the commands
 * find their session by the caller's `ftpId`. Connect, list and test go through run_blocking; the
 * others call the FTP layer directly.
 */
#include "app/commands/register.h"
#include "app/commands/results.h"
#include "app/dispatcher.h"
#include "core/runtime.h"
#include "ftp/ftp.h"

namespace vashel {

namespace {

// Shared by connect and the connection test. Password and `vaultId` may be absent, the other three
// are required. `ftpId` is left to the caller, because a connection test has no session.
Expected<FtpLogin> login_args(const CommandArgs& args) {
    FtpLogin login;
    VASHEL_ASSIGN_OR_RETURN(login.host, args.text("host"));
    VASHEL_ASSIGN_OR_RETURN(login.port, args.u16("port"));
    VASHEL_ASSIGN_OR_RETURN(login.username, args.text("username"));
    VASHEL_ASSIGN_OR_RETURN(login.password, args.opt_text("password"));
    VASHEL_ASSIGN_OR_RETURN(login.vault_id, args.opt_text("vaultId"));
    return login;
}

}  // namespace

void register_ftp_commands(CommandTable& table) {
    table.set_body("ftp_connect", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto login, login_args(args));
        // The lambda captures locals by reference, which holds because run_blocking hands back the
        // result before this body returns. A success is answered with null.
        return null_result(
            run_blocking("connect task panicked: {}", [&] { return ftp_connect(ftp_id, login); }));
    });
    table.set_body("ftp_disconnect", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        // There is no result to check, so an unknown id is answered with null as well.
        ftp_disconnect(ftp_id);
        return Json();
    });
    // Replies with finished JSON text instead of a Json value, hence the different return type. A
    // missing `path` is passed on as absent and lists the directory the session is in.
    table.set_body("ftp_list_dir", [](const CommandArgs& args) -> Expected<ReplyValue> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.opt_text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto snapshot, run_blocking("list task panicked: {}", [&] {
                                    return ftp_list_dir(ftp_id, path);
                                }));
        return to_json_text(snapshot);
    });
    table.set_body("ftp_download_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto remote_path, args.text("remotePath"));
        VASHEL_ASSIGN_OR_RETURN(auto local_dest_dir, args.text("localDestDir"));
        // Optional: without it the local file takes the last component of the remote path. The
        // reply is the full local path.
        VASHEL_ASSIGN_OR_RETURN(auto dest_name, args.opt_text("destName"));
        return text_result(ftp_download_file(ftp_id, remote_path, local_dest_dir, dest_name));
    });
    table.set_body("ftp_upload_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto local_path, args.text("localPath"));
        VASHEL_ASSIGN_OR_RETURN(auto remote_dest_dir, args.text("remoteDestDir"));
        // Optional here as well; the reply is the resulting remote path.
        VASHEL_ASSIGN_OR_RETURN(auto dest_name, args.opt_text("destName"));
        return text_result(ftp_upload_file(ftp_id, local_path, remote_dest_dir, dest_name));
    });
    table.set_body("ftp_delete_item", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // The caller states the kind: true removes a whole tree, false deletes a single file and
        // fails on a directory.
        VASHEL_ASSIGN_OR_RETURN(auto is_dir, args.boolean("isDir"));
        return null_result(ftp_delete_item(ftp_id, path, is_dir));
    });
    table.set_body("ftp_rename_item", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // A bare name rather than a path; the item stays in its directory and the reply is its new
        // full path.
        VASHEL_ASSIGN_OR_RETURN(auto new_name, args.text("newName"));
        return text_result(ftp_rename_item(ftp_id, path, new_name));
    });
    table.set_body("ftp_create_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        // A blank parent stands for the root.
        VASHEL_ASSIGN_OR_RETURN(auto parent_path, args.text("parentPath"));
        VASHEL_ASSIGN_OR_RETURN(auto name, args.text("name"));
        return text_result(ftp_create_dir(ftp_id, parent_path, name));
    });
    table.set_body("ftp_create_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto parent_path, args.text("parentPath"));
        VASHEL_ASSIGN_OR_RETURN(auto name, args.text("name"));
        return text_result(ftp_create_file(ftp_id, parent_path, name));
    });
    table.set_body("ftp_read_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // The whole file travels in the reply, so the FTP layer refuses files above its size limit
        // or with invalid UTF-8.
        return text_result(ftp_read_text_file(ftp_id, path));
    });
    table.set_body("ftp_write_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto ftp_id, args.text("ftpId"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto content, args.text("content"));
        return null_result(ftp_write_text_file(ftp_id, path, content));
    });
    table.set_body("ftp_test_connection", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto login, login_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto result, run_blocking("test connection task panicked: {}", [&] {
                                    return ftp_test_connection(login);
                                }));
        // A refused login or connection is still a successful reply, carrying `ok: false` and a
        // message. Failures such as an unresolvable host leave through the macro as command
        // errors.
        return to_json(result);
    });
}

}  // namespace vashel
