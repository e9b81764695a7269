/*
 * Routes named commands to their bodies and picks the thread each call runs on. A call enters
 * through invoke_handler, is looked up in the one shared table, gets a place from its name and
 * session id, and then passes through run_body and to_reply to its reply callback. The table is
 * first filled with placeholder bodies that only check arguments, and registration swaps in the
 * working ones on first use. After that, several threads read the entries without a lock and
 * queued calls hold plain pointers to them, so bodies must be set before calls are queued and the
 * entry list must not change size.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include "app/command_executors.h"
#include "app/commands/register.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "ssh/ssh_session.h"

namespace vashel {

// Runs the reader that fits each kind and drops the value, so only the first error in spec order
// is left. With the spec a:Text, b:Bool and the arguments {"extra":1}, reading `a` fails and `b`
// is not tried. Members that no spec entry names are not looked at, so extra ones pass, and an
// empty spec succeeds.
Status extract_args_by_spec(const CommandArgs& args, const std::vector<ArgSpec>& spec) {
    // Converter for the record kinds. It turns down null alone, so an object, a list or a plain
    // number passes here, and checking the inner shape is left to the command's body.
    auto non_null = [](const Json& v) -> Expected<Json> {
        if (v.is_null()) return unexpected(json_type_message(v, "a value"));
        return v;
    };
    // The readers return results with different value types. This reduces them to a Status, so one
    // variable can carry the outcome of any case in the switch.
    auto check = [](const auto& result) -> Status {
        if (!result.has_value()) return unexpected(result.error());
        return {};
    };
    for (const ArgSpec& arg : spec) {
        // Starts as success, which is what a kind without a reader leaves in place.
        Status step;
        switch (arg.kind) {
            case ArgKind::Text: step = check(args.text(arg.key)); break;
            case ArgKind::OptText: step = check(args.opt_text(arg.key)); break;
            case ArgKind::U16: step = check(args.u16(arg.key)); break;
            case ArgKind::U32: step = check(args.u32(arg.key)); break;
            case ArgKind::OptU32: step = check(args.opt_u32(arg.key)); break;
            case ArgKind::OptU64: step = check(args.opt_u64(arg.key)); break;
            case ArgKind::OptI64: step = check(args.opt_i64(arg.key)); break;
            case ArgKind::Bool: step = check(args.boolean(arg.key)); break;
            case ArgKind::OptBool: step = check(args.opt_bool(arg.key)); break;
            case ArgKind::Texts: step = check(args.texts(arg.key)); break;
            case ArgKind::Record: step = check(args.record<Json>(arg.key, non_null)); break;
            case ArgKind::OptRecord: step = check(args.opt_record<Json>(arg.key, non_null)); break;
            case ArgKind::Any: step = check(args.any(arg.key)); break;
            // These two kinds read nothing from the call, so `step` stays successful. A page that
            // leaves out `state` or `app` gets no missing-key error for it.
            case ArgKind::ClipboardState:
            case ArgKind::AppHandle: break;
        }
        VASHEL_TRY(step);
    }
    return {};
}

namespace {

using K = ArgKind;
// The mode decides the route only for calls without a session executor. invoke_handler tests Async
// together with the General kind, so an S and an A command that name the same SFTP session both
// queue on that session's executor.
constexpr CommandMode S = CommandMode::Sync;
constexpr CommandMode A = CommandMode::Async;

// The S3 commands carry their endpoint and keys in each call instead of a session id, which is why
// call_place has no S3 case. These four come first in the spec, so a call that lacks several keys
// is told about `endpoint` first.
std::vector<ArgSpec> s3_base() {
    return {
        {"endpoint", K::Text}, {"region", K::Text}, {"accessKey", K::Text}, {"secretKey", K::Text}};
}
// Builds the list in the order in which missing keys are reported: the base four, then the
// required bucket, then the command's own arguments. For {remotePath} the result is endpoint,
// region, accessKey, secretKey, bucket, remotePath.
std::vector<ArgSpec> s3_bucket(std::vector<ArgSpec> more) {
    std::vector<ArgSpec> out = s3_base();
    out.push_back({"bucket", K::Text});
    out.insert(out.end(), more.begin(), more.end());
    return out;
}
// Puts the command's own arguments between the required repoRoot and the optional workspaceEnv:
// {paths} becomes repoRoot, paths, workspaceEnv. git_resolve_repo does not use this helper,
// because it takes a `cwd` in place of a repoRoot.
std::vector<ArgSpec> git_args(std::vector<ArgSpec> more) {
    std::vector<ArgSpec> out = {{"repoRoot", K::Text}};
    out.insert(out.end(), more.begin(), more.end());
    out.push_back({"workspaceEnv", K::OptText});
    return out;
}
// Shared by db_test_connection and db_connect, so a change here alters the check of both. The
// first six keys are required and the last four are optional. The other database commands take a
// `configId` instead of these details.
std::vector<ArgSpec> db_conn_args() {
    return {{"id", K::Text},          {"name", K::Text},   {"driver", K::Text},
            {"host", K::Text},        {"port", K::U16},    {"user", K::Text},
            {"database", K::OptText}, {"ssl", K::OptText}, {"vaultId", K::OptText},
            {"password", K::OptText}};
}

// Each row holds a name, a mode, the argument list and an empty body that the constructor fills.
// The number beside a row counts from 1, so row 55, tunnel_start, sits at index 54. Names and keys
// are string_views onto literals, which live as long as the program; a name or key taken from a
// temporary string would dangle once this function returns.
std::vector<CommandEntry> build_entries() {
    std::vector<CommandEntry> e = {
        /*1*/ {"clipboard_write", S, {{"text", K::Text}, {"state", K::ClipboardState}}, {}},
        /*2*/
        {"terminal_create",
         S,
         {{"sessionId", K::Text},
          {"connection", K::OptRecord},
          {"cols", K::U16},
          {"rows", K::U16},
          {"cwd", K::OptText}},
         {}},
        /*3*/ {"terminal_input", S, {{"sessionId", K::Text}, {"data", K::Text}}, {}},
        /*4*/
        {"terminal_resize", S, {{"sessionId", K::Text}, {"cols", K::U16}, {"rows", K::U16}}, {}},
        /*5*/
        {"terminal_set_flow_control", S, {{"sessionId", K::Text}, {"blocked", K::Bool}}, {}},
        /*6*/ {"terminal_close", S, {{"sessionId", K::Text}}, {}},
        /*7*/ {"get_local_shells", S, {}, {}},
        /*8*/ {"get_terminal_cwd", S, {{"sessionId", K::Text}}, {}},
        /*9*/
        {"ssh_accept_fingerprint",
         S,
         {{"sessionId", K::Text},
          {"accepted", K::Bool},
          {"host", K::Text},
          {"port", K::U16},
          {"fingerprint", K::Text}},
         {}},
        /*10*/ {"ssh_remove_known_host", S, {{"host", K::Text}, {"port", K::U16}}, {}},
        /*11*/
        {"ssh_generate_keypair",
         S,
         {{"keyType", K::Text},
          {"bits", K::U32},
          {"passphrase", K::OptText},
          {"comment", K::OptText}},
         {}},
        /*12*/
        {"ssh_derive_public_key", S, {{"privateKey", K::Text}, {"passphrase", K::OptText}}, {}},
        /*13*/ {"config_load", S, {}, {}},
        /*14*/ {"config_load_with_first_run_flag", S, {}, {}},
        /*15*/ {"config_save", S, {{"config", K::Record}}, {}},
        /*16*/ {"config_read_raw", S, {}, {}},
        /*17*/ {"config_save_raw", S, {{"raw", K::Text}}, {}},
        /*18*/ {"transfer_list_local_dir", A, {{"path", K::OptText}}, {}},
        /*19*/ {"transfer_stat_items", S, {{"paths", K::Texts}}, {}},
        /*20*/
        {"transfer_copy_local_item",
         S,
         {{"sourcePath", K::Text}, {"destinationDir", K::Text}, {"destName", K::OptText}},
         {}},
        /*21*/
        {"transfer_enqueue_local_copy",
         S,
         {{"sourcePath", K::Text},
          {"destinationDir", K::Text},
          {"destName", K::OptText},
          {"app", K::AppHandle}},
         {}},
        /*22*/
        {"transfer_enqueue_sftp_download",
         S,
         {{"sftpId", K::Text},
          {"remotePath", K::Text},
          {"localDestDir", K::Text},
          {"destName", K::OptText},
          {"app", K::AppHandle}},
         {}},
        /*23*/
        {"transfer_enqueue_sftp_upload",
         S,
         {{"sftpId", K::Text},
          {"localPath", K::Text},
          {"remoteDestDir", K::Text},
          {"destName", K::OptText},
          {"app", K::AppHandle}},
         {}},
        /*24*/
        {"transfer_enqueue_s3_download",
         S,
         s3_bucket({{"remotePath", K::Text}, {"localDest", K::Text}, {"app", K::AppHandle}}),
         {}},
        /*25*/
        {"transfer_enqueue_s3_upload",
         S,
         s3_bucket({{"localPath", K::Text},
                    {"remoteDestDir", K::Text},
                    {"destName", K::OptText},
                    {"app", K::AppHandle}}),
         {}},
        /*26*/ {"transfer_cancel_job", S, {{"jobId", K::Text}}, {}},
        /*27*/ {"transfer_read_text_file", S, {{"path", K::Text}}, {}},
        /*28*/
        {"transfer_write_text_file",
         S,
         {{"path", K::Text}, {"content", K::Text}, {"encoding", K::OptText}},
         {}},
        /*29*/ {"read_file_data", S, {{"path", K::Text}, {"maxBytes", K::OptU64}}, {}},
        /*30*/ {"read_file_base64", S, {{"path", K::Text}, {"maxBytes", K::OptU64}}, {}},
        /*31*/ {"transfer_delete_item", S, {{"path", K::Text}}, {}},
        /*32*/ {"transfer_rename_item", S, {{"path", K::Text}, {"newName", K::Text}}, {}},
        /*33*/ {"transfer_create_dir", S, {{"parentPath", K::Text}, {"name", K::Text}}, {}},
        /*34*/ {"transfer_create_file", S, {{"parentPath", K::Text}, {"name", K::Text}}, {}},
        /*35*/ {"transfer_set_permissions", S, {{"path", K::Text}, {"mode", K::U32}}, {}},
        /*36*/
        {"sftp_connect",
         A,
         {{"sftpId", K::Text},
          {"host", K::Text},
          {"port", K::U16},
          {"username", K::Text},
          {"securityType", K::Record},
          {"password", K::OptText},
          {"keyPath", K::OptText},
          {"keyValue", K::OptText},
          {"vaultId", K::OptText}},
         {}},
        /*37*/ {"sftp_disconnect", S, {{"sftpId", K::Text}}, {}},
        /*38*/ {"sftp_list_dir", A, {{"sftpId", K::Text}, {"path", K::OptText}}, {}},
        /*39*/
        {"sftp_copy_to_local",
         S,
         {{"sftpId", K::Text},
          {"remotePath", K::Text},
          {"localDestDir", K::Text},
          {"destName", K::OptText}},
         {}},
        /*40*/
        {"sftp_copy_from_local",
         S,
         {{"sftpId", K::Text},
          {"localPath", K::Text},
          {"remoteDestDir", K::Text},
          {"destName", K::OptText}},
         {}},
        /*41*/ {"sftp_read_text_file", S, {{"sftpId", K::Text}, {"path", K::Text}}, {}},
        /*42*/
        {"sftp_write_text_file",
         S,
         {{"sftpId", K::Text}, {"path", K::Text}, {"content", K::Text}},
         {}},
        /*43*/ {"sftp_delete_item", S, {{"sftpId", K::Text}, {"path", K::Text}}, {}},
        /*44*/
        {"sftp_rename_item", S, {{"sftpId", K::Text}, {"path", K::Text}, {"newName", K::Text}}, {}},
        /*45*/
        {"sftp_create_dir",
         S,
         {{"sftpId", K::Text}, {"parentPath", K::Text}, {"name", K::Text}},
         {}},
        /*46*/
        {"sftp_create_file",
         S,
         {{"sftpId", K::Text}, {"parentPath", K::Text}, {"name", K::Text}},
         {}},
        /*47*/
        {"sftp_set_permissions", S, {{"sftpId", K::Text}, {"path", K::Text}, {"mode", K::U32}}, {}},
        /*48*/
        {"start_watch_dir",
         A,
         {{"path", K::Text}, {"watchId", K::Text}, {"app", K::AppHandle}},
         {}},
        /*49*/ {"stop_watch_dir", S, {{"watchId", K::Text}}, {}},
        /*50*/
        {"search_text",
         A,
         {{"rootPath", K::Text},
          {"query", K::Text},
          {"includePatterns", K::OptText},
          {"excludePatterns", K::OptText},
          {"regex", K::Bool}},
         {}},
        /*51*/ {"vault_auto_unlock", S, {{"config", K::Record}}, {}},
        /*52*/
        {"vault_unlock",
         S,
         {{"config", K::Record}, {"password", K::Text}, {"rememberVault", K::Bool}},
         {}},
        /*53*/ {"vault_set_entries", S, {{"config", K::Record}, {"entries", K::Record}}, {}},
        /*54*/
        {"vault_change_password",
         S,
         {{"config", K::Record}, {"currentPassword", K::OptText}, {"newPassword", K::Text}},
         {}},
        /*55*/
        {"tunnel_start",
         A,
         {{"id", K::Text}, {"password", K::OptText}, {"keyValue", K::OptText}},
         {}},
        /*56*/ {"tunnel_stop", A, {{"id", K::Text}}, {}},
        /*57*/ {"tunnel_list", A, {}, {}},
        /*58*/ {"tunnel_start_all_enabled", A, {}, {}},
        /*59*/ {"audit_log_read", S, {{"limit", K::OptU64}}, {}},
        /*60*/ {"audit_log_clear", S, {}, {}},
        /*61*/ {"s3_list_buckets", A, s3_base(), {}},
        /*62*/
        {"s3_list_dir",
         A,
         s3_bucket({{"path", K::OptText},
                    {"delimiter", K::OptText},
                    {"continuationToken", K::OptText},
                    {"maxKeys", K::OptU32}}),
         {}},
        /*63*/ {"s3_test_connection", A, {}, {}},
        /*64*/
        {"s3_download_file", A, s3_bucket({{"remotePath", K::Text}, {"localDest", K::Text}}), {}},
        /*65*/
        {"s3_upload_file",
         A,
         s3_bucket({{"localPath", K::Text}, {"remoteDestDir", K::Text}, {"destName", K::OptText}}),
         {}},
        /*66*/
        {"s3_delete_object", A, s3_bucket({{"remotePath", K::Text}, {"isDir", K::OptBool}}), {}},
        /*67*/
        {"s3_rename_object",
         A,
         s3_bucket({{"remotePath", K::Text}, {"newName", K::Text}, {"isDir", K::OptBool}}),
         {}},
        /*68*/ {"s3_create_folder", A, s3_bucket({{"remotePath", K::Text}}), {}},
        /*69*/ {"s3_create_file", A, s3_bucket({{"remotePath", K::Text}}), {}},
        /*70*/ {"s3_read_text_file", A, s3_bucket({{"remotePath", K::Text}}), {}},
        /*71*/
        {"s3_write_text_file", A, s3_bucket({{"remotePath", K::Text}, {"content", K::Text}}), {}},
        /*72*/
        {"ftp_connect",
         A,
         {{"ftpId", K::Text},
          {"host", K::Text},
          {"port", K::U16},
          {"username", K::Text},
          {"password", K::OptText},
          {"vaultId", K::OptText}},
         {}},
        /*73*/ {"ftp_disconnect", S, {{"ftpId", K::Text}}, {}},
        /*74*/ {"ftp_list_dir", A, {{"ftpId", K::Text}, {"path", K::OptText}}, {}},
        /*75*/
        {"ftp_download_file",
         S,
         {{"ftpId", K::Text},
          {"remotePath", K::Text},
          {"localDestDir", K::Text},
          {"destName", K::OptText}},
         {}},
        /*76*/
        {"ftp_upload_file",
         S,
         {{"ftpId", K::Text},
          {"localPath", K::Text},
          {"remoteDestDir", K::Text},
          {"destName", K::OptText}},
         {}},
        /*77*/
        {"ftp_delete_item", S, {{"ftpId", K::Text}, {"path", K::Text}, {"isDir", K::Bool}}, {}},
        /*78*/
        {"ftp_rename_item", S, {{"ftpId", K::Text}, {"path", K::Text}, {"newName", K::Text}}, {}},
        /*79*/
        {"ftp_create_dir", S, {{"ftpId", K::Text}, {"parentPath", K::Text}, {"name", K::Text}}, {}},
        /*80*/
        {"ftp_create_file",
         S,
         {{"ftpId", K::Text}, {"parentPath", K::Text}, {"name", K::Text}},
         {}},
        /*81*/ {"ftp_read_text_file", S, {{"ftpId", K::Text}, {"path", K::Text}}, {}},
        /*82*/
        {"ftp_write_text_file",
         S,
         {{"ftpId", K::Text}, {"path", K::Text}, {"content", K::Text}},
         {}},
        /*83*/
        {"ftp_test_connection",
         A,
         {{"host", K::Text},
          {"port", K::U16},
          {"username", K::Text},
          {"password", K::OptText},
          {"vaultId", K::OptText}},
         {}},
        /*84*/ {"updater_supported", S, {}, {}},
        /*85*/ {"set_menu_enabled", S, {{"enabled", K::Bool}}, {}},
        /*86*/ {"open_url", S, {{"url", K::Text}}, {}},
        /*87*/ {"account_read_token", S, {}, {}},
        /*88*/ {"account_write_token", S, {{"token", K::Text}}, {}},
        /*89*/ {"account_delete_token", S, {}, {}},
        /*90*/ {"account_console_url", S, {}, {}},
        /*91*/ {"mcp_server_start", S, {}, {}},
        /*92*/ {"mcp_server_stop", S, {}, {}},
        /*93*/ {"mcp_server_status", S, {}, {}},
        /*94*/ {"install_mcp_claude", S, {{"exePath", K::Text}}, {}},
        /*95*/ {"install_mcp_cursor", S, {{"exePath", K::Text}}, {}},
        /*96*/ {"install_mcp_opencode", S, {{"exePath", K::Text}}, {}},
        /*97*/ {"install_mcp_codex", S, {{"exePath", K::Text}}, {}},
        /*98*/ {"get_executable_path", S, {}, {}},
        /*99*/ {"db_test_connection", A, db_conn_args(), {}},
        /*100*/ {"db_connect", A, db_conn_args(), {}},
        /*101*/ {"db_disconnect", A, {{"configId", K::Text}}, {}},
        /*102*/ {"db_list_databases", A, {{"configId", K::Text}, {"database", K::OptText}}, {}},
        /*103*/ {"db_list_schemas", A, {{"configId", K::Text}, {"database", K::Text}}, {}},
        /*104*/
        {"db_list_objects",
         A,
         {{"configId", K::Text}, {"database", K::Text}, {"schema", K::Text}},
         {}},
        /*105*/
        {"db_get_table_columns",
         A,
         {{"configId", K::Text}, {"database", K::Text}, {"schema", K::Text}, {"table", K::Text}},
         {}},
        /*106*/
        {"db_query_table",
         A,
         {{"configId", K::Text},
          {"database", K::Text},
          {"schema", K::Text},
          {"table", K::Text},
          {"filter", K::OptText},
          {"orderBy", K::OptText},
          {"limit", K::OptI64},
          {"offset", K::OptI64}},
         {}},
        /*107*/
        {"db_execute_query",
         A,
         {{"configId", K::Text}, {"database", K::Text}, {"sql", K::Text}, {"allowDdl", K::OptBool}},
         {}},
        /*108*/ {"db_update_row", A, {{"configId", K::Text}, {"payload", K::Record}}, {}},
        /*109*/ {"db_insert_row", A, {{"configId", K::Text}, {"payload", K::Record}}, {}},
        /*110*/ {"git_resolve_repo", A, {{"cwd", K::Text}, {"workspaceEnv", K::OptText}}, {}},
        /*111*/ {"git_status", A, git_args({}), {}},
        /*112*/ {"git_diff", A, git_args({{"path", K::OptText}, {"staged", K::Bool}}), {}},
        /*113*/ {"git_diff_content", A, git_args({{"path", K::Text}, {"staged", K::Bool}}), {}},
        /*114*/ {"git_stage", A, git_args({{"paths", K::Texts}}), {}},
        /*115*/ {"git_unstage", A, git_args({{"paths", K::Texts}}), {}},
        /*116*/ {"git_discard", A, git_args({{"entries", K::Record}}), {}},
        /*117*/ {"git_commit", A, git_args({{"message", K::Text}}), {}},
        /*118*/ {"git_push", A, git_args({}), {}},
        /*119*/ {"git_list_refs", A, git_args({}), {}},
        /*120*/ {"git_list_remotes", A, git_args({}), {}},
        /*121*/
        {"git_push_set_upstream", A, git_args({{"remote", K::Text}, {"branch", K::Text}}), {}},
        /*122*/ {"git_pull", A, git_args({}), {}},
        /*123*/ {"git_fetch", A, git_args({}), {}},
        /*124*/
        {"git_log",
         A,
         git_args({{"limit", K::OptU32},
                   {"beforeSha", K::OptText},
                   {"skip", K::OptU32},
                   {"scope", K::OptText}}),
         {}},
        /*125*/ {"git_check_ignore", A, git_args({{"paths", K::Texts}}), {}},
        /*126*/ {"git_commit_stat", A, git_args({{"sha", K::Text}}), {}},
        /*127*/ {"db_delete_rows", A, {{"configId", K::Text}, {"payload", K::Record}}, {}},
        /*128*/
        {"db_batch_save",
         A,
         {{"configId", K::Text},
          {"database", K::Text},
          {"updates", K::Record},
          {"inserts", K::Record},
          {"deletes", K::Record}},
         {}},
        /*129*/ {"notes_init", A, {}, {}},
        /*130*/ {"notes_list", A, {}, {}},
        /*131*/ {"notes_tree", A, {}, {}},
        /*132*/ {"notes_count", A, {}, {}},
        /*133*/ {"notes_read", A, {{"path", K::Text}}, {}},
        /*134*/ {"notes_write", A, {{"path", K::Text}, {"content", K::Text}}, {}},
        /*135*/ {"notes_create", A, {{"input", K::Record}}, {}},
        /*136*/ {"notes_create_dir", A, {{"dirPath", K::Text}}, {}},
        /*137*/
        {"notes_rename",
         A,
         {{"oldPath", K::Text}, {"newName", K::Text}, {"newDir", K::OptText}},
         {}},
        /*138*/ {"notes_delete", A, {{"path", K::Text}}, {}},
        /*139*/ {"notes_search", A, {{"query", K::Text}}, {}},
        /*140*/ {"notes_backlinks", A, {{"path", K::Text}}, {}},
        /*141*/ {"notes_tags", A, {}, {}},
        /*142*/ {"notes_reindex", A, {}, {}},
        /*143*/
        {"notes_attach_write",
         A,
         {{"notePath", K::Text}, {"originalName", K::Text}, {"data", K::Text}},
         {}},
        /*144*/ {"theme_list_custom", S, {}, {}},
        /*145*/ {"theme_save_custom", S, {{"theme", K::Any}}, {}},
        /*146*/ {"theme_delete_custom", S, {{"id", K::Text}}, {}},
    };
    // s3_test_connection takes the base four and an optional bucket.
    for (auto& entry : e) {
        // Row 63 has an empty list above and gets its five arguments here. s3_bucket does not fit,
        // since it adds `bucket` as a required text, while here the connection can be tested
        // without naming one.
        if (entry.name == "s3_test_connection") {
            entry.args = s3_base();
            entry.args.push_back({"bucket", K::OptText});
        }
    }
    return e;
}

}  // namespace

