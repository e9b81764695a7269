/*
 * Binds the git command names to bodies in the CommandTable. A body pulls its arguments out of
 * CommandArgs by key, leaves with the error of the first one that cannot be read, and otherwise
 * hands the values to a function in the git namespace whose result becomes the reply. The bodies
 * capture nothing and share no state, so anything a call needs arrives in its arguments. The
 * optional workspaceEnv is passed through unchanged as the last parameter.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "git/git.h"

namespace vashel {

// The key strings are the contract with callers, so renaming one breaks them without a compile
// error. Reading order decides which error is seen: git_diff called with only repoRoot passes the
// optional path and then fails on staged.
void register_git_commands(CommandTable& table) {
    // Takes cwd instead of repoRoot because the root is what it finds: started from a
    // subdirectory, it answers with the top of the working copy.
    table.set_body("git_resolve_repo", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto cwd, args.text("cwd"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::resolve_repo(cwd, env);
    });
    // The return type is spelled out because a lambda cannot deduce one type from both an error
    // return and a differently typed result. Here and in git_log it is ReplyValue, not Json.
    table.set_body("git_status", [](const CommandArgs& args) -> Expected<ReplyValue> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::status(root, env);
    });
    table.set_body("git_diff", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        // Optional here, whereas git_diff_content demands a path because it answers with the two
        // contents of a single file.
        VASHEL_ASSIGN_OR_RETURN(auto path, args.opt_text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto staged, args.boolean("staged"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::diff(root, path, staged, env);
    });
    table.set_body("git_diff_content", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto staged, args.boolean("staged"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::diff_content(root, path, staged, env);
    });
    table.set_body("git_stage", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto paths, args.texts("paths"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        // The list is moved out, so paths must not be read after this call.
        return git::stage(root, std::move(paths), env);
    });
    table.set_body("git_unstage", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto paths, args.texts("paths"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::unstage(root, std::move(paths), env);
    });
    table.set_body("git_discard", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        // The reader turns the JSON into typed entries before git::discard runs, so a malformed
        // entry, such as one lacking untracked, ends the call with no file touched.
        VASHEL_ASSIGN_OR_RETURN(auto entries, args.record<std::vector<DiscardEntry>>(
                                                  "entries", git::read_discard_entries));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::discard(root, std::move(entries), env);
    });
    table.set_body("git_commit", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto message, args.text("message"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::commit(root, message, env);
    });
    // Takes no remote or branch, so it depends on an upstream being configured already;
    // git_push_set_upstream is the command that names both.
    table.set_body("git_push", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::push(root, env);
    });
    table.set_body("git_list_refs", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::list_refs(root, env);
    });
    table.set_body("git_list_remotes", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::list_remotes(root, env);
    });
    table.set_body("git_push_set_upstream", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto remote, args.text("remote"));
        VASHEL_ASSIGN_OR_RETURN(auto branch, args.text("branch"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::push_set_upstream(root, remote, branch, env);
    });
    table.set_body("git_pull", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::pull(root, env);
    });
    table.set_body("git_fetch", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::fetch(root, env);
    });
    table.set_body("git_log", [](const CommandArgs& args) -> Expected<ReplyValue> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto limit, args.opt_u32("limit"));
        VASHEL_ASSIGN_OR_RETURN(auto before_sha, args.opt_text("beforeSha"));
        VASHEL_ASSIGN_OR_RETURN(auto skip, args.opt_u32("skip"));
        VASHEL_ASSIGN_OR_RETURN(auto scope, args.opt_text("scope"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        // limit and skip are read the same way and would swap without a compile error, so keep
        // this order in step with git::log.
        return git::log(root, limit, std::move(before_sha), skip, std::move(scope), env);
    });
    // Answers with the ignored paths out of those given: debug.log and a.txt under a *.log rule
    // yield just debug.log.
    table.set_body("git_check_ignore", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto paths, args.texts("paths"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::check_ignore(root, std::move(paths), env);
    });
    table.set_body("git_commit_stat", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto sha, args.text("sha"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::commit_stat(root, sha, env);
    });
}

}  // namespace vashel
