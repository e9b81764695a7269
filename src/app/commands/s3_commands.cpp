/*
 * Binds the s3_* command names to the functions of the S3 module. A body reads the connection
 * arguments first, then its own, and starts the work through run_blocking only when all of them
 * could be read; the first error ends the command and becomes its reply. Endpoint, region and keys
 * come with each request, so no connection or login is kept here between calls. The text given to
 * run_blocking is the error message for a task that breaks down, with {} as the place for the
 * detail.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "core/runtime.h"
#include "s3/s3.h"

namespace vashel {

namespace {

// Collects what each S3 call needs and stops at the first argument that cannot be read. With
// with_bucket false the bucket is not read at all and out.bucket keeps its initial value, so such
// a command works for a page that has no bucket yet.
Expected<S3ConnectionArgs> connection_args(const CommandArgs& args, bool with_bucket = true) {
    S3ConnectionArgs out;
    VASHEL_ASSIGN_OR_RETURN(out.endpoint, args.text("endpoint"));
    VASHEL_ASSIGN_OR_RETURN(out.region, args.text("region"));
    VASHEL_ASSIGN_OR_RETURN(out.access_key, args.text("accessKey"));
    VASHEL_ASSIGN_OR_RETURN(out.secret_key, args.text("secretKey"));
    if (with_bucket) {
        VASHEL_ASSIGN_OR_RETURN(out.bucket, args.text("bucket"));
    }
    return out;
}

// Makes the reply of commands that have nothing to tell: null on success, else the error text. The
// status is taken by const reference, so the temporary that run_blocking returns can be passed
// directly and its error is copied out before it ends.
Expected<Json> null_on_success(const Status& status) {
    if (!status.has_value()) return unexpected(status.error());
    return Json();
}

}  // namespace

void register_s3_commands(CommandTable& table) {
    table.set_body("s3_list_buckets", [](const CommandArgs& args) -> Expected<Json> {
        // Passing false lets the caller list buckets without naming one.
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args, false));
        // The lambda captures by value here and in the bodies below. The task thus owns its
        // arguments and refers to nothing on the stack of this body, wherever it runs.
        VASHEL_ASSIGN_OR_RETURN(auto names, run_blocking("list buckets task panicked: {}",
                                                         [conn] { return s3_list_buckets(conn); }));
        return Json(names);
    });
    table.set_body("s3_list_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        S3ListDirArgs list;
        // The four listing options may be left out, and their absence is handed on, so the
        // defaults are set in s3_list_dir alone. Without a path, for example, the root of the
        // bucket is listed.
        VASHEL_ASSIGN_OR_RETURN(list.path, args.opt_text("path"));
        VASHEL_ASSIGN_OR_RETURN(list.delimiter, args.opt_text("delimiter"));
        VASHEL_ASSIGN_OR_RETURN(list.continuation_token, args.opt_text("continuationToken"));
        VASHEL_ASSIGN_OR_RETURN(list.max_keys, args.opt_u32("maxKeys"));
        VASHEL_ASSIGN_OR_RETURN(auto snapshot, run_blocking("list task panicked: {}", [conn, list] {
                                    return s3_list_dir(conn, list);
                                }));
        return to_json(snapshot);
    });
    table.set_body("s3_test_connection", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args, false));
        // The bucket is read here as an optional value, since connection_args would turn a missing
        // one into an error. It travels beside conn, whose own bucket stays unset.
        VASHEL_ASSIGN_OR_RETURN(auto bucket, args.opt_text("bucket"));
        // A check that reaches a negative result is still a successful command: the reply is an
        // object with "ok" false and a message. The page has to look at that field and not only at
        // whether the command failed.
        VASHEL_ASSIGN_OR_RETURN(
            auto result, run_blocking("test connection task panicked: {}",
                                      [conn, bucket] { return s3_test_connection(conn, bucket); }));
        return to_json(result);
    });
    table.set_body("s3_download_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remotePath"));
        VASHEL_ASSIGN_OR_RETURN(auto local, args.text("localDest"));
        // The default capture copies just the variables that the lambda uses, here conn, remote
        // and local.
        VASHEL_ASSIGN_OR_RETURN(auto path, run_blocking("download task panicked: {}", [=] {
                                    return s3_download_file(conn, remote, local);
                                }));
        return Json(path);
    });
    table.set_body("s3_upload_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto local, args.text("localPath"));
        VASHEL_ASSIGN_OR_RETURN(auto dir, args.text("remoteDestDir"));
        VASHEL_ASSIGN_OR_RETURN(auto name, args.opt_text("destName"));
        VASHEL_ASSIGN_OR_RETURN(auto url, run_blocking("upload task panicked: {}", [=] {
                                    return s3_upload_file(conn, local, dir, name);
                                }));
        return Json(url);
    });
    table.set_body("s3_delete_object", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remotePath"));
        VASHEL_ASSIGN_OR_RETURN(auto is_dir, args.opt_bool("isDir"));
        return null_on_success(run_blocking("delete task panicked: {}", [=] {
            // A missing isDir means a single object. This matters because a key and a folder may
            // share a name: "bulk" without isDir removes the object "bulk" and leaves "bulk/..."
            // alone.
            return s3_delete_object(conn, remote, is_dir.value_or(false));
        }));
    });
    table.set_body("s3_rename_object", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remotePath"));
        VASHEL_ASSIGN_OR_RETURN(auto new_name, args.text("newName"));
        VASHEL_ASSIGN_OR_RETURN(auto is_dir, args.opt_bool("isDir"));
        // The reply is the new path in the form /bucket/key, as listings give it, so the page can
        // go on with it directly.
        VASHEL_ASSIGN_OR_RETURN(auto path, run_blocking("rename task panicked: {}", [=] {
                                    return s3_rename_object(conn, remote, new_name,
                                                            is_dir.value_or(false));
                                }));
        return Json(path);
    });
    table.set_body("s3_create_folder", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remotePath"));
        return null_on_success(run_blocking("create folder task panicked: {}",
                                            [=] { return s3_create_folder(conn, remote); }));
    });
    table.set_body("s3_create_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remotePath"));
        return null_on_success(run_blocking("create file task panicked: {}",
                                            [=] { return s3_create_file(conn, remote); }));
    });
    table.set_body("s3_read_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remotePath"));
        // JSON text must be UTF-8, and s3_read_text_file answers an error for an object that is
        // not, so such bytes do not get as far as the Json value.
        VASHEL_ASSIGN_OR_RETURN(auto text, run_blocking("read task panicked: {}", [=] {
                                    return s3_read_text_file(conn, remote);
                                }));
        return Json(text);
    });
    table.set_body("s3_write_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto conn, connection_args(args));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remotePath"));
        // The content must be present but may be empty; an empty string stores an empty object.
        VASHEL_ASSIGN_OR_RETURN(auto content, args.text("content"));
        return null_on_success(run_blocking(
            "write task panicked: {}", [=] { return s3_write_text_file(conn, remote, content); }));
    });
}

}  // namespace vashel