// Gives each entry a placeholder body, so that a call to a command nobody registered still gets an
// answer. A table built directly through this constructor has only placeholders; instance() is
// what adds the registered bodies.
CommandTable::CommandTable() : m_entries(build_entries()) {
    for (CommandEntry& entry : m_entries) {
        const std::string name(entry.name);
        // The lambda captures its own copies of the name and the spec, so the body does not depend
        // on the address of the entry it is stored in.
        const std::vector<ArgSpec> spec = entry.args;
        entry.body = [name, spec](const CommandArgs& args) -> Expected<Json> {
            // Argument errors come before the notice below. With this placeholder, db_update_row
            // called with {} is told that `configId` is missing; with both keys present it answers
            // "command db_update_row is not available yet".
            VASHEL_TRY(extract_args_by_spec(args, spec));
            return unexpected(fmt::format("command {} is not available yet", name));
        };
    }
}

// The initialiser of a function-local static runs once, even when several threads arrive together,
// and the others wait for it. The table is allocated with new and not deleted, so entry pointers
// held by queued calls stay valid while the process exits.
CommandTable& CommandTable::instance() {
    static CommandTable* table = [] {
        // The SSH library initialises once, before command threads exist.
        ssh_library_init();
        auto* t = new CommandTable();
        // Registration has to work on the table passed to it. Calling instance() from inside would
        // enter the initialiser of the same static again, which C++ leaves undefined.
        register_all_commands(*t);
        return t;
    }();
    return *table;
}

