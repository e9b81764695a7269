// The git client's door for the command dispatcher: one function per git command, taking the
// extracted arguments and answering the command's JSON or its error text. Each runs its work on
// the runtime's blocking pool and waits for it; call from a runtime task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "core/json_text.h"
#include "git/operations/changes.h"

namespace vashel::git {

using Env = std::optional<std::string>;

Expected<Json> resolve_repo(const std::string& cwd, const Env& workspace_env);
// GitStatus and the GitLogEntry list are written as JSON text while git's output is read.
Expected<JsonText> status(const std::string& repo_root, const Env& workspace_env);
Expected<Json> diff(const std::string& repo_root, const std::optional<std::string>& path,
                    bool staged, const Env& workspace_env);
Expected<Json> diff_content(const std::string& repo_root, const std::string& path, bool staged,
                            const Env& workspace_env);

Expected<JsonText> log(const std::string& repo_root, std::optional<uint32_t> limit,
                       std::optional<std::string> before_sha, std::optional<uint32_t> skip,
                       std::optional<std::string> scope, const Env& workspace_env);
Expected<Json> commit_stat(const std::string& repo_root, const std::string& sha,
                           const Env& workspace_env);
Expected<Json> list_refs(const std::string& repo_root, const Env& workspace_env);
Expected<Json> list_remotes(const std::string& repo_root, const Env& workspace_env);

Expected<Json> stage(const std::string& repo_root, std::vector<std::string> paths,
                     const Env& workspace_env);
Expected<Json> unstage(const std::string& repo_root, std::vector<std::string> paths,
                       const Env& workspace_env);
// The `entries` argument: a list of {"path": text, "untracked": boolean}.
Expected<std::vector<DiscardEntry>> read_discard_entries(const Json& value);
Expected<Json> discard(const std::string& repo_root, std::vector<DiscardEntry> entries,
                       const Env& workspace_env);
Expected<Json> check_ignore(const std::string& repo_root, std::vector<std::string> paths,
                            const Env& workspace_env);
Expected<Json> commit(const std::string& repo_root, const std::string& message,
                      const Env& workspace_env);

Expected<Json> push(const std::string& repo_root, const Env& workspace_env);
Expected<Json> push_set_upstream(const std::string& repo_root, const std::string& remote,
                                 const std::string& branch, const Env& workspace_env);
Expected<Json> pull(const std::string& repo_root, const Env& workspace_env);
Expected<Json> fetch(const std::string& repo_root, const Env& workspace_env);

}  // namespace vashel::git
