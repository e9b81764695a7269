#include "sshkey/openssh_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/unicode.h"
#include "sshkey/internal/bcrypt_pbkdf.h"

namespace vashel {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kArmourLineLength = 70;
constexpr size_t kPlainBlockSize = 8;
constexpr uint32_t kNewKeyRounds = 16;
constexpr size_t kNewKeySaltLength = 16;
constexpr std::string_view kNewKeyCipher = "aes256-ctr";
constexpr std::string_view kTooManyRounds = "bcrypt rounds ";

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EvpMacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct EvpMacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct BnClearFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;

// "{what}: {OpenSSL's reason}", draining OpenSSL's error queue of this thread.
std::string openssl_failure(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    return fmt::format("{}: {}", what, reason.data());
}

Expected<uint32_t> random_u32() {
    uint8_t bytes[4];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return unexpected(openssl_failure("random generator"));
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

enum class CipherMode { Block, Gcm, ChachaPoly };

struct CipherInfo {
    std::string_view name;
    CipherMode mode;
    const EVP_CIPHER* (*cipher)();
    size_t key_length;
    size_t iv_length;
    size_t block_size;
    size_t auth_length;  // the tag that follows the sealed section
};

constexpr CipherInfo kCiphers[] = {
    {"aes128-ctr", CipherMode::Block, EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes192-ctr", CipherMode::Block, EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes256-ctr", CipherMode::Block, EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes128-cbc", CipherMode::Block, EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes192-cbc", CipherMode::Block, EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes256-cbc", CipherMode::Block, EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", CipherMode::Gcm, EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", CipherMode::Gcm, EVP_aes_256_gcm, 32, 12, 16, 16},
    {"chacha20-poly1305@openssh.com", CipherMode::ChachaPoly, EVP_chacha20, 64, 0, 8, 16},
};
constexpr std::string_view kWrongPassphrase = "incorrect passphrase supplied or damaged key";

const CipherInfo* find_cipher(std::string_view name) {
    for (const CipherInfo& info : kCiphers) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

// One pass of `info`'s cipher over `data`; for GCM `tag` is checked when decrypting.
Expected<SecretBytes> run_cipher(const CipherInfo& info, const uint8_t* key, const uint8_t* iv,
                                 std::span<const uint8_t> data, bool encrypt,
                                 std::span<const uint8_t> tag = {}) {
    EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return unexpected(openssl_failure("cipher context"));
    const bool gcm = info.mode == CipherMode::Gcm;
    if (EVP_CipherInit_ex(ctx.get(), info.cipher(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        (gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                    static_cast<int>(info.iv_length), nullptr) != 1) ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return unexpected(openssl_failure(info.name));
    }
    if (gcm && !encrypt &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<uint8_t*>(tag.data())) != 1) {
        return unexpected(openssl_failure(info.name));
    }
    SecretBytes out;
    out.resize(data.size() + 16);
    int written = 0;
    int final_written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(),
                         static_cast<int>(data.size())) != 1) {
        return unexpected(openssl_failure(info.name));
    }
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        if (gcm) return unexpected(std::string(kWrongPassphrase));
        return unexpected(openssl_failure(info.name));
    }
    out.resize(static_cast<size_t>(written + final_written));
    return out;
}

// chacha20-poly1305@openssh.com as OpenSSH seals a key file: the first 32 key bytes drive
// ChaCha20 with a zero nonce; block 0 gives the Poly1305 key, the data starts at block 1.
Expected<SecretBytes> open_chacha_poly(const CipherInfo& info, const uint8_t* key,
                                       std::span<const uint8_t> data,
                                       std::span<const uint8_t> tag) {
    uint8_t iv[16] = {};
    const std::array<uint8_t, 32> zeros{};
    VASHEL_ASSIGN_OR_RETURN(auto poly_key, run_cipher(info, key, iv, zeros, true));

    std::unique_ptr<EVP_MAC, EvpMacFree> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree> mac_ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    std::array<uint8_t, 16> expected{};
    size_t expected_length = 0;
    const bool computed =
        mac_ctx && EVP_MAC_init(mac_ctx.get(), poly_key.data(), poly_key.size(), nullptr) == 1 &&
        EVP_MAC_update(mac_ctx.get(), data.data(), data.size()) == 1 &&
        EVP_MAC_final(mac_ctx.get(), expected.data(), &expected_length, expected.size()) == 1;
    if (!computed || expected_length != tag.size()) return unexpected(openssl_failure("Poly1305"));
    if (CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) != 0) {
        return unexpected(std::string(kWrongPassphrase));
    }
    iv[0] = 1;  // block counter 1, little-endian
    return run_cipher(info, key, iv, data, false);
}

