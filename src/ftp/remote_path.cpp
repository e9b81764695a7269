/*
 * Splits and joins "/"-separated server paths purely as text. Each public operation drops trailing
 * slashes first, so "/a/b/" and "/a/b" give the same answer, and nullopt marks a parent or last
 * component that does not exist.
 */
#include "ftp/remote_path.h"

namespace vashel {

namespace {

// The result is a view into the caller's text; "///" shrinks to empty.
std::string_view strip_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

}  // namespace

std::string join_remote_path(std::string_view dir, std::string_view name) {
    const std::string_view base = strip_trailing_slashes(dir);
    std::string out(base);
    out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string> remote_parent_path(std::string_view path) {
    const std::string_view trimmed = strip_trailing_slashes(path);
    if (trimmed.empty() || trimmed == ".") return std::nullopt;
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // In "/etc" the slash is at 0, and the substr below would give an empty path instead of the
    // root.
    if (slash == 0) return std::string("/");
    return std::string(trimmed.substr(0, slash));
}

std::string remote_parent_or_root(std::string_view path) {
    return remote_parent_path(path).value_or("/");
}

std::optional<std::string> remote_last_component(std::string_view path) {
    // Trailing separators and "." components do not name anything of their own.
    for (;;) {
        // One removal can expose another: "/a//." becomes "/a/", the second round makes it "/a",
        // and the third changes nothing and ends the loop.
        const std::string_view before = path;
        path = strip_trailing_slashes(path);
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") path.remove_suffix(2);
        if (path == before) break;
    }
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

}  // namespace vashel
