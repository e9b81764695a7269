/*
 * Keeps one secret in a file and reads, replaces or removes it, each call asking
 * device_token_path() for the place anew. Writing makes sure of the directory first, then leaves
 * the file to write_token_file, which settles the permissions before the content. Failures come
 * back as text with a prefix for each operation.
 */
#include "vault/device_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "config/paths.h"
#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/file_read.h"
#include "core/private_dir.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "vault/wipe.h"

namespace vashel {

namespace {

constexpr std::size_t kMaxTokenFileBytes = 64 << 10;

// Creates `dir` and its missing ancestors; `dir` itself gets `mode`, ancestors the usual 0777
// less the file-creation mask.
Status write_token_file(const std::filesystem::path& path, std::string_view token) {
    // The 0600 mode counts only when the file is created. Without O_TRUNC the old content stays
    // until fchmod has succeeded, and O_NOFOLLOW makes the open fail when the path is a symbolic
    // link.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return unexpected(last_os_error_text());
    // A file that existed with wider permissions is narrowed before any byte is written.
    if (::fchmod(fd.get(), 0600) != 0) return unexpected(last_os_error_text());
    if (::ftruncate(fd.get(), 0) != 0) return unexpected(last_os_error_text());
    VASHEL_TRY(write_all_fd(fd.get(), token));
    // release() gives up ownership first, so the descriptor is not closed twice; close() is
    // checked because a delayed write error can surface there.
    if (::close(fd.release()) != 0) return unexpected(last_os_error_text());
    return {};
}

}  // namespace

Expected<std::optional<std::string>> read_account_token() {
    const std::filesystem::path path = device_token_path();
    auto fail = [](const std::string& cause) {
        return unexpected(fmt::format("failed to read device token: {}", cause));
    };
    auto read = read_regular_file_if_present(path, kMaxTokenFileBytes);
    if (!read.has_value()) return fail(read.error());
    // The outer layer carries a read failure, the inner one is empty when there is no file.
    if (!read->has_value()) return std::optional<std::string>();
    std::string content = std::move(**read);
    WipeOnExit wipe_content(content);
    if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
    // The view points into content, which is wiped on return, so the result has to be a fresh
    // copy: "abc\n" yields "abc".
    const std::string_view trimmed = trim_white_space(content);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

Status write_account_token(std::string_view token) {
    const std::filesystem::path path = device_token_path();
    if (auto dir = ensure_private_dir(path.parent_path()); !dir.has_value()) {
        return unexpected(fmt::format("failed to create .vashel dir: {}", dir.error()));
    }
    if (auto written = write_token_file(path, token); !written.has_value()) {
        return unexpected(fmt::format("failed to write device token: {}", written.error()));
    }
    return {};
}

Status delete_account_token() {
    const std::filesystem::path path = device_token_path();
    // unlink removes a symbolic link itself and leaves its target alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return unexpected(fmt::format("failed to delete device token: {}", last_os_error_text()));
    }
    return {};
}

std::string account_console_address() {
    if (const char* value = std::getenv("VASHEL_CONSOLE"); value != nullptr) {
        if (is_valid_utf8(value)) return value;
    }
    return VASHEL_ACCOUNT_CONSOLE_URL;
}

}  // namespace vashel