// The match is exact in case and length: "Config_load" and "config_load " both give null. The
// pointer refers into m_entries and stays good while the list keeps its size; set_body changes an
// entry in place and does not move it.
const CommandEntry* CommandTable::find(std::string_view name) const {
    for (const CommandEntry& entry : m_entries) {
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    }
    return nullptr;
}

// Only the body changes; name, mode and argument list stay as build_entries made them. Nothing
// here guards against another thread running the old body at the same moment, so this belongs to
// the registration step inside instance().
void CommandTable::set_body(std::string_view name, CommandBody body) {
    for (CommandEntry& entry : m_entries) {
        if (entry.name == name) {
            entry.body = std::move(body);
            return;
        }
    }
    // A registration under a misspelt name ends the process instead of leaving a body that no call
    // can reach. The name is logged first because abort does not return.
    log_line("vashel", fmt::format("no command named {}", name));
    std::abort();
}

// invoke_handler sends no reply for an unknown name, so its caller uses this text to build one.
std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

namespace {

// A failure becomes ok = false with the error text as a JSON string and an empty `text`. A success
// moves both the value and the ready-written JSON text across, so a large answer is neither copied
// nor parsed again.
Reply to_reply(Expected<ReplyValue> outcome) {
    if (!outcome.has_value()) return Reply{false, Json(std::move(outcome).error())};
    ReplyValue answer = std::move(outcome).value();
    return Reply{true, std::move(answer.value), std::move(answer.text)};
}

// Brings each way a call can end, whether a refusal, an error from the body or an exception, into
// one result type, so that answer has a reply to send in all these cases.
Expected<ReplyValue> run_body(const CommandEntry& entry, const InvokeRecord& record) {
    // A null pointer tells CommandArgs that the call carried bytes, so reading a key fails with
    // the bytes-payload error. Otherwise it points into the record, which has to stay alive while
    // the body runs.
    CommandArgs args(record.command, record.raw_body ? nullptr : &record.args);
    // This comes before the body and its own argument checks, so it wins over a missing key: a
    // git_discard call without repoRoot but with `untracked` given twice is told about the
    // duplicate field.
    if (record.repeated_key) {
        const std::string& key = *record.repeated_key;
        return unexpected(args.error_text(key, fmt::format("duplicate field `{}`", key)));
    }
    // The reply is sent only after this function returns. An exception that got past here would
    // leave the page waiting for an answer and would travel on into the executor, the task or, for
    // a disconnect, the calling thread.
    try {
        return entry.body(args);
    } catch (const std::exception& e) {
        return unexpected(fmt::format("command {} failed: {}", entry.name, e.what()));
    } catch (...) {
        // Something thrown that is not a std::exception carries no text to pass on, so only the
        // command is named.
        return unexpected(fmt::format("command {} failed", entry.name));
    }
}

// Where a call runs: on the calling thread for the two disconnects (they cancel a busy session
// at once), on the executor of the terminal, SFTP or FTP session it names (its connect and
// listing included), else on the general executor (synchronous) or as a task (asynchronous).
struct CallPlace {
    // When this is set, `executor` still names the session, because the disconnect is run a second
    // time there. A place built with {} means the general route, so it relies on General being the
    // default kind of an ExecutorKey.
    bool calling_thread = false;
    ExecutorKey executor;
};

// A list rather than a prefix test, since get_terminal_cwd does not begin with "terminal_". A new
// command that must keep its order with a terminal's other calls has to be added here.
// ssh_accept_fingerprint also takes a sessionId but is not listed, so it goes to the general
// executor and does not wait behind that session's calls.
bool is_terminal_command(std::string_view name) {
    static constexpr std::string_view kNames[] = {"terminal_create", "terminal_input",
                                                  "terminal_resize", "terminal_set_flow_control",
                                                  "terminal_close",  "get_terminal_cwd"};
    for (std::string_view known : kNames) {
        if (known == name) return true;
    }
    return false;
}

// Works from the name first and the session id second. sftp_list_dir with {"sftpId":"a"} gets the
// SFTP executor "a". transfer_enqueue_sftp_download has an sftpId too, but its name does not start
// with "sftp_", so it takes the general route.
CallPlace call_place(std::string_view name, const InvokeRecord& record) {
    // Without a usable id, as with a byte body, arguments that are not an object, a missing key or
    // {"sftpId":5}, this falls back to the general place. It raises no error itself; the call goes
    // on and the command's own argument check words the answer.
    auto keyed = [&](ExecutorKind kind, std::string_view id_key) -> CallPlace {
        if (record.raw_body || !record.args.is_object()) return {};
        auto id = record.args.find(id_key);
        if (id == record.args.end() || !id->is_string()) return {};
        return {false, {kind, id->get<std::string>()}};
    };
    // Has to come before the prefix tests. "sftp_disconnect" also starts with "sftp_" and would
    // otherwise queue behind the very calls it is meant to cancel.
    if (name == "sftp_disconnect" || name == "ftp_disconnect") {
        // Only two names reach this point, so the first letter is enough to tell them apart.
        CallPlace place = keyed(name[0] == 's' ? ExecutorKind::Sftp : ExecutorKind::Ftp,
                                name[0] == 's' ? "sftpId" : "ftpId");
        // Set even when keyed found no id. The call then still answers on the calling thread, and
        // the General kind makes invoke_handler skip the second run.
        place.calling_thread = true;
        return place;
    }
    if (is_terminal_command(name)) return keyed(ExecutorKind::Terminal, "sessionId");
    if (name.starts_with("sftp_")) return keyed(ExecutorKind::Sftp, "sftpId");
    // ftp_test_connection matches this prefix but has no ftpId among its arguments, so keyed falls
    // back and the call, being asynchronous, runs as a task.
    if (name.starts_with("ftp_")) return keyed(ExecutorKind::Ftp, "ftpId");
    return {};
}

// Runs the body and replies on the same thread. The callback may be empty, as in the second run of
// a disconnect; the outcome is then dropped, where calling an empty std::function would throw.
void answer(const CommandEntry& entry, InvokeRecord& record) {
    Reply reply = to_reply(run_body(entry, record));
    if (record.reply) record.reply(std::move(reply));
}

}  // namespace

