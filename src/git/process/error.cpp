#include "git/process/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/unicode.h"
#include "core/utf8.h"

namespace vashel {

namespace {

std::string raw_message(const GitError& e) {
    switch (e.kind) {
        case GitErrorKind::GitNotFound:
            return "git is not available on PATH. Install Git and retry.";
        case GitErrorKind::GitTooOld:
            return fmt::format("git {} is too old; Vashel needs git {} or newer.", e.text,
                               e.detail);
        case GitErrorKind::NotADirectory: return fmt::format("not a directory: {}", e.text);
        case GitErrorKind::FileTooLarge:
            return fmt::format("file too large to diff ({} bytes, max {}): {}", e.size, e.max,
                               e.text);
        case GitErrorKind::SymlinkRefused:
            return fmt::format("refusing to follow symlink: {}", e.text);
        case GitErrorKind::OutsideRepository:
            return fmt::format("path is outside the repository: {}", e.text);
        case GitErrorKind::NoUpstream:
            return "no upstream configured. Run `git push -u origin <branch>` first.";
        case GitErrorKind::AuthRequired:
            return fmt::format(
                "authentication required: {}. Configure a credential helper or SSH key.", e.text);
        case GitErrorKind::HostKeyVerification:
            return "host key verification failed. Run the command once to trust the host.";
        case GitErrorKind::Timeout: return fmt::format("{} timed out", e.text);
        case GitErrorKind::EmptyCommitMessage: return "commit message cannot be empty";
        case GitErrorKind::CommandFailed:
            if (e.detail.empty()) return e.text;
            return fmt::format("{}: {}", e.text, e.detail);
        case GitErrorKind::SpawnFailed: return fmt::format("failed to spawn git: {}", e.text);
        case GitErrorKind::Io: return fmt::format("io error: {}", e.text);
        case GitErrorKind::NulInArgument: return "invalid argument: text contains a NUL character";
    }
    return e.text;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           c == '\'' || c == '"' || c == '<' || c == '>';
}

// "permission denied (" followed by a method list such as "publickey,password" and ")".
size_t find_permission_denied(std::string_view lower) {
    static constexpr std::string_view kPrefix = "permission denied (";
    for (size_t at = lower.find(kPrefix); at != std::string_view::npos;
         at = lower.find(kPrefix, at + 1)) {
        size_t i = at + kPrefix.size();
        size_t start = i;
        while (i < lower.size() &&
               ((lower[i] >= 'a' && lower[i] <= 'z') || lower[i] == ',' || lower[i] == '-'))
            ++i;
        if (i > start && i < lower.size() && lower[i] == ')') return at;
    }
    return std::string_view::npos;
}

// Where the first authentication phrase starts in `lower`, or npos.
size_t find_auth_phrase(std::string_view lower) {
    static constexpr std::array<std::string_view, 5> kPhrases = {
        "could not read username", "could not read password", "authentication failed",
        "permission denied (publickey)", "invalid credentials"};
    for (std::string_view phrase : kPhrases) {
        size_t at = lower.find(phrase);
        if (at != std::string_view::npos) return at;
    }
    return find_permission_denied(lower);
}

// The line of `text` that holds byte offset `at`.
std::string_view line_at(std::string_view text, size_t at) {
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos) break;
        size_t scheme_begin = sep;
        while (scheme_begin > pos && is_scheme_char(text[scheme_begin - 1]))
            --scheme_begin;
        size_t auth_begin = sep + 3;
        size_t auth_end = auth_begin;
        while (auth_end < text.size() && !ends_authority(text[auth_end]))
            ++auth_end;
        std::string_view authority = text.substr(auth_begin, auth_end - auth_begin);
        size_t at = authority.rfind('@');
        size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        out.append(text.substr(pos, auth_begin - pos));
        if (scheme_begin < sep && colon != std::string_view::npos) {
            out.append(authority.substr(0, colon + 1));
            out.append("***");
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        pos = auth_end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string format_git_error(const GitError& error) {
    return redact_url_credentials(raw_message(error));
}

Unexpected git_failure(GitError error) {
    return unexpected(format_git_error(error));
}

GitError git_command_failed(std::string operation, std::string detail) {
    return GitError{GitErrorKind::CommandFailed, std::move(operation), std::move(detail)};
}

GitError git_timeout(std::string operation) {
    return GitError{GitErrorKind::Timeout, std::move(operation), {}};
}

Status classify_git_failure(const GitRunOutput& output, std::string_view operation) {
    if (output.timed_out) return git_failure(git_timeout(std::string(operation)));
    if (output.success()) return ok_status();
    std::string err_decoded = utf8_lossy(output.stderr_bytes);
    std::string out_decoded = utf8_lossy(output.stdout_bytes);
    std::string_view err = trim_white_space(err_decoded);
    std::string_view out = trim_white_space(out_decoded);
    std::string lower(err);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    size_t auth = find_auth_phrase(lower);
    if (auth != std::string::npos) {
        return git_failure({GitErrorKind::AuthRequired, std::string(line_at(err, auth)), {}});
    }
    if (lower.find("host key verification failed") != std::string::npos) {
        return git_failure({GitErrorKind::HostKeyVerification, {}, {}});
    }
    std::string detail(!err.empty() ? err : !out.empty() ? out : "unknown git error");
    return git_failure(git_command_failed(std::string(operation), std::move(detail)));
}

}  // namespace vashel
