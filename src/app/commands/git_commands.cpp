#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "git/git.h"

namespace vashel {

void register_git_commands(CommandTable& table) {
    table.set_body("git_resolve_repo", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto cwd, args.text("cwd"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::resolve_repo(cwd, env);
    });
    table.set_body("git_status", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
        VASHEL_ASSIGN_OR_RETURN(auto env, args.opt_text("workspaceEnv"));
        return git::status(root, env);
    });
    table.set_body("git_diff", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto root, args.text("repoRoot"));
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
}

}  // namespace vashel