// Opens a sealed private section with the key and IV that bcrypt_pbkdf gave.
Expected<SecretBytes> open_section(const CipherInfo& info, std::span<const uint8_t> key_and_iv,
                                   std::span<const uint8_t> data, std::span<const uint8_t> tag) {
    const uint8_t* key = key_and_iv.data();
    const uint8_t* iv = key_and_iv.data() + info.key_length;
    if (info.mode == CipherMode::ChachaPoly) return open_chacha_poly(info, key, data, tag);
    return run_cipher(info, key, iv, data, false, tag);
}

Expected<SecretBytes> bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        return unexpected(openssl_failure(fmt::format("reading key parameter {}", name)));
    }
    Bignum bn(raw);
    SecretBytes out;
    out.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

struct NewKey {
    std::string algorithm;
    WireWriter public_blob;
    WireWriter private_fields;
};

Expected<NewKey> generate_ed25519() {
    SecretBytes seed;
    seed.resize(32);
    if (RAND_bytes(seed.data(), 32) != 1) return unexpected(openssl_failure("random generator"));
    EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return unexpected(openssl_failure("Ed25519 key"));
    std::array<uint8_t, 32> public_key{};
    size_t length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != 32) {
        return unexpected(openssl_failure("Ed25519 public key"));
    }
    NewKey out;
    out.algorithm = "ssh-ed25519";
    out.public_blob.string(out.algorithm);
    out.public_blob.string(public_key);
    // OpenSSH keeps the 64-byte secret as seed followed by the public key.
    SecretBytes secret(seed.span());
    secret.append(public_key);
    out.private_fields.string(public_key);
    out.private_fields.string(secret.span());
    return out;
}

Expected<NewKey> generate_rsa() {
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        return unexpected(openssl_failure("RSA key generation"));
    }
    Bignum exponent(BN_new());
    if (!exponent || BN_set_word(exponent.get(), 65537) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 4096) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
        return unexpected(openssl_failure("RSA key parameters"));
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        return unexpected(openssl_failure("RSA key generation"));
    }
    EvpPkey key(raw);
    VASHEL_ASSIGN_OR_RETURN(auto n, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N));
    VASHEL_ASSIGN_OR_RETURN(auto e, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E));
    VASHEL_ASSIGN_OR_RETURN(auto d, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D));
    VASHEL_ASSIGN_OR_RETURN(auto p, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
    VASHEL_ASSIGN_OR_RETURN(auto q, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
    VASHEL_ASSIGN_OR_RETURN(auto iqmp, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    NewKey out;
    out.algorithm = "ssh-rsa";
    out.public_blob.string(out.algorithm);
    out.public_blob.mpint(e.span());
    out.public_blob.mpint(n.span());
    for (const SecretBytes* part : {&n, &e, &d, &iqmp, &p, &q})
        out.private_fields.mpint(part->span());
    return out;
}

struct Curve {
    std::string_view ssh_name;  // as in "ecdsa-sha2-{}"
    const char* openssl_name;
};
constexpr Curve kCurves[] = {
    {"nistp256", "P-256"},
    {"nistp384", "P-384"},
    {"nistp521", "P-521"},
};

Expected<NewKey> generate_ecdsa(uint32_t bits) {
    const Curve& curve = bits == 384 ? kCurves[1] : bits == 521 ? kCurves[2] : kCurves[0];
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), curve.openssl_name) != 1) {
        return unexpected(openssl_failure("ECDSA key parameters"));
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        return unexpected(openssl_failure("ECDSA key generation"));
    }
    EvpPkey key(raw);
    std::array<uint8_t, 160> point{};
    size_t point_length = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &point_length) != 1 ||
        point_length == 0 || point[0] != 0x04) {
        return unexpected(openssl_failure("ECDSA public key"));
    }
    VASHEL_ASSIGN_OR_RETURN(auto secret, bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY));
    const std::span<const uint8_t> q(point.data(), point_length);
    NewKey out;
    out.algorithm = fmt::format("ecdsa-sha2-{}", curve.ssh_name);
    out.public_blob.string(out.algorithm);
    out.public_blob.string(curve.ssh_name);
    out.public_blob.string(q);
    out.private_fields.string(curve.ssh_name);
    out.private_fields.string(q);
    out.private_fields.mpint(secret.span());
    return out;
}

