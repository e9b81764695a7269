#include "git/parser/status.h"

#include <charconv>
#include <functional>
#include <optional>

#include "core/utf8.h"

namespace vashel {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

uint32_t read_u32(std::string_view text) {
    uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return value;
}

void parse_ahead_behind(std::string_view rest, PorcelainStatus& out) {
    auto next_piece = [&rest]() -> std::optional<std::string_view> {
        size_t begin = rest.find_first_not_of(" \t\n\r\f\v");
        if (begin == std::string_view::npos) return std::nullopt;
        size_t end = rest.find_first_of(" \t\n\r\f\v", begin);
        std::string_view piece = rest.substr(begin, end == rest.npos ? rest.npos : end - begin);
        rest = end == rest.npos ? std::string_view() : rest.substr(end);
        return piece;
    };
    if (auto ahead = next_piece()) {
        ahead->remove_prefix(std::min(ahead->find_first_not_of('+'), ahead->size()));
        out.ahead = read_u32(*ahead);
    }
    if (auto behind = next_piece()) {
        behind->remove_prefix(std::min(behind->find_first_not_of('-'), behind->size()));
        out.behind = read_u32(*behind);
    }
}

std::string status_letter(char c) {
    return c == '.' ? std::string(" ") : std::string(1, c);
}

// The path after the `blanks`-th blank of `record`, when the record starts with two ASCII
// letters.
std::optional<GitChangedFile> changed_entry(std::string_view record, int blanks,
                                            std::optional<std::string> original) {
    if (record.size() < 2 || static_cast<unsigned char>(record[0]) >= 0x80 ||
        static_cast<unsigned char>(record[1]) >= 0x80)
        return std::nullopt;
    size_t pos = 0;
    for (int i = 0; i < blanks; ++i) {
        pos = record.find(' ', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    return make_changed_file(status_letter(record[0]), status_letter(record[1]),
                             std::string(record.substr(pos)), std::move(original));
}

}  // namespace

GitChangedFile make_changed_file(std::string x, std::string y, std::string path,
                                 std::optional<std::string> original_path) {
    GitChangedFile file;
    file.untracked = x == "?" && y == "?";
    file.staged = x != " " && !file.untracked;
    file.unstaged = y != " ";
    auto either = [&](const char* letter) { return x == letter || y == letter; };
    if (file.untracked) {
        file.status_label = "Untracked";
    } else if (x == "A") {
        file.status_label = "Added";
    } else if (either("M")) {
        file.status_label = "Modified";
    } else if (either("D")) {
        file.status_label = "Deleted";
    } else if (either("R")) {
        file.status_label = "Renamed";
    } else if (either("C")) {
        file.status_label = "Copied";
    } else if (either("U")) {
        file.status_label = "Unmerged";
    } else {
        file.status_label = "Changed";
    }
    file.index_status = std::move(x);
    file.worktree_status = std::move(y);
    file.path = std::move(path);
    file.original_path = std::move(original_path);
    return file;
}

PorcelainReader::PorcelainReader(std::function<void(GitChangedFile&&)> entry)
    : m_entry(std::move(entry)) {}

void PorcelainReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t nul = bytes.find('\0');
        if (nul == std::string_view::npos) {
            m_partial.append(bytes);
            return;
        }
        if (m_partial.empty()) {
            field(bytes.substr(0, nul));
        } else {
            m_partial.append(bytes.substr(0, nul));
            field(m_partial);
            m_partial.clear();
        }
        bytes.remove_prefix(nul + 1);
    }
}

void PorcelainReader::finish(bool truncated) {
    // A cut output ends at its last NUL: the record the cut falls into is dropped, and so is a
    // rename whose previous path was cut away.
    if (truncated) {
        m_partial.clear();
        m_rename.reset();
        return;
    }
    if (!m_partial.empty()) {
        const std::string last = std::move(m_partial);
        m_partial.clear();
        field(last);
    }
    if (m_rename) {
        if (auto e = changed_entry(*m_rename, 8, std::string())) m_entry(std::move(*e));
        m_rename.reset();
    }
}

void PorcelainReader::field(std::string_view raw) {
    // A rename's previous path is the field after it, whatever it looks like.
    if (m_rename) {
        std::string record = std::move(*m_rename);
        m_rename.reset();
        if (auto e = changed_entry(record, 8, utf8_lossy(raw))) m_entry(std::move(*e));
        return;
    }
    if (raw.size() < 2 || raw[1] != ' ') return;
    // Each field is decoded on its own.
    const std::string decoded = utf8_lossy(raw);
    std::string_view f = decoded;
    if (starts_with(f, "# branch.head ")) {
        m_status.branch = std::string(f.substr(14));
        m_status.detached = m_status.branch == "(detached)";
    } else if (starts_with(f, "# branch.upstream ")) {
        m_status.upstream = std::string(f.substr(18));
    } else if (starts_with(f, "# branch.ab ")) {
        parse_ahead_behind(f.substr(12), m_status);
    } else if (starts_with(f, "1 ")) {
        if (auto e = changed_entry(f.substr(2), 7, std::nullopt)) m_entry(std::move(*e));
    } else if (starts_with(f, "2 ")) {
        m_rename = std::string(f.substr(2));
    } else if (starts_with(f, "u ")) {
        if (auto e = changed_entry(f.substr(2), 9, std::nullopt)) m_entry(std::move(*e));
    } else if (starts_with(f, "? ")) {
        m_entry(make_changed_file("?", "?", std::string(f.substr(2)), std::nullopt));
    }
}

PorcelainStatus parse_porcelain_status(std::string_view bytes, bool truncated) {
    std::vector<GitChangedFile> entries;
    PorcelainReader reader([&](GitChangedFile&& f) { entries.push_back(std::move(f)); });
    reader.feed(bytes);
    reader.finish(truncated);
    PorcelainStatus out = std::move(reader.status());
    out.entries = std::move(entries);
    return out;
}

}  // namespace vashel
