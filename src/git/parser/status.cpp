#include "git/parser/status.h"

#include <charconv>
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

PorcelainStatus parse_porcelain_status(std::string_view bytes, bool truncated) {
    if (truncated) {
        size_t last_nul = bytes.rfind('\0');
        bytes = last_nul == std::string_view::npos ? std::string_view() : bytes.substr(0, last_nul);
    }
    // Fields are decoded one at a time so that no second copy of the whole output is held.
    size_t pos = 0;
    auto next_field = [&]() -> std::optional<std::string> {
        if (pos >= bytes.size()) return std::nullopt;
        size_t nul = bytes.find('\0', pos);
        size_t end = nul == std::string_view::npos ? bytes.size() : nul;
        std::string field = utf8_lossy(bytes.substr(pos, end - pos));
        pos = end + 1;
        return field;
    };

    PorcelainStatus out;
    while (std::optional<std::string> next = next_field()) {
        std::string_view field = *next;
        if (field.empty()) continue;
        if (starts_with(field, "# branch.head ")) {
            out.branch = std::string(field.substr(14));
            out.detached = out.branch == "(detached)";
        } else if (starts_with(field, "# branch.upstream ")) {
            out.upstream = std::string(field.substr(18));
        } else if (starts_with(field, "# branch.ab ")) {
            parse_ahead_behind(field.substr(12), out);
        } else if (starts_with(field, "# ")) {
            continue;
        } else if (starts_with(field, "1 ")) {
            if (auto entry = changed_entry(field.substr(2), 7, std::nullopt))
                out.entries.push_back(std::move(*entry));
        } else if (starts_with(field, "2 ")) {
            std::optional<std::string> original = next_field();
            // A cut output may end right after the record, before its previous path.
            if (!original && truncated) continue;
            if (auto entry = changed_entry(field.substr(2), 8, std::move(original).value_or("")))
                out.entries.push_back(std::move(*entry));
        } else if (starts_with(field, "u ")) {
            if (auto entry = changed_entry(field.substr(2), 9, std::nullopt))
                out.entries.push_back(std::move(*entry));
        } else if (starts_with(field, "? ")) {
            out.entries.push_back(
                make_changed_file("?", "?", std::string(field.substr(2)), std::nullopt));
        }
    }
    return out;
}

}  // namespace vashel
