/*
 * Stores events as JSON lines in a single log file, reads them back newest first and empties the
 * file on request. An append builds its line in memory, takes the lock, opens the log, writes the
 * line and trims, all before the lock is released, so no other append can fall between a trim's
 * read and its replacement of the file. Reading takes no lock and skips lines that do not parse.
 * Writing and parsing spell the same keys separately, so a renamed key must change in both.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "config/paths.h"
#include "core/atomic_write.h"
#include "core/clock.h"
#include "core/error_text.h"
#include "core/fd_io.h"
#include "core/file_read.h"
#include "core/log.h"
#include "core/utf8.h"

namespace vashel {

namespace {

constexpr mode_t kLogMode = 0600;
// Far above the longest log the line limit keeps.
constexpr size_t kMaxLogBytes = 64 << 20;

// Holds the advisory lock that serialises appends, trims and clears of the log across threads
// and processes. The lock lives on a sibling file because trimming replaces the log's inode.
class AuditLock {
  public:
    explicit AuditLock(const std::filesystem::path& log) {
        const std::filesystem::path lock_path = with_extension(log, "jsonl.lock");
        // Each AuditLock opens the file anew because flock belongs to the open file description;
        // threads sharing one descriptor would not exclude each other.
        m_fd = ScopedFd(
            ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLogMode));
        if (!m_fd.valid()) return;
        // A signal can interrupt the wait, so EINTR tries again. Any other error leaves the object
        // without a descriptor, and the caller goes on without the lock.
        while (::flock(m_fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_fd.reset();
                return;
            }
        }
    }
    // Closing the descriptor releases the lock.

  private:
    ScopedFd m_fd;
};

Expected<ScopedFd> open_for_reading(const std::filesystem::path& path) {
    return open_regular_file(path);
}

// Keeps the newest `limit` lines once the log has grown past them. Silent on every failure.
void trim_audit_log(const std::filesystem::path& path) {
    const uint32_t limit = audit_line_limit();
    auto file = open_for_reading(path);
    if (!file.has_value()) return;
    auto lines = read_lines(std::move(file).value());
    // A log exactly at the limit is left alone, and one that cannot be read as UTF-8 text is never
    // rewritten.
    if (!lines.has_value() || lines->size() <= limit) return;
    std::string kept;
    // With 5001 lines and a limit of 5000 the copy starts at index 1 and drops only the oldest.
    // Each kept line gets its own line feed, so the next append starts on a fresh line.
    for (size_t i = lines->size() - limit; i < lines->size(); ++i) {
        kept.append((*lines)[i]);
        kept.push_back('\n');
    }
    (void)atomic_write_file(path, kept, "jsonl.tmp", kLogMode);
}

}  // namespace

std::filesystem::path audit_log_path() {
    return config_dir() / "audit.log.jsonl";
}

void append_audit_event(std::string_view event, std::string_view user, std::string_view host,
                        std::string_view detail, std::optional<std::string_view> session_id) {
    try {
        // The time is taken before waiting for the lock, so lines stand in the order the lock was
        // granted, which may differ slightly from the order of `ts`.
        AuditEvent record{now_unix_ms(),
                          std::string(event),
                          std::string(user),
                          std::string(host),
                          std::string(detail),
                          session_id ? std::optional<std::string>(*session_id) : std::nullopt};
        std::string line = serialize_audit_event_json(record);
        line.push_back('\n');

        const std::filesystem::path path = audit_log_path();
        (void)create_config_dir();
        // The lock file sits beside the log, so the directory has to be created first. Being
        // declared before `fd`, the lock is released after the log's descriptor closes.
        AuditLock lock(path);
        // Opened only once the lock is held: a trim elsewhere may replace the file, and a
        // descriptor opened earlier would then write to the discarded one.
        ScopedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode));
        if (!fd.valid()) {
            log_line("audit", fmt::format("failed to open audit log: {}", last_os_error_text()));
            return;
        }
        if (auto written = write_all_fd(fd.get(), line); !written.has_value()) {
            log_line("audit", fmt::format("failed to write audit event: {}", written.error()));
            return;
        }
        // After a rewrite `fd` still refers to the replaced file, so nothing may be written
        // through it from here on.
        trim_audit_log(path);
    } catch (...) {
        // Recording an event never fails its caller.
    }
}

Expected<std::vector<std::string>> read_lines(ScopedFd file) {
    VASHEL_ASSIGN_OR_RETURN(std::string content, read_fd_bounded(file.get(), kMaxLogBytes));
    file.reset();
    if (!is_valid_utf8(content)) {
        return unexpected(std::string("stream did not contain valid UTF-8"));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        const bool terminated = end != std::string::npos;
        if (!terminated) end = content.size();
        size_t stop = end;
        // The test against `start` stops an empty line from looking at the character before it. A
        // final "a\r" without a line feed keeps its carriage return.
        if (terminated && stop > start && content[stop - 1] == '\r') --stop;
        lines.emplace_back(content, start, stop - start);
        // "a\nb" gives two lines, "a\n" gives one and an empty text none.
        start = terminated ? end + 1 : end;
    }
    return lines;
}

std::optional<AuditEvent> parse_audit_event_json(std::string_view line) {
    std::set<std::string> keys;
    bool duplicate = false;
    // The parsed object cannot show that a key came twice, so the keys are collected during
    // parsing. Depth 1 is the root object; repeated keys in nested values do not matter.
    Json::parser_callback_t track_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    // The last argument turns exceptions off: malformed text, including anything after the closing
    // brace, comes back as a discarded value.
    Json value = Json::parse(line.begin(), line.end(), track_keys, false);
    if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;

    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto ts = value.find("ts");
    if (ts == value.end() || !ts->is_number_unsigned()) return std::nullopt;
    AuditEvent event;
    event.ts = ts->get<uint64_t>();
    auto ev = text("event");
    auto user = text("user");
    auto host = text("host");
    auto detail = text("detail");
    if (!ev || !user || !host || !detail) return std::nullopt;
    event.event = std::move(*ev);
    event.user = std::move(*user);
    event.host = std::move(*host);
    event.detail = std::move(*detail);
    // A null session counts as absent, while any other value that is not a string rejects the
    // whole line. Unknown keys are ignored.
    if (auto session = value.find("sessionId"); session != value.end() && !session->is_null()) {
        if (!session->is_string()) return std::nullopt;
        event.session_id = session->get<std::string>();
    }
    return event;
}

Json to_json(const AuditEvent& event) {
    Json json = Json::object();
    json["ts"] = event.ts;
    json["event"] = event.event;
    json["user"] = event.user;
    json["host"] = event.host;
    json["detail"] = event.detail;
    if (event.session_id) json["sessionId"] = *event.session_id;
    return json;
}

std::string serialize_audit_event_json(const AuditEvent& event) {
    return dump_compact(to_json(event));
}

Expected<std::vector<AuditEvent>> read_audit_events(uint64_t limit) {
    const std::filesystem::path path = audit_log_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::vector<AuditEvent>();
    auto file = open_for_reading(path);
    if (!file.has_value()) return unexpected(fmt::format("open: {}", file.error()));
    auto lines = read_lines(std::move(file).value());
    if (!lines.has_value()) return unexpected(fmt::format("read: {}", lines.error()));
    // The limit is applied before parsing, so unparsable lines use it up. Comparing first keeps
    // the subtraction from wrapping when the limit exceeds the line count.
    const size_t first = lines->size() > limit ? lines->size() - static_cast<size_t>(limit) : 0;
    std::vector<AuditEvent> events;
    for (size_t i = first; i < lines->size(); ++i) {
        if (auto event = parse_audit_event_json((*lines)[i])) events.push_back(std::move(*event));
    }
    std::reverse(events.begin(), events.end());
    return events;
}

Status clear_audit_log() {
    const std::filesystem::path path = audit_log_path();
    struct stat dir {};
    std::optional<AuditLock> lock;
    // Without the directory there is no place for the lock file, so locking is skipped and the
    // open below reports the error. Otherwise the lock keeps a clear from falling inside a trim,
    // which would write the old lines back.
    if (::stat(path.parent_path().c_str(), &dir) == 0) lock.emplace(path);
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogMode));
    if (!fd.valid()) return unexpected(fmt::format("clear: {}", last_os_error_text()));
    return {};
}

}  // namespace vashel