// Reads the private fields of `algorithm` and answers the public-key blob they imply.
Expected<std::vector<uint8_t>> read_private_fields(std::string_view algorithm, WireReader& in) {
    WireWriter blob;
    blob.string(algorithm);
    if (algorithm == "ssh-ed25519") {
        VASHEL_ASSIGN_OR_RETURN(auto public_key, in.string());
        VASHEL_ASSIGN_OR_RETURN(auto secret, in.string());
        if (public_key.size() != 32 || secret.size() != 64) {
            return unexpected("invalid Ed25519 key length");
        }
        blob.string(public_key);
        return blob.public_bytes();
    }
    if (algorithm == "ssh-rsa") {
        VASHEL_ASSIGN_OR_RETURN(auto n, in.mpint());
        VASHEL_ASSIGN_OR_RETURN(auto e, in.mpint());
        for (int i = 0; i < 4; ++i)
            VASHEL_TRY(in.mpint());  // d, iqmp, p, q
        blob.mpint(e);
        blob.mpint(n);
        return blob.public_bytes();
    }
    for (const Curve& curve : kCurves) {
        if (algorithm != fmt::format("ecdsa-sha2-{}", curve.ssh_name)) continue;
        VASHEL_ASSIGN_OR_RETURN(auto curve_name, in.text());
        if (curve_name != curve.ssh_name) return unexpected("ECDSA curve does not match key type");
        VASHEL_ASSIGN_OR_RETURN(auto q, in.string());
        VASHEL_TRY(in.mpint());
        blob.string(curve.ssh_name);
        blob.string(q);
        return blob.public_bytes();
    }
    return unexpected(fmt::format("unsupported key type {}", algorithm));
}

// The base64 body between the begin and end lines of the first OpenSSH armour in `text`.
Expected<std::string> armour_body(std::string_view text) {
    std::string body;
    bool inside = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = trim_white_space(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (!inside) {
            inside = line == kBeginLine;
            continue;
        }
        if (line == kEndLine) return body;
        body.append(line);
    }
    if (!inside)
        return unexpected("not an OpenSSH private key (no BEGIN OPENSSH PRIVATE KEY line)");
    return unexpected("no END OPENSSH PRIVATE KEY line");
}

}  // namespace

Expected<OpensshKey> OpensshKey::generate(SshKeyType type, uint32_t bits) {
    Expected<NewKey> made = unexpected("unknown key type");
    switch (type) {
        case SshKeyType::Rsa: made = generate_rsa(); break;
        case SshKeyType::Ecdsa: made = generate_ecdsa(bits); break;
        case SshKeyType::Ed25519: made = generate_ed25519(); break;
    }
    if (!made.has_value()) return unexpected(std::move(made).error());
    OpensshKey key;
    key.m_algorithm = std::move(made.value().algorithm);
    key.m_public_blob = made.value().public_blob.public_bytes();
    key.m_private_fields = std::move(made.value().private_fields.bytes());
    return key;
}

