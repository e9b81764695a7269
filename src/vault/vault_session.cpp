#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "config/paths.h"
#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/file_read.h"
#include "core/random.h"
#include "core/unicode.h"
#include "vault/vault.h"
#include "vault/wipe.h"

namespace vashel {

namespace {

constexpr std::string_view kSessionUnavailable = "vault session unavailable";
constexpr std::string_view kDefaultPasswordFile = "default-master-password";
constexpr size_t kMaxDefaultPasswordFile = 4096;

std::unique_ptr<LockedRegistry<VaultSession>>& session_slot() {
    static std::unique_ptr<LockedRegistry<VaultSession>> slot;
    return slot;
}

LockedRegistry<VaultSession>& session_registry() {
    static std::once_flag once;
    std::call_once(once, [] {
        session_slot() =
            std::make_unique<LockedRegistry<VaultSession>>(std::string(kSessionUnavailable));
    });
    return *session_slot();
}

// ---- default master password file ----

std::filesystem::path default_password_path() {
    return config_dir() / std::string(kDefaultPasswordFile);
}

// A fresh value: four groups of five lowercase letters and digits joined by hyphens.
Expected<std::string> generate_default_password() {
    constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    // 252 is the largest multiple of 36 below 256: rejecting larger bytes keeps the draw uniform.
    constexpr unsigned kLimit = 252;
    std::string value;
    value.reserve(23);
    uint8_t pool[64];
    size_t used = sizeof pool;
    while (value.size() < 23) {
        if (value.size() % 6 == 5) {
            value.push_back('-');
            continue;
        }
        if (used == sizeof pool) {
            if (!fill_random(pool).has_value()) {
                OPENSSL_cleanse(pool, sizeof pool);
                wipe_string(value);
                return unexpected(std::string("the secure random source failed"));
            }
            used = 0;
        }
        const unsigned byte = pool[used++];
        if (byte >= kLimit) continue;
        value.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
    OPENSSL_cleanse(pool, sizeof pool);
    return value;
}

// The stored value; nothing when the file does not exist.
Expected<std::optional<std::string>> read_default_password(const std::filesystem::path& path) {
    auto read = read_regular_file_if_present(path, kMaxDefaultPasswordFile, FinalLink::Refuse);
    if (!read.has_value()) return unexpected(read.error());
    if (!read->has_value()) return std::optional<std::string>();
    std::string content = std::move(**read);
    WipeOnExit wipe_content(content);
    const std::string_view value = trim_white_space(content);
    if (value.empty()) return unexpected(std::string("the setting file is empty"));
    return std::optional<std::string>(std::string(value));
}

// Publishes `value` whole under `path` unless another process got there first (link(2) never
// replaces an existing file, so concurrent first uses agree on one value).
Status publish_default_password(const std::filesystem::path& path, const std::string& value) {
    VASHEL_TRY(create_config_dir());
    std::string tmp =
        (path.parent_path() / fmt::format("{}.XXXXXX", kDefaultPasswordFile)).string();
    ScopedFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // created 0600
    if (!fd.valid()) return unexpected(last_os_error_text());
    Status written;
    if (::fchmod(fd.get(), 0600) != 0) written = unexpected(last_os_error_text());
    if (written.has_value()) written = write_all_fd(fd.get(), value);
    if (written.has_value()) written = write_all_fd(fd.get(), "\n");
    if (written.has_value() && ::fsync(fd.get()) != 0) written = unexpected(last_os_error_text());
    fd.reset();
    if (written.has_value() && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        written = unexpected(last_os_error_text());
    }
    ::unlink(tmp.c_str());
    return written;
}

}  // namespace

VaultSession::~VaultSession() {
    if (password) wipe_string(*password);
}

VaultSessionLock lock_vault_session() {
    bool poisoned = false;
    auto guard = session_registry().lock_even_if_poisoned(poisoned);
    return VaultSessionLock{std::move(guard), poisoned};
}

void set_vault_session_password(std::string_view password) {
    std::string copy(password);
    VaultSessionLock lock = lock_vault_session();
    if (lock.poisoned) {
        wipe_string(copy);
        return;
    }
    std::optional<std::string>& slot = lock.guard->password;
    if (slot) wipe_string(*slot);
    slot = std::move(copy);
}

Expected<std::string> read_vault_session_password() {
    VaultSessionLock lock = lock_vault_session();
    if (lock.poisoned) return unexpected(std::string(kSessionUnavailable));
    if (!lock.guard->password) return unexpected(std::string("vault is locked"));
    return std::string(*lock.guard->password);
}

Expected<std::string> default_master_password() {
    const std::filesystem::path path = default_password_path();
    auto stored = read_default_password(path);
    if (!stored.has_value()) {
        return unexpected(
            fmt::format("failed to read default master password: {}", stored.error()));
    }
    if (*stored) return std::move(**stored);

    auto fresh = generate_default_password();
    if (!fresh.has_value()) {
        return unexpected(
            fmt::format("failed to create default master password: {}", fresh.error()));
    }
    WipeOnExit wipe_fresh(*fresh);
    if (auto published = publish_default_password(path, *fresh); !published.has_value()) {
        return unexpected(
            fmt::format("failed to create default master password: {}", published.error()));
    }
    // Read back: a concurrent first use may have published its value before ours.
    stored = read_default_password(path);
    if (!stored.has_value() || !*stored) {
        return unexpected(
            fmt::format("failed to read default master password: {}",
                        stored.has_value() ? "the setting file vanished" : stored.error()));
    }
    return std::move(**stored);
}

void reset_vault_session_for_test() {
    session_registry();
    session_slot() =
        std::make_unique<LockedRegistry<VaultSession>>(std::string(kSessionUnavailable));
}

void poison_vault_session_for_test() {
    session_registry().poison_for_test();
}

}  // namespace vashel
