/*
 * Keeps a JSON copy of the process's SSH session map on disk, so that another process can list the
 * sessions while a window is alive. A write goes from the locked map through entries and JSON to
 * an atomic replacement of the file, with passwords and key texts encrypted one by one; a read
 * takes the same path backwards. A separate lock file carries the liveness signal: windows hold it
 * shared, and whoever obtains it exclusively knows that none is left. A window takes that lock at
 * start-up and gives it up at shut-down, after which its writes stop.
 */
#include "ssh/internal/active_sessions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/paths.h"
#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/fd.h"
#include "core/file_read.h"
#include "ssh/ssh_registries.h"
#include "vault/secret_store.h"

namespace vashel {

namespace {

// AES-256 reads exactly 32 bytes through a bare pointer and is never told the length, so
// usable_key must check the size before a key reaches seal or open_sealed.
constexpr size_t kKeyBytes = 32;
// Twelve bytes is OpenSSL's default nonce length for GCM, which is why no call sets it. Another
// value here would need one.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kMaxActiveSessionsFileBytes = 16 << 20;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The field's place in the file, bound into the seal so that sealed values cannot be moved.
std::string seal_context(std::string_view session_id, std::string_view field) {
    // For session "one" and field "password" this gives "one\npassword". The same sealed text
    // placed under "keyValue" or under another session then fails its tag check.
    return fmt::format("{}\n{}", session_id, field);
}

// Returns base64 of nonce, ciphertext and tag in that order, the layout open_sealed takes apart.
// GCM adds no padding, so an 11-byte password makes 12 + 11 + 16 = 39 bytes, or 52 base64
// characters.
std::optional<std::string> seal(std::string_view plain, const std::string& key,
                                std::string_view context) {
    // Drawn anew for each value, because GCM loses its protection when a nonce repeats under one
    // key, and the same key serves for many rewrites.
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_bytes, nonce) != 1) {
        return std::nullopt;
    }
    int len = 0;
    // A null output pointer marks the context as authenticated but not encrypted data. It has to
    // go in before the plaintext, and open_sealed must supply the same bytes.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) != 1) {
        return std::nullopt;
    }
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::copy(nonce, nonce + kNonceBytes, dst);
    if (EVP_EncryptUpdate(ctx.get(), dst + kNonceBytes, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + kNonceBytes + len, &tail) != 1) return std::nullopt;
    // The tag exists only once the final step has run, so this order cannot change.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            dst + kNonceBytes + plain.size()) != 1) {
        return std::nullopt;
    }
    return base64_encode(out);
}

std::optional<std::string> open_sealed(std::string_view sealed, const std::string& key,
                                       std::string_view context) {
    auto raw = base64_decode(sealed);
    // Rejects anything under 28 bytes, which also keeps the subtraction below from wrapping
    // around. Exactly 28 bytes is valid and stands for an empty secret.
    if (!raw.has_value() || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    const size_t body = raw->size() - kNonceBytes - kTagBytes;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1) {
        return std::nullopt;
    }
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) != 1) {
        return std::nullopt;
    }
    std::string plain(body, '\0');
    // The output is still unverified here; it must not leave the function before the final step
    // has accepted the tag.
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                          bytes + kNonceBytes, static_cast<int>(body)) != 1) {
        return std::nullopt;
    }
    // A copy, since OpenSSL takes the tag through a non-const pointer.
    std::string tag(raw->substr(kNonceBytes + body));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    // This is where the tag is compared. A different key, a different context or a changed byte
    // ends here, and the decrypted text is dropped.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                            &tail) != 1) {
        return std::nullopt;
    }
    return plain;
}

bool usable_key(const std::optional<std::string>& key) {
    // A key of the wrong length counts as no key at all, so callers have just one case to handle.
    return key.has_value() && key->size() == kKeyBytes;
}

// A secret that cannot be sealed is left out of the object. It is neither written in plain text
// nor allowed to fail the whole file.
void put_sealed(Json& out, std::string_view field, const std::optional<std::string>& value,
                const std::string& session_id, const std::optional<std::string>& key) {
    if (!value || !usable_key(key)) return;
    auto sealed = seal(*value, *key, seal_context(session_id, field));
    if (sealed) out[std::string(field)] = std::move(*sealed);
}

// A field that is missing, not a string or not openable gives the same empty result, so one bad
// secret does not cost the reader the rest of the entry.
std::optional<std::string> take_sealed(const Json& object, std::string_view field,
                                       const std::string& session_id,
                                       const std::optional<std::string>& key) {
    auto it = object.find(std::string(field));
    if (it == object.end() || !it->is_string() || !usable_key(key)) return std::nullopt;
    return open_sealed(it->get<std::string>(), *key, seal_context(session_id, field));
}

}  // namespace

std::filesystem::path active_sessions_file_path() {
    return config_dir() / "active-sessions.json";
}

