/*
 * Turns a list of entries into an encrypted blob and back, and converts the same list to and from
 * JSON. Sealing goes from a random salt and nonce through key derivation and YAML to AES-GCM and
 * ends in three base64 texts; opening retraces this and checks the magic line before it parses.
 * The iteration count and the nonce, tag and key lengths are constants and not part of the blob,
 * so changing one makes existing blobs unreadable. No state is kept between calls.
 */
#include "vault/vault.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/base64.h"
#include "vault/internal/vault_yaml.h"
#include "vault/wipe.h"

namespace vashel {

namespace {

// These 16 bytes, line feed included, are encrypted together with the YAML, so they can be checked
// only after decryption.
constexpr std::string_view kMagic = "KORVAT_VAULT_V1\n";
constexpr size_t kSaltLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;
constexpr int kIterations = 100000;
constexpr uint64_t kGcmMaxPlaintext = uint64_t(1) << 36;

// The index is shared with `fields` and `kNames` in read_vault_entries_json, so all three must
// keep the same order.
std::optional<size_t> entry_field(std::string_view key) {
    if (key == "id") return 0;
    if (key == "name") return 1;
    if (key == "secret") return 2;
    return std::nullopt;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A derived key, cleansed when it goes out of scope.
struct Key {
    std::array<unsigned char, kKeyLen> bytes{};
    Key() = default;
    // Deleting the copy operations also rules out moves, so the key bytes stay in the one place
    // that the destructor cleanses.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string openssl_error_text() {
    // Takes the oldest entry of this thread's error queue; the rest is dropped so that a later
    // failure does not report it.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    return buffer.data();
}

Status derive_key(std::string_view password, std::string_view salt, Key& key) {
    // The length is passed along, so the password need not end in NUL. The key is written straight
    // into its final place, with no copy left to cleanse.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                          static_cast<int>(key.bytes.size()), key.bytes.data()) != 1) {
        return unexpected(openssl_error_text());
    }
    return {};
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes_of(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

using CipherUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Feeds `in` to the cipher in pieces that fit its int lengths; GCM writes as many bytes as it
// reads. Answers the number of bytes written, or nothing on failure.
std::optional<size_t> update_all(CipherUpdate update, EVP_CIPHER_CTX* ctx, unsigned char* out,
                                 std::string_view in) {
    // 2^30 fits an int. An input of 2.5 * 2^30 bytes goes in as two full pieces and a half one; an
    // empty input skips the loop and answers 0, which is a success.
    constexpr size_t kPiece = size_t(1) << 30;
    size_t written = 0;
    for (size_t at = 0; at < in.size(); at += kPiece) {
        const size_t n = std::min(kPiece, in.size() - at);
        int len = 0;
        if (update(ctx, out + written, &len, bytes_of(in.substr(at, n)), static_cast<int>(n)) != 1)
            return std::nullopt;
        written += static_cast<size_t>(len);
    }
    return written;
}

// Ciphertext followed by the tag.
Expected<std::string> gcm_seal(const Key& key, std::string_view nonce, std::string_view plain) {
    // 2^36 bytes are 64 GiB; checked before the output is allocated.
    if (plain.size() > kGcmMaxPlaintext) {
        return unexpected(std::string("plaintext too long for AES-256-GCM"));
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Room for both parts: 100 bytes of plaintext give 116, with the tag at offset 100.
    std::string out(plain.size() + kTagLen, '\0');
    std::optional<size_t> len;
    int tail = 0;
    // The order matters: first the cipher, then the nonce length, then key and nonce, since the
    // length must be known when the nonce is read. The tag exists only after EVP_EncryptFinal_ex.
    // The first failing step ends the chain.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) != 1 ||
        !(len = update_all(EVP_EncryptUpdate, ctx.get(), bytes_of(out), plain)) ||
        EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + *len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            bytes_of(out) + plain.size()) != 1) {
        return unexpected(openssl_error_text());
    }
    return out;
}

// The plaintext, or nothing when authentication fails.
std::optional<std::string> gcm_open(const Key& key, std::string_view nonce,
                                    std::string_view sealed) {
    // Needs at least kTagLen bytes, or the subtraction would wrap around; decrypt_vault checks
    // this. Of 116 bytes the first 100 are the body and the last 16 the tag.
    const std::string_view body = sealed.substr(0, sealed.size() - kTagLen);
    std::string tag(sealed.substr(body.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string plain(body.size(), '\0');
    std::optional<size_t> len;
    int tail = 0;
    // EVP_DecryptUpdate already writes plaintext, but it must not be used until
    // EVP_DecryptFinal_ex has compared the tag, which has to be set before that call.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) == 1 &&
        (len = update_all(EVP_DecryptUpdate, ctx.get(), bytes_of(plain), body)) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                            bytes_of(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + *len, &tail) == 1;
    // A failed step may leave entries in the queue; cleared here, they cannot turn up in a later
    // openssl_error_text.
    ERR_clear_error();
    if (!ok) {
        wipe_string(plain);
        return std::nullopt;
    }
    return plain;
}

}  // namespace

Expected<VaultBlob> encrypt_vault(const std::vector<VaultEntry>& entries,
                                  std::string_view password) {
    // Both are drawn anew on each call, so sealing twice under one password does not repeat a pair
    // of key and nonce, which GCM does not tolerate.
    std::string salt(kSaltLen, '\0');
    std::string nonce(kNonceLen, '\0');
    if (RAND_bytes(bytes_of(salt), static_cast<int>(salt.size())) != 1 ||
        RAND_bytes(bytes_of(nonce), static_cast<int>(nonce.size())) != 1) {
        return unexpected(
            fmt::format("vault encryption failed: random source failed: {}", openssl_error_text()));
    }
    Key key;
    if (auto derived = derive_key(password, salt, key); !derived.has_value()) {
        return unexpected(fmt::format("vault encryption failed: {}", derived.error()));
    }
    auto yaml = write_vault_payload_yaml(entries);
    if (!yaml.has_value()) {
        return unexpected(fmt::format("failed to serialize vault: {}", yaml.error()));
    }
    std::string plain;
    WipeOnExit wipe_plain(plain);
    // One allocation holds magic and YAML, so growing leaves no older buffer behind that
    // WipeOnExit would not reach.
    plain.reserve(kMagic.size() + yaml->size());
    plain.append(kMagic);
    plain.append(*yaml);
    wipe_string(*yaml);
    auto sealed = gcm_seal(key, nonce, plain);
    if (!sealed.has_value()) {
        return unexpected(fmt::format("vault encryption failed: {}", sealed.error()));
    }
    return VaultBlob{base64_encode(salt), base64_encode(nonce), base64_encode(*sealed)};
}

Expected<std::vector<VaultEntry>> decrypt_vault(const VaultBlob& blob, std::string_view password) {
    auto salt = base64_decode(blob.salt);
    if (!salt.has_value()) return unexpected(fmt::format("invalid vault salt: {}", salt.error()));
    auto nonce = base64_decode(blob.nonce);
    if (!nonce.has_value()) {
        return unexpected(fmt::format("invalid vault nonce: {}", nonce.error()));
    }
    auto sealed = base64_decode(blob.ciphertext);
    if (!sealed.has_value()) {
        return unexpected(fmt::format("invalid vault ciphertext: {}", sealed.error()));
    }
    // Checked before the (slow) key derivation; the outcome is the same.
    if (nonce->size() != kNonceLen) {
        return unexpected(fmt::format("invalid vault nonce: expected {} bytes, found {}", kNonceLen,
                                      nonce->size()));
    }
    Key key;
    if (auto derived = derive_key(password, *salt, key); !derived.has_value()) {
        return unexpected(fmt::format("vault decryption failed: {}", derived.error()));
    }
    // Too short to hold a tag, for instance 15 bytes: answered like a failed authentication,
    // before gcm_open can subtract.
    if (sealed->size() < kTagLen) return unexpected(std::string(kWrongPassword));
    std::optional<std::string> plain = gcm_open(key, *nonce, *sealed);
    // GCM cannot tell a wrong key from altered data, so a damaged ciphertext ends in this code
    // too.
    if (!plain) return unexpected(std::string(kWrongPassword));
    WipeOnExit wipe_plain(*plain);
    // Reached only after authentication, so the password was right and it is the content that does
    // not begin as a vault payload.
    if (std::string_view(*plain).substr(0, kMagic.size()) != kMagic) {
        return unexpected(std::string("vault data is corrupted"));
    }
    auto entries = read_vault_payload_yaml(std::string_view(*plain).substr(kMagic.size()));
    if (!entries.has_value()) {
        return unexpected(fmt::format("failed to parse vault: {}", entries.error()));
    }
    return entries;
}

Json to_json(const std::vector<VaultEntry>& entries) {
    Json list = Json::array();
    for (const VaultEntry& entry : entries) {
        Json item = Json::object();
        item["id"] = entry.id;
        item["name"] = entry.name;
        item["secret"] = entry.secret;
        list.push_back(std::move(item));
    }
    return list;
}

Expected<std::vector<VaultEntry>> read_vault_entries_json(const Json& value) {
    if (!value.is_array()) return unexpected(json_type_message(value, "a sequence"));
    std::vector<VaultEntry> entries;
    entries.reserve(value.size());
    static constexpr std::array<const char*, 3> kNames = {"id", "name", "secret"};
    for (const Json& item : value) {
        if (!item.is_object()) {
            // The entries read so far hold secrets, so each error return inside the loop wipes
            // them first.
            wipe_entries(entries);
            return unexpected(json_type_message(item, "struct VaultEntry"));
        }
        std::array<std::optional<std::string>, 3> fields;
        for (const auto& [key, field] : item.items()) {
            const std::optional<size_t> index = entry_field(key);
            // Skipped before the type check, so an unknown key may hold a number or a list; a
            // known key set to null is an error, `name` included.
            if (!index) continue;
            if (!field.is_string()) {
                wipe_entries(entries);
                return unexpected(json_type_message(field, "a string"));
            }
            fields[*index] = field.get<std::string>();
        }
        // Index 1 is left out because `name` may be missing: {"id":"a","secret":"s"} passes with
        // an empty name, while {"name":"n"} is reported for `id`, the first one checked.
        for (size_t required : {size_t(0), size_t(2)}) {
            if (!fields[required]) {
                wipe_entries(entries);
                return unexpected(fmt::format("missing field `{}`", kNames[required]));
            }
        }
        entries.push_back(VaultEntry{std::move(*fields[0]),
                                     fields[1] ? std::move(*fields[1]) : std::string(),
                                     std::move(*fields[2])});
    }
    return entries;
}

}  // namespace vashel
