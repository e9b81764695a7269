// config.yaml on disk: load with migration, atomic saves serialised within and across processes,
// the raw text, and the device-token file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "config/internal/document.h"
#include "config/internal/yaml_tree.h"
#include "core/atomic_write.h"
#include "core/clock.h"
#include "core/error_text.h"
#include "core/fd.h"
#include "core/file_read.h"
#include "core/log.h"
#include "core/private_dir.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace vashel {

namespace {

constexpr unsigned kOwnerOnly = 0600;
// Bounds only the wait for other processes; the wait for this process's own mutex has no deadline.
constexpr std::chrono::seconds kLockWait{10};

enum class Presence { Missing, Present };

// Only a path that does not exist counts as missing; any other failure to look at it is an error,
// so that a save can never put the default document over a file we failed to read.
Expected<Presence> file_presence(const std::filesystem::path& path) {
    // stat follows symbolic links, so a dangling link counts as Missing. A plain file standing
    // where the directory should be gives ENOTDIR, which is an error and not Missing.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Presence::Present;
    if (errno == ENOENT) return Presence::Missing;
    return unexpected(last_os_error_text());
}

// The document's size is bounded by the YAML reader's node limit, not here.
Expected<std::string> read_whole_file(const std::filesystem::path& path) {
    VASHEL_ASSIGN_OR_RETURN(std::string text, read_regular_file(path, SIZE_MAX));
    // Checked here so that loading, raw reading and the check before a save all refuse the same
    // bytes.
    if (!is_valid_utf8(text)) return unexpected("stream did not contain valid UTF-8");
    return text;
}

// A function-local static is built once, on first use, even when several threads arrive together.
std::mutex& save_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Holds this process's save lock and an advisory lock on the configuration directory, which the
// other processes of this program take around their saves too.
class SaveLock {
  public:
    // The mutex comes first so that threads of this process queue on it and at most one of them
    // polls the directory lock. The directory is locked because it stays in place while the file
    // inside it is replaced. It must already exist, so callers run ensure_private_dir before this.
    static Expected<std::unique_ptr<SaveLock>> acquire(const std::filesystem::path& dir) {
        auto lock = std::unique_ptr<SaveLock>(new SaveLock());
        lock->m_guard = std::unique_lock<std::mutex>(save_mutex());
        // A bare file name has an empty parent path, which open would reject; "." names the same
        // directory.
        const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
        lock->m_fd.reset(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!lock->m_fd.valid()) return unexpected(last_os_error_text());
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        // LOCK_NB with polling is what makes a deadline possible, since a blocking flock has no
        // timeout. A held lock or an interrupted call is tried again every 10 ms; any other errno
        // ends the wait at once. The first attempt comes before the deadline is looked at, so a
        // free lock is always taken.
        while (::flock(lock->m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return unexpected(last_os_error_text());
            if (std::chrono::steady_clock::now() >= deadline) {
                return unexpected("timed out waiting for the configuration lock");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lock;
    }

    // Also runs when acquire gives up early, hence the check for a descriptor that was never
    // opened.
    ~SaveLock() {
        if (m_fd.valid()) ::flock(m_fd.get(), LOCK_UN);
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

  private:
    SaveLock() = default;
    // Declared before m_fd so that it is destroyed after it: the directory lock is released and
    // its descriptor closed before another thread of this process can get the mutex.
    std::unique_lock<std::mutex> m_guard;
    ScopedFd m_fd;
};

// Turns text into a configuration in stages: YAML syntax, document count, duplicate keys, version,
// then typed fields. The first stage to fail supplies the message.
Expected<VashelConfig> parse_config_file_text(std::string_view text) {
    using namespace config_internal;
    auto fail = [](const std::string& cause) {
        return unexpected(fmt::format("failed to parse config file: {}", cause));
    };
    auto documents = parse_yaml_documents(text);
    if (!documents.has_value()) return fail(documents.error());
    if (documents->size() > 1) {
        return fail("deserializing from YAML containing more than one document is not supported");
    }
    // Empty or comment-only text is not an error: it gives the default configuration.
    YamlNodePtr root = documents->empty() ? nullptr : documents->front();
    if (root == nullptr) return default_config();
    if (auto unique = check_duplicate_keys(*root); !unique.has_value()) {
        return fail(unique.error());
    }
    // Refuse a newer version before any typed reading, so its message wins over field faults.
    if (root->kind == YamlNode::Kind::Mapping) {
        for (const auto& [key, value] : root->entries) {
            // Only an unquoted integer version is judged here. Something like version: '2' is a
            // string, so it is passed over and left for the typed reading to report.
            if (key->kind != YamlNode::Kind::Scalar || key->type != ScalarType::String ||
                key->text != "version" || value->kind != YamlNode::Kind::Scalar ||
                value->type != ScalarType::Int) {
                continue;
            }
            auto number = parse_yaml_int(value->text);
            // A negative version is also left to the typed reading, while -0 has magnitude 0 and
            // counts as plain zero.
            if (!number || (number->negative && number->magnitude != 0)) continue;
            // An overflowing number has no usable magnitude, so it is quoted as written. Others
            // are printed in decimal: 0x10 is reported as version 16.
            if (number->overflow || number->magnitude > kConfigVersion) {
                const std::string found =
                    number->overflow ? value->text : std::to_string(number->magnitude);
                // Returned without the fail helper, so this message carries no "failed to parse
                // config file" prefix.
                return unexpected(
                    fmt::format("unsupported config version {} (this app supports up to {})", found,
                                kConfigVersion));
            }
        }
    }
    auto config = deserialize_config_from_value(*root);
    if (!config.has_value()) return fail(config.error());
    return config;
}

// Before a save replaces a configuration file that does not load (parse error, unreadable,
// invalid UTF-8, newer version), the file is kept beside it as "{name}.broken-{unix ms}" (0600)
// and standard error says so. Called under the save lock.
Status keep_unloadable_config(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a missing path, a directory or a symbolic link keeps
    // nothing and the save goes on.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    auto text = read_whole_file(path);
    // A read failure becomes a failed load here, so unreadable and unparsable files take the same
    // path below.
    const Expected<VashelConfig> loaded = text.has_value()
                                              ? parse_config_file_text(*text)
                                              : Expected<VashelConfig>(unexpected(text.error()));
    if (loaded.has_value()) return {};
    const uint64_t now = now_unix_ms();
    // Tries up to 100 successive millisecond stamps, so a second save within the same millisecond
    // takes the next free name.
    for (uint64_t ms = now; ms < now + 100; ++ms) {
        std::filesystem::path kept = path;
        kept += fmt::format(".broken-{}", ms);
        // A hard link copies no data, refuses to overwrite an existing name, and leaves the
        // original name in place until the new file replaces it. Both names share one inode, so
        // the chmod below applies to both.
        if (::link(path.c_str(), kept.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return unexpected(last_os_error_text());
        }
        (void)::chmod(kept.c_str(), kOwnerOnly);
        log_line("vashel", fmt::format("{} does not load; kept it as {} before saving",
                                       path.filename().string(), kept.string()));
        return {};
    }
    // With every candidate name taken the save fails, rather than replacing a file that was not
    // kept.
    return unexpected(os_error_text(EEXIST));
}

}  // namespace

Expected<VashelConfig> load_config() {
    const std::filesystem::path path = config_file_path();
    auto presence = file_presence(path);
    if (!presence.has_value()) {
        return unexpected(fmt::format("failed to read config file: {}", presence.error()));
    }
    if (*presence == Presence::Missing) return default_config();
    auto text = read_whole_file(path);
    if (!text.has_value()) {
        return unexpected(fmt::format("failed to read config file: {}", text.error()));
    }
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, parse_config_file_text(*text));
    // A newer version was refused while parsing, so a difference here means an older one.
    if (config.version != kConfigVersion) {
        config.version = kConfigVersion;
        // The file is rewritten from the typed configuration, so comments and unknown keys are
        // dropped. No lock is held at this point; save_config takes its own, and its failure fails
        // the load.
        VASHEL_TRY(save_config(config));
    }
    return config;
}

Status save_config(const VashelConfig& config) {
    if (config.version > kConfigVersion) {
        return unexpected(
            fmt::format("cannot save unsupported config version {} (max supported: {})",
                        config.version, kConfigVersion));
    }
    // The version is raised on a copy, so the caller's object keeps the one it had.
    VashelConfig current = config;
    current.version = kConfigVersion;
    const std::filesystem::path path = config_file_path();
    if (auto made = ensure_private_dir(path.parent_path()); !made.has_value()) {
        return unexpected(fmt::format("failed to create config dir: {}", made.error()));
    }
    // Serialised before the lock is taken, so a failure here touches no file and other savers wait
    // less.
    auto text = serialize_config_yaml(current);
    if (!text.has_value()) {
        return unexpected(fmt::format("failed to serialize config: {}", text.error()));
    }
    auto lock = SaveLock::acquire(path.parent_path());
    if (!lock.has_value()) {
        return unexpected(fmt::format("failed to write config tmp file: {}", lock.error()));
    }
    // Must run under the lock and before the write: other savers cannot swap the file between the
    // check and its replacement, and afterwards the old content would be gone.
    if (auto kept = keep_unloadable_config(path); !kept.has_value()) {
        return unexpected(fmt::format("failed to write config tmp file: {}", kept.error()));
    }
    VASHEL_TRY(atomic_write_file(
        path, *text, "yaml.tmp", kOwnerOnly,
        {"failed to write config tmp file: {}", "failed to commit config file: {}"}));
    // Removed only once the new file is in place, so a failed write leaves the old one. If the
    // removal fails the caller gets an error although the configuration is already saved.
    const std::filesystem::path legacy = with_extension(path, "json");
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) {
        return unexpected(
            fmt::format("failed to remove legacy config file: {}", last_os_error_text()));
    }
    return {};
}

VashelConfig config_or_default(const Expected<VashelConfig>& loaded) {
    return loaded.has_value() ? loaded.value() : default_config();
}

std::optional<VashelConfig> config_if_loaded(const Expected<VashelConfig>& loaded) {
    if (!loaded.has_value()) return std::nullopt;
    return loaded.value();
}

// Returns the text without parsing it, so a file that load_config refuses can still be shown. For
// a missing file it generates the default document and writes nothing.
Expected<std::string> config_read_raw_text() {
    const std::filesystem::path path = config_file_path();
    auto presence = file_presence(path);
    if (!presence.has_value()) {
        return unexpected(fmt::format("failed to read config file: {}", presence.error()));
    }
    if (*presence == Presence::Missing) {
        auto text = serialize_config_yaml(default_config());
        if (!text.has_value()) {
            return unexpected(fmt::format("failed to generate default config: {}", text.error()));
        }
        return text;
    }
    auto text = read_whole_file(path);
    if (!text.has_value()) {
        return unexpected(fmt::format("failed to read config file: {}", text.error()));
    }
    return text;
}

Expected<VashelConfig> config_save_raw_text(std::string_view raw) {
    auto parse_error = [](const std::string& cause) {
        return unexpected(fmt::format("YAML parse error: {}", cause));
    };
    auto documents = config_internal::parse_yaml_documents(raw);
    if (!documents.has_value()) return parse_error(documents.error());
    // Stricter than load_config, which accepts empty or comment-only text as the defaults.
    if (documents->empty()) return parse_error("the text holds no YAML document");
    // All checks on the text finish before the directory or file is touched, so refused text
    // leaves the stored file as it was.
    auto config = deserialize_config_yaml(raw);
    if (!config.has_value()) return parse_error(config.error());

    const std::filesystem::path path = config_file_path();
    if (auto made = ensure_private_dir(path.parent_path()); !made.has_value()) {
        return unexpected(fmt::format("failed to create config dir: {}", made.error()));
    }
    auto lock = SaveLock::acquire(path.parent_path());
    if (!lock.has_value()) {
        return unexpected(fmt::format("failed to write config file: {}", lock.error()));
    }
    // The caller's bytes are written unchanged, which keeps comments and layout. The version is
    // not raised either: text with version: 5 is stored, and the returned configuration says 5.
    VASHEL_TRY(
        atomic_write_file(path, raw, "yaml.tmp", kOwnerOnly,
                          {"failed to write config file: {}", "failed to write config file: {}"}));
    return config;
}

}  // namespace vashel