ActiveSessionEntry active_session_entry_from_info(const std::string& session_id,
                                                  const SshConnectRequest& request) {
    ActiveSessionEntry entry;
    entry.session_id = session_id;
    entry.name = request.name && !request.name->empty()
                     ? *request.name
                     : fmt::format("{}@{}", request.user, request.host);
    entry.host = request.host;
    entry.port = request.port;
    entry.user = request.user;
    entry.security_type = request.input.security_type;
    entry.password = request.input.password;
    entry.key_value = request.input.key_value;
    entry.key_path = request.input.key_path;
    return entry;
}

Expected<std::string> serialize_active_sessions(const std::vector<ActiveSessionEntry>& entries,
                                                const std::optional<std::string>& key) {
    Json list = Json::array();
    for (const auto& entry : entries) {
        Json out = Json::object();
        out["sessionId"] = entry.session_id;
        out["name"] = entry.name;
        out["host"] = entry.host;
        out["port"] = entry.port;
        out["user"] = entry.user;
        out["securityType"] = std::string(ssh_auth_method_json(entry.security_type));
        put_sealed(out, "password", entry.password, entry.session_id, key);
        put_sealed(out, "keyValue", entry.key_value, entry.session_id, key);
        // The path is stored readable, unlike the key text, and so needs no sealing key.
        if (entry.key_path) out["keyPath"] = *entry.key_path;
        list.push_back(std::move(out));
    }
    // Dumping can throw. The exception becomes an error value, on which write_locked keeps the
    // existing file.
    try {
        return list.dump(2);
    } catch (const std::exception& e) {
        return unexpected(e.what());
    }
}

