// The parser of `git status --porcelain=v2 --branch -z` output. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vashel {

struct GitChangedFile {
    std::string path;
    std::optional<std::string> original_path;
    std::string index_status;     // one character; " " for unchanged
    std::string worktree_status;  // one character
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    std::string status_label;
};

struct PorcelainStatus {
    std::string branch = "HEAD";
    std::optional<std::string> upstream;
    uint32_t ahead = 0;
    uint32_t behind = 0;
    bool detached = false;
    std::vector<GitChangedFile> entries;
};

// `x` and `y` are git's status letters ("." already turned into " ").
GitChangedFile make_changed_file(std::string x, std::string y, std::string path,
                                 std::optional<std::string> original_path);

// Each field is decoded on its own, invalid bytes becoming U+FFFD. When the output was cut
// (`truncated`), the record the cut falls into is dropped rather than kept with a short path.
PorcelainStatus parse_porcelain_status(std::string_view bytes, bool truncated);

// parse_porcelain_status fed piece by piece (cut anywhere), for a reader that writes each
// changed file as it is parsed: every changed-file record goes to `entry` in order, the branch
// fields into status() (whose entries stay empty). One thread at a time.
class PorcelainReader {
  public:
    explicit PorcelainReader(std::function<void(GitChangedFile&&)> entry);
    void feed(std::string_view bytes);
    // The output ended; `truncated`: it was cut there.
    void finish(bool truncated);
    PorcelainStatus& status() { return m_status; }

  private:
    void field(std::string_view raw);

    std::function<void(GitChangedFile&&)> m_entry;
    PorcelainStatus m_status;
    std::string m_partial;                // a field not ended yet
    std::optional<std::string> m_rename;  // a rename record waiting for its previous path
};

}  // namespace vashel
