// Parsers of the history, numstat, ref and remote listings. Pure functions, any thread. Every
// line is decoded on its own, invalid bytes becoming U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vashel {

struct GitRefLabel {
    std::string name;
    std::string kind;  // "branch", "remote" or "tag"
};

// Commit hash -> the labels pointing at it, in for-each-ref order.
using RefLabelMap = std::map<std::string, std::vector<GitRefLabel>>;

struct GitLogEntry {
    std::string sha;
    std::string short_sha;
    std::string author;
    std::string author_email;
    int64_t timestamp_secs = 0;
    std::vector<std::string> parents;
    std::string subject;
    std::vector<GitRefLabel> refs;
};

struct GitCommitFileChange {
    std::string path;
    std::string status;  // "added", "deleted", "modified" or "renamed"
    uint32_t added = 0;
    uint32_t removed = 0;
    bool is_binary = false;
};

struct GitCommitStat {
    uint32_t files_changed = 0;
    uint32_t insertions = 0;
    uint32_t deletions = 0;
    std::vector<GitCommitFileChange> file_changes;
};

struct GitRemoteInfo {
    std::string name;
    std::string url;
};

// 1 to 64 characters, each 0-9, a-f or A-F.
bool is_commit_hash(std::string_view text);

// One line of the log format "%H%x1f%an%x1f%ae%x1f%at%x1f%P%x1f%s" (without its newline).
std::optional<GitLogEntry> parse_log_line(std::string_view line);

// Lines of "%(objectname)|%(*objectname)|%(refname)".
RefLabelMap parse_ref_label_lines(std::string_view output);

// "refs/heads/x" and "refs/remotes/x" (not ".../HEAD") as labels.
std::optional<GitRefLabel> ref_label_from_line(std::string_view line);

// "remote.NAME.url VALUE".
std::optional<GitRemoteInfo> remote_from_config_line(std::string_view line);

// `numstat` is git's --numstat output, `name_status` its --name-status output of the same diff.
// A path with " => " is a rename; any other file's status comes from its letter there (A added,
// D deleted, anything else modified).
GitCommitStat parse_numstat(std::string_view numstat, std::string_view name_status);

// Splits at line feeds, removing a carriage return before each; a final line feed adds no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vashel
