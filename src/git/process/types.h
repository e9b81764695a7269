// The records shared by every git operation: where git runs, what one run produced, and the
// error whose message reaches the user. Plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vashel {

// Local: the `git` found on PATH. Wsl: git inside WSL through wsl.exe, in `distro` when given.
struct GitBackend {
    enum class Kind { Local, Wsl };
    Kind kind = Kind::Local;
    std::optional<std::string> distro;

    static GitBackend local() { return {}; }
    static GitBackend wsl(std::optional<std::string> distro) {
        return {Kind::Wsl, std::move(distro)};
    }
    bool operator==(const GitBackend&) const = default;
};

// One finished run (killed at its time-out counts as finished). Streams are raw bytes.
struct GitRunOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::optional<int32_t> exit_code;
    bool timed_out = false;
    bool truncated = false;  // standard output went past the cap

    bool success() const { return exit_code.has_value() && *exit_code == 0; }
};

enum class GitErrorKind {
    GitNotFound,
    GitTooOld,
    NotADirectory,
    FileTooLarge,
    SymlinkRefused,
    OutsideRepository,
    NoUpstream,
    AuthRequired,
    HostKeyVerification,
    Timeout,
    EmptyCommitMessage,
    CommandFailed,
    SpawnFailed,
    Io,
    NulInArgument,
};

// `text` and `detail` hold the variant's texts in message order (GitTooOld: found, minimum;
// CommandFailed: operation, detail); FileTooLarge also carries the two sizes.
struct GitError {
    GitError(GitErrorKind k, std::string t = {}, std::string d = {}, uint64_t s = 0, uint64_t m = 0)
        : kind(k), text(std::move(t)), detail(std::move(d)), size(s), max(m) {}
    GitErrorKind kind;
    std::string text;
    std::string detail;
    uint64_t size = 0;
    uint64_t max = 0;
};

}  // namespace vashel
