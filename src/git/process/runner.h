// Starts git (or wsl.exe) as a child process from an argument vector, with a fixed
// environment, both output streams drained by reader threads and capped, and a time-out after
// which its whole process group is killed. Blocking; call it from the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "git/process/types.h"

namespace vashel {

inline constexpr size_t kGitStreamCap = 2 * 1024 * 1024;
inline constexpr int kGitProbeTimeoutSecs = 10;
inline constexpr int kGitDefaultTimeoutSecs = 30;
inline constexpr int kGitRemoteTimeoutSecs = 120;

// "local", "wsl" and "wsl:{distro}" as the front end writes them; anything else is Local.
GitBackend parse_workspace_env(const std::optional<std::string>& env);

struct GitCommand {
    std::string program;  // "git" or "wsl.exe", looked up in the absolute PATH entries
    std::vector<std::string> args;
    std::optional<std::string> cwd;  // the child's working directory (Local only)
};

GitCommand git_build_command(const GitBackend& backend, const std::optional<std::string>& cwd,
                             const std::vector<std::string>& args);

// One run. Fails only with NotADirectory, SpawnFailed, Io or a NUL inside a text; an exit
// status or a time-out is reported in the output. `input`, when given, is written to git's
// standard input. A stop request ends the run like a kill from elsewhere.
Expected<GitRunOutput> git_run(const GitBackend& backend, const std::optional<std::string>& cwd,
                               const std::vector<std::string>& args, int timeout_secs,
                               const std::optional<std::string>& input = std::nullopt,
                               std::stop_token stop = {});

// Receives standard output chunk by chunk on a reader thread; answering false ends the run
// (git's group is killed, the output then has no exit code).
using GitStdoutConsumer = std::function<bool(std::string_view chunk)>;

// git_run with standard output handed to `consumer` instead of being kept (and capped).
Expected<GitRunOutput> git_run_streaming(const GitBackend& backend,
                                         const std::optional<std::string>& cwd,
                                         const std::vector<std::string>& args, int timeout_secs,
                                         const GitStdoutConsumer& consumer);

// Standard output as lines (30 s); an unsuccessful run gives no lines, a time-out the error
// "git command timed out".
Expected<std::vector<std::string>> git_output_lines(const GitBackend& backend,
                                                    const std::optional<std::string>& cwd,
                                                    const std::vector<std::string>& args);

// The trimmed first line of standard output, absent when empty or the run failed.
Expected<std::optional<std::string>> git_output_first_line(const GitBackend& backend,
                                                           const std::optional<std::string>& cwd,
                                                           const std::vector<std::string>& args);

}  // namespace vashel
