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

namespace {

// The NUL-separated fields of the output, one at a time (no copy of the whole output is made).
class Fields {
  public:
    Fields(std::string_view bytes, bool truncated) : m_bytes(bytes) {
        // A cut output ends at its last NUL: the record the cut falls into is dropped.
        if (truncated) {
            size_t last_nul = m_bytes.rfind('\0');
            m_bytes = last_nul == std::string_view::npos ? std::string_view()
                                                         : m_bytes.substr(0, last_nul);
        }
    }
    // The next field's raw bytes.
    std::optional<std::string_view> next() {
        if (m_pos >= m_bytes.size()) return std::nullopt;
        size_t nul = m_bytes.find('\0', m_pos);
        size_t end = nul == std::string_view::npos ? m_bytes.size() : nul;
        std::string_view field = m_bytes.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        return field;
    }

  private:
    std::string_view m_bytes;
    size_t m_pos = 0;
};

}  // namespace

PorcelainStatus read_porcelain_branch(std::string_view bytes, bool truncated) {
    PorcelainStatus out;
    Fields fields(bytes, truncated);
    while (std::optional<std::string_view> raw = fields.next()) {
        // A rename's previous path is a field of its own, whatever it looks like.
        if (starts_with(*raw, "2 ")) fields.next();
        if (!starts_with(*raw, "# ")) continue;
        const std::string decoded = utf8_lossy(*raw);
        std::string_view field = decoded;
        if (starts_with(field, "# branch.head ")) {
            out.branch = std::string(field.substr(14));
            out.detached = out.branch == "(detached)";
        } else if (starts_with(field, "# branch.upstream ")) {
            out.upstream = std::string(field.substr(18));
        } else if (starts_with(field, "# branch.ab ")) {
            parse_ahead_behind(field.substr(12), out);
        }
    }
    return out;
}

void for_each_porcelain_entry(std::string_view bytes, bool truncated,
                              const std::function<void(GitChangedFile&&)>& entry) {
    Fields fields(bytes, truncated);
    // Each field is decoded on its own, as it comes.
    auto next_field = [&]() -> std::optional<std::string> {
        std::optional<std::string_view> raw = fields.next();
        if (!raw) return std::nullopt;
        return utf8_lossy(*raw);
    };
    while (std::optional<std::string_view> raw = fields.next()) {
        if (raw->size() < 2 || (*raw)[1] != ' ' || (*raw)[0] == '#') continue;
        const std::string decoded = utf8_lossy(*raw);
        std::string_view field = decoded;
        if (starts_with(field, "1 ")) {
            if (auto e = changed_entry(field.substr(2), 7, std::nullopt)) entry(std::move(*e));
        } else if (starts_with(field, "2 ")) {
            std::optional<std::string> original = next_field();
            // A cut output may end right after the record, before its previous path.
            if (!original && truncated) continue;
            if (auto e = changed_entry(field.substr(2), 8, std::move(original).value_or("")))
                entry(std::move(*e));
        } else if (starts_with(field, "u ")) {
            if (auto e = changed_entry(field.substr(2), 9, std::nullopt)) entry(std::move(*e));
        } else if (starts_with(field, "? ")) {
            entry(make_changed_file("?", "?", std::string(field.substr(2)), std::nullopt));
        }
    }
}

PorcelainStatus parse_porcelain_status(std::string_view bytes, bool truncated) {
    PorcelainStatus out = read_porcelain_branch(bytes, truncated);
    for_each_porcelain_entry(bytes, truncated,
                             [&](GitChangedFile&& f) { out.entries.push_back(std::move(f)); });
    return out;
}

}  // namespace vashel