Expected<OpensshKey> OpensshKey::parse(std::string_view text) {
    VASHEL_ASSIGN_OR_RETURN(std::string body_text, armour_body(text));
    std::optional<SecretBytes> decoded = base64_decode_secret(body_text);
    if (!decoded) return unexpected("invalid base64 in key body");
    const std::span<const uint8_t> body = decoded->span();
    if (body.size() < kMagic.size() ||
        std::memcmp(body.data(), kMagic.data(), kMagic.size()) != 0) {
        return unexpected("missing openssh-key-v1 header");
    }
    WireReader in(body.subspan(kMagic.size()));
    VASHEL_ASSIGN_OR_RETURN(std::string cipher, in.text());
    VASHEL_ASSIGN_OR_RETURN(std::string kdf, in.text());
    VASHEL_ASSIGN_OR_RETURN(auto kdf_options, in.string());
    VASHEL_ASSIGN_OR_RETURN(uint32_t key_count, in.u32());
    if (key_count != 1)
        return unexpected(fmt::format("{} keys in file; expected exactly one", key_count));
    VASHEL_ASSIGN_OR_RETURN(auto public_blob, in.string());
    VASHEL_ASSIGN_OR_RETURN(auto section, in.string());

    OpensshKey key;
    key.m_public_blob.assign(public_blob.begin(), public_blob.end());
    WireReader blob_reader(public_blob);
    VASHEL_ASSIGN_OR_RETURN(key.m_algorithm, blob_reader.text());

    if (cipher == "none") {
        if (kdf != "none" || !kdf_options.empty()) {
            return unexpected("unencrypted key with key-derivation options");
        }
        VASHEL_TRY(key.read_private_section(section, kPlainBlockSize,
                                            "check integers differ (damaged key)"));
        return key;
    }
    if (find_cipher(cipher) == nullptr)
        return unexpected(fmt::format("unsupported cipher {}", cipher));
    if (kdf != "bcrypt") return unexpected(fmt::format("unsupported key derivation {}", kdf));
    WireReader options(kdf_options);
    VASHEL_ASSIGN_OR_RETURN(auto salt, options.string());
    VASHEL_ASSIGN_OR_RETURN(uint32_t rounds, options.u32());
    if (salt.empty() || rounds == 0) return unexpected("invalid bcrypt options");
    if (rounds > kMaxKdfRounds) {
        return unexpected(
            fmt::format("{}{} exceed the limit of {}", kTooManyRounds, rounds, kMaxKdfRounds));
    }
    const CipherInfo& info = *find_cipher(cipher);
    if (section.empty() || section.size() % info.block_size != 0) {
        return unexpected("encrypted section is not a whole number of cipher blocks");
    }
    VASHEL_ASSIGN_OR_RETURN(auto tag, in.raw(info.auth_length));
    key.m_sealed = Sealed{cipher,
                          {salt.begin(), salt.end()},
                          rounds,
                          {section.begin(), section.end()},
                          {tag.begin(), tag.end()}};
    return key;
}

Status check_key_kdf_rounds(std::string_view text) {
    auto key = OpensshKey::parse(text);
    if (!key.has_value() && key.error().starts_with(kTooManyRounds)) {
        return unexpected(fmt::format("failed to parse private key: {}", key.error()));
    }
    return {};
}

Status OpensshKey::read_private_section(std::span<const uint8_t> section, size_t block_size,
                                        std::string_view bad_check_text) {
    if (section.size() % block_size != 0) return unexpected("private section has a bad length");
    WireReader in(section);
    VASHEL_ASSIGN_OR_RETURN(uint32_t check1, in.u32());
    VASHEL_ASSIGN_OR_RETURN(uint32_t check2, in.u32());
    if (check1 != check2) return unexpected(std::string(bad_check_text));
    VASHEL_ASSIGN_OR_RETURN(std::string algorithm, in.text());
    if (algorithm != m_algorithm) return unexpected("private key type does not match public key");
    const size_t fields_start = in.position();
    VASHEL_ASSIGN_OR_RETURN(auto implied_blob, read_private_fields(algorithm, in));
    if (implied_blob != m_public_blob) return unexpected("public key does not match private key");
    const std::span<const uint8_t> fields =
        section.subspan(fields_start, in.position() - fields_start);
    VASHEL_ASSIGN_OR_RETURN(std::string comment, in.text());
    const std::span<const uint8_t> padding = in.rest();
    for (size_t i = 0; i < padding.size(); ++i) {
        if (padding[i] != static_cast<uint8_t>(i + 1))
            return unexpected("invalid private key padding");
    }
    m_private_fields = SecretBytes(fields);
    m_comment = std::move(comment);
    return {};
}