std::string shutting_down_text() {
    return "the application is shutting down";
}

// True means that the name is known, not that the command worked: failures travel in the reply,
// and so does a refusal at shut-down. The record is taken by value so that it can be moved into
// the queued work.
bool invoke_handler(InvokeRecord record) {
    const CommandEntry* entry = CommandTable::instance().find(record.command);
    if (entry == nullptr) return false;
    // Worked out before the record is moved away below, since it reads the arguments. The key
    // holds its own copy of the session id.
    const CallPlace place = call_place(entry->name, record);
    if (place.calling_thread) {
        // Copied without the reply callback, so the page is answered once although the body runs
        // twice.
        InvokeRecord again;
        again.command = record.command;
        again.args = record.args;
        again.raw_body = record.raw_body;
        // Runs before the second pass is queued, so the session is cancelled at once and the reply
        // is out before this function returns.
        answer(*entry, record);
        // Once more in page order on the session's executor, without a reply: a connect the page
        // made before the disconnect is undone when it has run.
        if (place.executor.kind != ExecutorKind::General) {
            (void)post_to_executor(place.executor, [entry, again = std::move(again)]() mutable {
                answer(*entry, again);
            });
        }
        return true;
    }
    const bool general = place.executor.kind == ExecutorKind::General;
    // An asynchronous call that names a session does not come this way; it stays on that session's
    // executor and keeps its place among the other calls.
    if (entry->mode == CommandMode::Async && general) {
        // Taken on the calling thread, before the task starts, so it covers the general calls made
        // up to now. Read inside the task, it could also take in later ones. If the page calls
        // config_save and then db_connect, the save lies before the mark and db_connect waits for
        // it.
        const uint64_t mark = general_executor_mark();
        Runtime::instance().spawn([entry, mark, record = std::move(record)]() mutable {
            // The mark concerns the general executor alone. Nothing here orders two asynchronous
            // tasks against each other, so they may overlap.
            wait_for_general_executor(mark);
            answer(*entry, record);
        });
        return true;
    }
    // Copied before the record moves into the closure on the next line. If the executor refuses
    // the closure, this copy is the only way left to answer.
    auto reply = record.reply;
    auto call = [entry, record = std::move(record)]() mutable { answer(*entry, record); };
    // Posting must stay the left operand: with the two swapped, a call without a callback would
    // not be queued at all. The two replies exclude each other, since an accepted call answers
    // from the closure and a refused one answers here.
    if (!post_to_executor(place.executor, std::move(call)) && reply)
        reply(Reply{false, Json(shutting_down_text())});
    return true;
}

}  // namespace vashel