// Strict about the plain fields: one entry with a missing or mistyped one fails the entire list.
// Only the sealed fields and the key path may be absent or unusable without an error.
Expected<std::vector<ActiveSessionEntry>> parse_active_sessions(
    std::string_view text, const std::optional<std::string>& key) {
    VASHEL_ASSIGN_OR_RETURN(Json list, parse_json(text));
    if (!list.is_array()) return unexpected(json_type_message(list, "a sequence"));
    std::vector<ActiveSessionEntry> entries;
    for (const Json& item : list) {
        if (!item.is_object()) return unexpected(json_type_message(item, "struct ActiveSession"));
        ActiveSessionEntry entry;
        auto text_of = [&](const char* field) -> Expected<std::string> {
            auto it = item.find(field);
            if (it == item.end()) return unexpected(fmt::format("missing field `{}`", field));
            return json_read_string(*it);
        };
        VASHEL_ASSIGN_OR_RETURN(entry.session_id, text_of("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(entry.name, text_of("name"));
        VASHEL_ASSIGN_OR_RETURN(entry.host, text_of("host"));
        VASHEL_ASSIGN_OR_RETURN(entry.user, text_of("user"));
        auto port = item.find("port");
        if (port == item.end()) return unexpected("missing field `port`");
        VASHEL_ASSIGN_OR_RETURN(entry.port, json_read_u16(*port));
        auto method = item.find("securityType");
        if (method == item.end()) return unexpected("missing field `securityType`");
        VASHEL_ASSIGN_OR_RETURN(entry.security_type, read_ssh_auth_method(*method));
        // The session id must already be filled in, because it is part of the context the value
        // was sealed with.
        entry.password = take_sealed(item, "password", entry.session_id, key);
        entry.key_value = take_sealed(item, "keyValue", entry.session_id, key);
        if (auto path = item.find("keyPath"); path != item.end() && path->is_string()) {
            entry.key_path = path->get<std::string>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Separates a failed read from a key that is not there. After a failed read nothing is created,
// since writing then could replace a good key that was merely out of reach.
std::optional<std::string> active_sessions_key(bool create) {
    auto stored = secret_store_read(kActiveSessionsKeyService, kActiveSessionsKeyUser);
    if (!stored.has_value()) return std::nullopt;
    if (stored->has_value()) {
        // A stored value that does not decode to 32 bytes is useless: with create it falls through
        // and is overwritten, otherwise it is reported as no key.
        auto key = base64_decode(**stored);
        if (key.has_value() && key->size() == kKeyBytes) return std::move(key).value();
        if (!create) return std::nullopt;
    }
    if (!create) return std::nullopt;
    std::string key(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1) {
        return std::nullopt;
    }
    auto written =
        secret_store_write(kActiveSessionsKeyService, kActiveSessionsKeyUser, base64_encode(key));
    // A key that could not be stored is not handed out, as values sealed with it could never be
    // opened by a reader.
    if (!written.has_value()) return std::nullopt;
    return key;
}

namespace {

// With a 10 ms pause between attempts, two seconds allow roughly 200 tries before shared_flock
// gives up.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// The window's descriptor of the lock file, kept open (and locked) for the process's life.
struct WindowLock {
    // Serializes taking and releasing the window's lock. Release takes this mutex before the map's
    // lock; writers hold the map's lock and look only at the atomic flag, so the two orders cannot
    // deadlock.
    std::mutex mutex;
    ScopedFd fd;
    std::atomic<bool> ended{false};  // set at shut-down: nothing is written after it
};

WindowLock& window_lock() {
    // Allocated once and never deleted, so threads still running during static destruction find it
    // intact.
    static auto* lock = new WindowLock;
    return *lock;
}

// A lock taken without waiting, or nothing.
bool try_flock(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// A shared lock, waiting a bounded time for a window that holds it exclusively while it
// empties the file.
bool shared_flock(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (!try_flock(fd, LOCK_SH)) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kLockPoll);
    }
    return true;
}

void write_empty_file() {
    (void)atomic_write_file(active_sessions_file_path(), "[]", "json.tmp", 0600);
}

// Decides whether the sealing key is needed at all. A key path does not count, being stored
// unsealed.
bool holds_secret(const McpSessionInfoMap& map) {
    for (const auto& [session_id, request] : map) {
        if (request.input.password || request.input.key_value) return true;
    }
    return false;
}

// The caller holds the map's lock until the file is replaced, so within this process an older
// snapshot cannot overwrite a newer one. Failures are silent and leave the previous file.
void write_locked(const McpSessionInfoMap& map, const std::optional<std::string>& key) {
    std::vector<ActiveSessionEntry> entries;
    entries.reserve(map.size());
    for (const auto& [session_id, request] : map) {
        entries.push_back(active_session_entry_from_info(session_id, request));
    }
    // Release sets this flag while holding the map's lock, so a writer either finishes before the
    // emptying or sees the flag and stops.
    if (window_lock().ended.load()) return;
    const std::filesystem::path path = active_sessions_file_path();
    (void)create_config_dir();  // 0700 when we create it
    auto text = serialize_active_sessions(entries, key);
    if (!text.has_value()) return;
    (void)atomic_write_file(path, *text, "json.tmp", 0600);
}

}  // namespace

void write_active_sessions_file() {
    // The sealing key comes from the Secret Service over D-Bus: fetched outside the lock, and
    // only once an entry holds a secret (closing a local terminal never asks for it).
    std::optional<std::string> key;
    bool key_fetched = false;
    // Runs at most twice. The second pass locks the map again and writes its current content,
    // which may have changed while the key was being fetched.
    for (;;) {
        {
            auto guard = lock_mcp_session_info();
            if (!guard.has_value()) return;
            if (key_fetched || !holds_secret(**guard)) {
                write_locked(**guard, key);
                return;
            }
        }
        key = active_sessions_key(true);
        // Set even when no key came back. The next pass then writes the entries without their
        // secrets instead of asking forever.
        key_fetched = true;
    }
}

std::filesystem::path active_sessions_lock_path() {
    return config_dir() / "active-sessions.lock";
}

void hold_active_sessions_for_window() {
    WindowLock& lock = window_lock();
    std::lock_guard<std::mutex> guard(lock.mutex);
    // A repeated call changes nothing once the lock is held.
    if (lock.fd.valid()) return;
    (void)create_config_dir();
    // An flock belongs to the open file description, so a child program inheriting it would make a
    // dead window look alive; O_CLOEXEC prevents that. O_NOFOLLOW refuses a symbolic link in the
    // lock file's place.
    ScopedFd fd(::open(active_sessions_lock_path().c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return;
    // Exclusive at once: no other window is alive, so what the file lists has ended.
    if (try_flock(fd.get(), LOCK_EX)) write_empty_file();
    // On the same descriptor this turns the exclusive lock into a shared one, letting other
    // windows and readers in.
    if (!shared_flock(fd.get())) return;
    lock.fd = std::move(fd);
}

void release_active_sessions_for_window() {
    WindowLock& lock = window_lock();
    std::lock_guard<std::mutex> guard(lock.mutex);
    // Under the map's lock, so that no rewrite of a closing terminal lands after the emptying.
    auto sessions = lock_mcp_session_info();
    // Comes before the descriptor check so that a process which never obtained the lock stops
    // writing too.
    lock.ended.store(true);
    if (!lock.fd.valid()) return;
    // Upgrading succeeds only if no other descriptor holds the lock; while another window lives,
    // the file stays as it is.
    if (try_flock(lock.fd.get(), LOCK_EX)) write_empty_file();
    lock.fd.reset();
}

Expected<std::vector<ActiveSessionEntry>> read_active_sessions_file(SealedFields sealed) {
    // Opened without O_CREAT, so a reader leaves no lock file behind. The descriptor closes on
    // return, which also drops whatever lock was taken.
    ScopedFd lock(::open(active_sessions_lock_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // No lock file, or one nobody holds: no window is alive.
    if (!lock.valid() || try_flock(lock.get(), LOCK_EX)) return std::vector<ActiveSessionEntry>();
    // Shared while reading, so that a starting window has emptied the file first.
    if (!shared_flock(lock.get())) return unexpected("failed to read active sessions file");
    auto text = read_regular_file(active_sessions_file_path(), kMaxActiveSessionsFileBytes);
    if (!text.has_value()) return unexpected("failed to read active sessions file");
    // Skip never contacts the Secret Service. Open passes false because a newly made key could not
    // open values sealed earlier.
    return parse_active_sessions(
        *text, sealed == SealedFields::Open ? active_sessions_key(false) : std::nullopt);
}

}  // namespace vashel