Status OpensshKey::decrypt(std::string_view passphrase) {
    if (!m_sealed) return {};
    if (passphrase.empty()) return unexpected("passphrase is empty");
    const CipherInfo* info = find_cipher(m_sealed->cipher);
    if (info == nullptr) return unexpected(fmt::format("unsupported cipher {}", m_sealed->cipher));
    SecretBytes key_and_iv;
    key_and_iv.resize(info->key_length + info->iv_length);
    VASHEL_TRY(bcrypt_pbkdf(passphrase, m_sealed->salt, m_sealed->rounds,
                            {key_and_iv.data(), key_and_iv.size()}));
    VASHEL_ASSIGN_OR_RETURN(auto plain,
                            open_section(*info, key_and_iv.span(), m_sealed->data, m_sealed->tag));
    VASHEL_TRY(read_private_section(plain.span(), info->block_size, kWrongPassphrase));
    m_sealed.reset();
    return {};
}

Status OpensshKey::encrypt(std::string_view passphrase) {
    if (is_encrypted()) return unexpected("key is still encrypted");
    if (passphrase.empty()) return unexpected("passphrase is empty");
    const CipherInfo* info = find_cipher(kNewKeyCipher);
    Protection protection;
    protection.rounds = kNewKeyRounds;
    protection.salt.resize(kNewKeySaltLength);
    if (RAND_bytes(protection.salt.data(), static_cast<int>(protection.salt.size())) != 1) {
        return unexpected(openssl_failure("random generator"));
    }
    protection.key_and_iv.resize(info->key_length + info->iv_length);
    VASHEL_TRY(bcrypt_pbkdf(passphrase, protection.salt, protection.rounds,
                            {protection.key_and_iv.data(), protection.key_and_iv.size()}));
    m_protection = std::move(protection);
    return {};
}

Expected<SecretBytes> OpensshKey::private_key_text() const {
    if (is_encrypted()) return unexpected("key is still encrypted");
    const CipherInfo* info = m_protection ? find_cipher(kNewKeyCipher) : nullptr;
    const size_t block_size = info != nullptr ? info->block_size : kPlainBlockSize;

    WireWriter section;
    VASHEL_ASSIGN_OR_RETURN(uint32_t check, random_u32());
    section.u32(check);
    section.u32(check);
    section.string(m_algorithm);
    section.raw(m_private_fields.span());
    section.string(m_comment);
    for (uint8_t pad = 1; section.bytes().size() % block_size != 0; ++pad)
        section.byte(pad);

    WireWriter body;
    body.raw(as_bytes(kMagic));
    if (info != nullptr) {
        body.string(info->name);
        body.string("bcrypt");
        WireWriter options;
        options.string(m_protection->salt);
        options.u32(m_protection->rounds);
        body.string(options.bytes().span());
    } else {
        body.string("none");
        body.string("none");
        body.string(std::string_view());
    }
    body.u32(1);
    body.string(m_public_blob);
    if (info != nullptr) {
        const uint8_t* key = m_protection->key_and_iv.span().data();
        VASHEL_ASSIGN_OR_RETURN(auto sealed, run_cipher(*info, key, key + info->key_length,
                                                        section.bytes().span(), true));
        body.string(sealed.span());
    } else {
        body.string(section.bytes().span());
    }

    std::string encoded = base64_encode(body.bytes().span());
    SecretBytes text;
    text.append(as_bytes(kBeginLine));
    text.push_back('\n');
    for (size_t i = 0; i < encoded.size(); i += kArmourLineLength) {
        text.append(as_bytes(std::string_view(encoded).substr(i, kArmourLineLength)));
        text.push_back('\n');
    }
    text.append(as_bytes(kEndLine));
    text.push_back('\n');
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return text;
}

Expected<std::string> OpensshKey::public_key_line() const {
    if (m_algorithm.empty() || m_public_blob.empty()) return unexpected("no public key");
    std::string line = fmt::format("{} {}", m_algorithm, base64_encode(m_public_blob));
    if (!m_comment.empty()) line.append(" ").append(m_comment);
    return line;
}

}  // namespace vashel
