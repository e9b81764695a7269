#include "sshkey/openssh_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sshkey/internal/bcrypt_pbkdf.h"
#include "sshkey/kdf_rounds_test_key.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string text_of(const SecretBytes& bytes) {
    return std::string(bytes.span().begin(), bytes.span().end());
}

std::string trim_newline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

TEST(BcryptPbkdf, KnownAnswers) {
    using namespace std::string_literals;
    struct Vector {
        std::string passphrase;
        std::string salt;
        uint32_t rounds;
        std::string expected;
    };
    const Vector vectors[] = {
        {"password", "salt", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
        {"password", "\0"s, 4, "c12b566235eee04c212598970a579a67"},
        {"\0"s, "salt", 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
        {"password\0"s, "salt\0"s, 4,
         "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
        {"pass\0wor"s, "sa\0l"s, 4, "c2bffd9db38f6569efef4372f4de83c0"},
        {"pass\0word"s, "sa\0lt"s, 4, "4ba4ac3925c0e8d7f0cdb6bb1684a56f"},
        {"password", "salt", 42, "833cf0dcf56db65608e8f0dc0ce882bd"},
    };
    for (const Vector& v : vectors) {
        std::vector<uint8_t> out(v.expected.size() / 2);
        ASSERT_TRUE(bcrypt_pbkdf(v.passphrase, as_bytes(v.salt), v.rounds, out).has_value());
        EXPECT_EQ(hex(out), v.expected) << v.passphrase.size() << "/" << v.rounds;
    }
}

TEST(BcryptPbkdf, RefusesDegenerateInput) {
    std::vector<uint8_t> out(16);
    std::vector<uint8_t> none;
    std::vector<uint8_t> too_long(1025);
    EXPECT_FALSE(bcrypt_pbkdf("p", as_bytes("salt"), 0, out).has_value());
    EXPECT_FALSE(bcrypt_pbkdf("", as_bytes("salt"), 4, out).has_value());
    EXPECT_FALSE(bcrypt_pbkdf("p", {}, 4, out).has_value());
    EXPECT_FALSE(bcrypt_pbkdf("p", as_bytes("salt"), 4, none).has_value());
    EXPECT_FALSE(bcrypt_pbkdf("p", as_bytes("salt"), 4, too_long).has_value());
}

void write_private(const std::filesystem::path& path, const std::string& text) {
    test::write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// ssh-keygen -y prints the public key of a private-key file; it is our independent check.
std::string keygen_public_line(const std::filesystem::path& path, const std::string& passphrase) {
    std::vector<std::string> argv = {kSshKeygen, "-y", "-f", path.string()};
    argv.insert(argv.end(), {"-P", passphrase});
    const test::ProcessResult result = test::run_process(argv, "", std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return trim_newline(result.out);
}

struct GenerateCase {
    const char* name;
    SshKeyType type;
    uint32_t bits;
    const char* algorithm;
    const char* passphrase;
};

TEST(OpensshKey, GeneratedKeysReadByOpensshTools) {
    const GenerateCase cases[] = {
        {"rsa", SshKeyType::Rsa, 1024, "ssh-rsa", ""},
        {"rsa protected", SshKeyType::Rsa, 8192, "ssh-rsa", "correct horse"},
        {"ed25519", SshKeyType::Ed25519, 0, "ssh-ed25519", ""},
        {"ed25519 protected", SshKeyType::Ed25519, 256, "ssh-ed25519", " "},
        {"ecdsa p256", SshKeyType::Ecdsa, 256, "ecdsa-sha2-nistp256", ""},
        {"ecdsa p384 protected", SshKeyType::Ecdsa, 384, "ecdsa-sha2-nistp384", "pässword"},
        {"ecdsa p521", SshKeyType::Ecdsa, 521, "ecdsa-sha2-nistp521", ""},
    };
    test::TempDir dir;
    for (const GenerateCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = OpensshKey::generate(c.type, c.bits);
        ASSERT_TRUE(key.has_value()) << key.error();
        key.value().set_comment("me@example");
        const std::string passphrase = c.passphrase;
        if (!passphrase.empty()) {
            ASSERT_TRUE(key.value().encrypt(passphrase).has_value());
        }
        auto text = key.value().private_key_text();
        ASSERT_TRUE(text.has_value()) << text.error();
        auto line = key.value().public_key_line();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line.value().substr(0, line.value().find(' ')), c.algorithm);
        EXPECT_EQ(line.value().substr(line.value().rfind(' ')), " me@example");

        const std::string armour = text_of(text.value());
        EXPECT_EQ(armour.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
        EXPECT_EQ(armour.find('\r'), std::string::npos);
        size_t start = 0;
        for (size_t nl; (nl = armour.find('\n', start)) != std::string::npos; start = nl + 1) {
            EXPECT_LE(nl - start, 70u);
        }
        EXPECT_EQ(start, armour.size()) << "the text ends with a line feed";

        const auto path = dir / (std::string(c.name) + ".key");
        write_private(path, armour);
        EXPECT_EQ(keygen_public_line(path, passphrase), line.value());

        // Our own reader gives the same line back.
        auto parsed = OpensshKey::parse(armour);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed.value().is_encrypted(), !passphrase.empty());
        ASSERT_TRUE(parsed.value().decrypt(passphrase.empty() ? "unused" : passphrase).has_value());
        EXPECT_EQ(parsed.value().public_key_line().value(), line.value());
    }
}

TEST(OpensshKey, RsaKeysHave4096BitModulus) {
    test::TempDir dir;
    auto key = OpensshKey::generate(SshKeyType::Rsa, 1024);
    ASSERT_TRUE(key.has_value());
    const auto path = dir / "rsa";
    write_private(path, text_of(key.value().private_key_text().value()));
    const test::ProcessResult result =
        test::run_process({kSshKeygen, "-l", "-f", path.string()}, "");
    EXPECT_EQ(result.out.rfind("4096 ", 0), 0u) << result.out << result.err;
}

struct KeygenCase {
    const char* name;
    std::vector<std::string> options;
    const char* passphrase;
    const char* comment;
};

TEST(OpensshKey, DerivesPublicKeysOfOpensshGeneratedKeys) {
    const KeygenCase cases[] = {
        {"rsa", {"-t", "rsa", "-b", "2048"}, "", "rsa key"},
        {"rsa protected", {"-t", "rsa", "-b", "2048"}, "secret", "  spaced  "},
        {"ecdsa", {"-t", "ecdsa"}, "", "ecdsa@host"},
        {"ecdsa 384 protected", {"-t", "ecdsa", "-b", "384"}, "secret", "x"},
        {"ecdsa 521 protected", {"-t", "ecdsa", "-b", "521"}, "secret", "y"},
        {"ed25519", {"-t", "ed25519"}, "", ""},
        {"ed25519 protected", {"-t", "ed25519"}, "a much longer passphrase", "ed@host"},
        {"ed25519 aes128-cbc 4 rounds",
         {"-t", "ed25519", "-Z", "aes128-cbc", "-a", "4"},
         "pw",
         "c"},
        {"ecdsa aes256-gcm", {"-t", "ecdsa", "-Z", "aes256-gcm@openssh.com", "-a", "4"}, "pw", "g"},
        {"rsa chacha20-poly1305",
         {"-t", "rsa", "-b", "1024", "-Z", "chacha20-poly1305@openssh.com", "-a", "4"},
         "pw",
         "cp"},
    };
    test::TempDir dir;
    for (const KeygenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".key");
        std::vector<std::string> argv = {kSshKeygen, "-q",         "-f", path.string(),
                                         "-N",       c.passphrase, "-C", c.comment};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const test::ProcessResult made = test::run_process(argv, "");
        ASSERT_EQ(made.exit_code, 0) << made.err;
        std::string expected = trim_newline(test::read_file(path.string() + ".pub"));
        // ssh-keygen leaves a blank where an empty comment would be; our line has none.
        if (std::string(c.comment).empty() && expected.back() == ' ') expected.pop_back();

        auto key = OpensshKey::parse(test::read_file(path));
        ASSERT_TRUE(key.has_value()) << key.error();
        const std::string passphrase = c.passphrase;
        EXPECT_EQ(key.value().is_encrypted(), !passphrase.empty());
        if (!passphrase.empty()) {
            auto wrong = OpensshKey::parse(test::read_file(path)).value();
            auto refused = wrong.decrypt(passphrase + "x");
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().find(passphrase), std::string::npos);
        }
        ASSERT_TRUE(key.value().decrypt(passphrase.empty() ? "ignored" : passphrase).has_value());
        EXPECT_EQ(key.value().public_key_line().value(), expected);
    }
}

TEST(OpensshKey, RefusesWhatIsNotAnOpensshPrivateKey) {
    test::TempDir dir;
    const auto pem = dir / "pem";
    ASSERT_EQ(
        test::run_process({kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-f", pem.string()}, "")
            .exit_code,
        0);
    const std::string openssh = test::read_file(pem);
    // The same kind of key in the PEM (PKCS#1) and PKCS#8 forms.
    std::string pem_forms[2];
    for (int i = 0; i < 2; ++i) {
        const auto path = dir / ("rsa" + std::to_string(i));
        ASSERT_EQ(test::run_process({kSshKeygen, "-q", "-t", "rsa", "-b", "1024", "-m",
                                     i == 0 ? "PEM" : "PKCS8", "-N", "", "-f", path.string()},
                                    "")
                      .exit_code,
                  0);
        pem_forms[i] = test::read_file(path);
    }
    ASSERT_NE(pem_forms[0].find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(pem_forms[1].find("BEGIN PRIVATE KEY"), std::string::npos);
    std::string truncated = openssh;
    truncated.erase(truncated.find('\n') + 40, 200);
    std::string bad_base64 = openssh;
    bad_base64[bad_base64.find('\n') + 5] = '*';
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"PKCS#1 PEM", pem_forms[0]},
        {"PKCS#8 PEM", pem_forms[1]},
        {"public key", test::read_file(pem.string() + ".pub")},
        {"no end line", openssh.substr(0, openssh.find("-----END"))},
        {"damaged base64", bad_base64},
        {"truncated body", truncated},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(OpensshKey::parse(text).has_value()) << name;
    }
    // Text before the begin line is ignored.
    EXPECT_TRUE(OpensshKey::parse("pasted from a mail:\n" + openssh).has_value());
}

TEST(OpensshKey, RefusesMoreBcryptRoundsThanTheLimit) {
    auto key = OpensshKey::generate(SshKeyType::Ed25519, 0).value();
    auto text_of = [&key] {
        const SecretBytes text = key.private_key_text().value();
        return std::string(text.span().begin(), text.span().end());
    };
    const std::string plain_text = text_of();
    ASSERT_TRUE(key.encrypt("pw").has_value());
    const std::string sealed_text = text_of();

    auto reread = OpensshKey::parse(test::with_kdf_rounds(sealed_text, 16));
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_TRUE(reread.value().decrypt("pw").has_value()) << "the edit keeps the key whole";

    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {test::with_kdf_rounds(sealed_text, kMaxKdfRounds), ""},
        {test::with_kdf_rounds(sealed_text, kMaxKdfRounds + 1),
         "bcrypt rounds 1025 exceed the limit of 1024"},
        {test::with_kdf_rounds(sealed_text, UINT32_MAX),
         "bcrypt rounds 4294967295 exceed the limit of 1024"},
    };
    for (const Case& c : cases) {
        auto parsed = OpensshKey::parse(c.text);
        auto checked = check_key_kdf_rounds(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_TRUE(checked.has_value());
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), "failed to parse private key: " + c.error);
    }
    // Texts refused for other reasons are left to the reader that uses them.
    for (const std::string& other : {plain_text, std::string("not a key"), std::string()}) {
        EXPECT_TRUE(check_key_kdf_rounds(other).has_value()) << other;
    }
}

}  // namespace
}  // namespace vashel
