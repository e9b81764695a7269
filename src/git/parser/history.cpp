/*
 * Turns text printed by git's log, ref, config and diff commands into plain structures, keeping no
 * state between calls. The log, ref list and numstat parsers first decode the bytes into a local
 * string, cut views out of it, and copy what they keep into the result, so that string has to
 * outlive the views. Lines that do not fit are skipped or give nullopt, and unreadable numbers
 * become 0. The numstat parser takes counts from one listing and joins them by path with the
 * status letters of another.
 */
#include "git/parser/history.h"

#include <charconv>
#include <map>

#include "core/unicode.h"
#include "core/utf8.h"

namespace vashel {

namespace {

// substr shortens itself to the text's length, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The size is checked first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The whole text has to be a number in T's range: "12" gives 12, while "12x", an empty text or an
// overflow gives 0.
template <typename T>
T read_number(std::string_view text) {
    T value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return value;
}

// Splits at `sep` into at most `max` pieces, the last keeping any further separators.
std::vector<std::string_view> split_n(std::string_view text, std::string_view sep, size_t max) {
    std::vector<std::string_view> parts;
    // One place is kept for the remainder pushed after the loop. With max 3, "a|b|c|d" gives "a",
    // "b" and "c|d"; an empty text still gives one empty piece.
    while (parts.size() + 1 < max) {
        size_t at = text.find(sep);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + sep.size());
    }
    parts.push_back(text);
    return parts;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// The lines are views into `text`, which must stay alive while they are used. "a\r\n\nb" gives
// "a", an empty line and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Has to come before the next step: npos + 1 wraps to 0, so nothing would be removed and
        // the loop would not end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Checks the form only. A shortened hash passes, and whether such a commit exists is not asked.
bool is_commit_hash(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<GitLogEntry> parse_log_line(std::string_view raw) {
    std::string decoded = utf8_lossy(raw);
    std::string_view line = decoded;
    if (line.find('\x1f') == std::string_view::npos) return std::nullopt;
    // The limit of 6 leaves any further separator inside the subject, the last field.
    std::vector<std::string_view> f = split_n(line, "\x1f", 6);
    // Pads a short line with empty views so that f[1] to f[5] can be read; a line with only a hash
    // and an author still gives an entry.
    f.resize(6);
    if (!is_commit_hash(f[0])) return std::nullopt;
    GitLogEntry e;
    e.sha = std::string(f[0]);
    e.short_sha = e.sha.substr(0, 7);
    e.author = std::string(f[1]);
    e.author_email = std::string(f[2]);
    e.timestamp_secs = read_number<int64_t>(f[3].empty() ? "0" : f[3]);
    std::string_view parents = f[4];
    size_t pos = 0;
    while (pos < parents.size()) {
        while (pos < parents.size() && is_ascii_space(parents[pos]))
            ++pos;
        size_t end = pos;
        while (end < parents.size() && !is_ascii_space(parents[end]))
            ++end;
        // Trailing blanks leave end equal to pos, so no empty parent is added. An empty field, as
        // for a root commit, gives no parents.
        if (end > pos) e.parents.emplace_back(parents.substr(pos, end - pos));
        pos = end;
    }
    e.subject = std::string(f[5]);
    return e;
}

// 11 and 13 are the lengths of the two prefixes, so "refs/heads/feat/x" gives "feat/x" and
// "refs/remotes/origin/main" gives "origin/main". Any other ref gives nullopt.
std::optional<GitRefLabel> ref_label_from_line(std::string_view line) {
    if (starts_with(line, "refs/heads/"))
        return GitRefLabel{std::string(line.substr(11)), "branch"};
    if (starts_with(line, "refs/remotes/")) {
        std::string_view rest = line.substr(13);
        if (ends_with(rest, "/HEAD")) return std::nullopt;
        return GitRefLabel{std::string(rest), "remote"};
    }
    return std::nullopt;
}

RefLabelMap parse_ref_label_lines(std::string_view output) {
    RefLabelMap map;
    std::string decoded = utf8_lossy(output);
    for (std::string_view line : split_lines(decoded)) {
        std::vector<std::string_view> parts = split_n(line, "|", 3);
        parts.resize(3);
        // For an annotated tag the first field is the tag object and the second the commit it
        // points to, so the second wins. Branches and lightweight tags leave it empty.
        std::string_view hash = parts[1].empty() ? parts[0] : parts[1];
        if (!is_commit_hash(hash)) continue;
        std::optional<GitRefLabel> label;
        if (starts_with(parts[2], "refs/tags/"))
            label = GitRefLabel{std::string(parts[2].substr(10)), "tag"};
        else
            label = ref_label_from_line(parts[2]);
        if (label) map[std::string(hash)].push_back(std::move(*label));
    }
    return map;
}

// Only the first blank divides key from value, so a URL or path that contains blanks stays whole.
std::optional<GitRemoteInfo> remote_from_config_line(std::string_view line) {
    size_t space = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (is_ascii_space(line[i])) {
            space = i;
            break;
        }
    }
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view key = trim_white_space(line.substr(0, space));
    std::string_view value = trim_white_space(line.substr(space + 1));
    // "remote." has 7 characters and ".url" 4. "remote.url" passes both text tests by sharing its
    // dot but has only 10, and without the size check 10 - 11 would wrap. "remote..url" has 11 and
    // fails below on its empty name.
    if (!starts_with(key, "remote.") || !ends_with(key, ".url") || key.size() < 11)
        return std::nullopt;
    std::string_view name = key.substr(7, key.size() - 11);
    if (name.empty() || value.empty()) return std::nullopt;
    return GitRemoteInfo{std::string(name), std::string(value)};
}

namespace {

std::string_view status_of_letter(char letter) {
    switch (letter) {
        case 'A':
        case 'C': return "added";
        case 'D': return "deleted";
        case 'R': return "renamed";
        default: return "modified";
    }
}

// New path → status word, from lines "M\tpath" or "R090\told\tnew".
std::map<std::string, std::string_view, std::less<>> statuses_by_path(std::string_view output) {
    std::map<std::string, std::string_view, std::less<>> statuses;
    for (std::string_view line : split_lines(output)) {
        // The last tab is used so that "R090\told\tnew" is stored under the new path. If a path
        // occurs twice, emplace keeps the first status.
        const size_t tab = line.rfind('\t');
        if (line.empty() || tab == std::string_view::npos) continue;
        statuses.emplace(std::string(line.substr(tab + 1)), status_of_letter(line[0]));
    }
    return statuses;
}

}  // namespace

GitCommitStat parse_numstat(std::string_view numstat, std::string_view name_status) {
    GitCommitStat stat;
    std::string decoded = utf8_lossy(numstat);
    // Decoded in the same way as the numstat text, so a path with invalid bytes becomes the same
    // key on both sides and is still found.
    const std::string decoded_status = utf8_lossy(name_status);
    const auto statuses = statuses_by_path(decoded_status);
    for (std::string_view line : split_lines(decoded)) {
        if (line.empty()) continue;
        std::vector<std::string_view> f = split_n(line, "\t", 3);
        if (f.size() < 3 || f[2].empty()) continue;
        GitCommitFileChange change;
        change.path = std::string(f[2]);
        // git prints "-" for both counts of a binary file. The counts stay 0 and add nothing to
        // the totals.
        if (f[0] == "-" || f[1] == "-") {
            change.is_binary = true;
        } else {
            change.added = read_number<uint32_t>(f[0].empty() ? "0" : f[0]);
            change.removed = read_number<uint32_t>(f[1].empty() ? "0" : f[1]);
        }
        // Tested before the lookup because numstat writes a rename as "src/{a.c => b.c}", while
        // the status map holds "src/b.c". The combined form is also what stays in `path`.
        if (change.path.find(" => ") != std::string::npos) {
            change.status = "renamed";
        } else if (auto it = statuses.find(change.path); it != statuses.end()) {
            change.status = std::string(it->second);
        } else {
            change.status = "modified";
        }
        stat.insertions += change.added;
        stat.deletions += change.removed;
        stat.file_changes.push_back(std::move(change));
    }
    // Taken from the list, so skipped lines are not counted as files.
    stat.files_changed = static_cast<uint32_t>(stat.file_changes.size());
    return stat;
}

}  // namespace vashel
