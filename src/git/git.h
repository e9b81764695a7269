// The git client's door for the command dispatcher: one function per git command, taking the
// extracted arguments and answering the command's JSON or its error text. Each runs its work on
// the runtime's blocking pool and waits for it; call from a runtime task.
#pragma once

#include <optional>
#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace vashel::git {

using Env = std::optional<std::string>;

Expected<Json> resolve_repo(const std::string& cwd, const Env& workspace_env);
Expected<Json> status(const std::string& repo_root, const Env& workspace_env);
Expected<Json> diff(const std::string& repo_root, const std::optional<std::string>& path,
                    bool staged, const Env& workspace_env);
Expected<Json> diff_content(const std::string& repo_root, const std::string& path, bool staged,
                            const Env& workspace_env);

}  // namespace vashel::git
