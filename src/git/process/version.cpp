#include "git/process/version.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/unicode.h"
#include "core/utf8.h"
#include "git/process/error.h"
#include "git/process/runner.h"

namespace vashel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMinimumVersion = "2.23";
constexpr int kCacheSeconds = 60;

enum class VersionState { Supported, Unavailable, TooOld };

struct CacheEntry {
    VersionState state;
    std::string version;
    Clock::time_point stored;
};

struct VersionCache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries;
};

VersionCache& cache() {
    static VersionCache instance;
    return instance;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first white-space-separated piece that starts with a digit, cut to three dotted parts.
std::string version_text_of(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_ascii_space(text[pos]))
            ++pos;
        size_t end = pos;
        while (end < text.size() && !is_ascii_space(text[end]))
            ++end;
        std::string_view piece = text.substr(pos, end - pos);
        if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9') {
            std::string out;
            size_t parts = 0, start = 0;
            while (parts < 3) {
                size_t dot = piece.find('.', start);
                if (!out.empty() || parts > 0) out.push_back('.');
                out.append(piece.substr(start, dot == piece.npos ? piece.npos : dot - start));
                ++parts;
                if (dot == piece.npos) break;
                start = dot + 1;
            }
            return out;
        }
        pos = end;
    }
    return "unknown";
}

bool is_supported(const std::string& found) {
    std::vector<uint32_t> have = parse_git_version(found);
    std::vector<uint32_t> need = parse_git_version(std::string(kMinimumVersion));
    for (size_t i = 0; i < need.size(); ++i) {
        uint32_t h = i < have.size() ? have[i] : 0;
        if (h != need[i]) return h > need[i];
    }
    return true;
}

CacheEntry probe(const GitBackend& backend) {
    auto run = git_run(backend, std::nullopt, {"--version"}, kGitProbeTimeoutSecs);
    if (!run.has_value() || run->timed_out || !run->success())
        return {VersionState::Unavailable, {}, {}};
    std::string decoded = utf8_lossy(run->stdout_bytes);
    std::string version = version_text_of(trim_white_space(decoded));
    if (is_supported(version)) return {VersionState::Supported, version, {}};
    return {VersionState::TooOld, version, {}};
}

Status answer(const CacheEntry& entry) {
    switch (entry.state) {
        case VersionState::Supported: return ok_status();
        case VersionState::Unavailable: return git_failure({GitErrorKind::GitNotFound, {}, {}});
        case VersionState::TooOld:
            return git_failure(
                {GitErrorKind::GitTooOld, entry.version, std::string(kMinimumVersion)});
    }
    return ok_status();
}

}  // namespace

std::string git_backend_key(const GitBackend& backend) {
    if (backend.kind == GitBackend::Kind::Local) return "local";
    if (!backend.distro || backend.distro->empty()) return "wsl";
    return "wsl:" + *backend.distro;
}

std::vector<uint32_t> parse_git_version(const std::string& text) {
    std::vector<uint32_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = std::string_view(text).substr(
            start, dot == std::string::npos ? text.npos : dot - start);
        uint32_t value = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || ptr != part.data() + part.size() || part.empty()) value = 0;
        parts.push_back(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

Status git_ensure_version(const GitBackend& backend) {
    std::string key = git_backend_key(backend);
    auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        auto it = cache().entries.find(key);
        if (it != cache().entries.end() &&
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count() <
                kCacheSeconds)
            return answer(it->second);
    }
    CacheEntry entry = probe(backend);
    entry.stored = Clock::now();
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        cache().entries[key] = entry;
    }
    return answer(entry);
}

void git_version_cache_clear_for_tests() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    cache().entries.clear();
}

void git_version_cache_age_for_tests(const GitBackend& backend, int seconds) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    auto it = cache().entries.find(git_backend_key(backend));
    if (it != cache().entries.end()) it->second.stored -= std::chrono::seconds(seconds);
}

}  // namespace vashel
