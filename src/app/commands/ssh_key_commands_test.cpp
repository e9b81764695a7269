/*
 * Runs the key generation and public key derivation commands through the dispatcher and compares
 * their results with what the system's ssh-keygen says about the same keys. Small helpers wrap the
 * calls: one expects an error and returns its text, one expects a new key pair, and one derives a
 * public line with or without a passphrase. Generated keys go through both the derive command and
 * ssh-keygen, and the public lines must agree. In the other direction, a key made by ssh-keygen is
 * fed to the derive command in several pasted forms.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "app/commands/command_test_support.h"
#include "app/dispatcher.h"
#include "sshkey/kdf_rounds_test_key.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

Reply call(const std::string& command, Json args) {
    return test::call_command(command, std::move(args), std::chrono::seconds(120));
}

// Expects a failed reply. A text error comes back without JSON quotes, ready to compare; another
// kind of value comes back as its JSON dump, so that a mismatch stays readable.
std::string error_of(const Reply& reply) {
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

Json generate(Json args) {
    Reply reply = call("ssh_generate_keypair", std::move(args));
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
}

// A null passphrase leaves the argument out of the call altogether, while an empty string is sent
// as such. The tests need both.
Reply derive(const std::string& private_key, Json passphrase = nullptr) {
    Json args = {{"privateKey", private_key}};
    if (!passphrase.is_null()) args["passphrase"] = passphrase;
    return call("ssh_derive_public_key", args);
}

// Tells encryption by the exact error of a derivation without a passphrase. A key that fails in
// another way therefore counts as not encrypted.
bool is_encrypted(const std::string& private_key) {
    return derive(private_key).value == "private key is encrypted; passphrase required";
}

std::string keygen_y(const test::TempDir& dir, const std::string& private_key,
                     const std::string& passphrase) {
    // The key is written to the fixed name "key", replacing that of an earlier call, and is left
    // there afterwards; the RSA test goes on to use the file.
    const auto path = dir / "key";
    test::write_file(path, private_key);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    // With -P the passphrase comes from the command line, also when it is empty, so ssh-keygen has
    // no reason to prompt.
    auto result = test::run_process({kSshKeygen, "-y", "-P", passphrase, "-f", path.string()}, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // ssh-keygen ends its line with a newline, which the command's public line does not have.
    while (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result.out;
}

TEST(SshGenerateKeypair, ArgumentsAndKeyTypes) {
    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    // Key types are matched by case, so "RSA" is refused although "rsa" works. The argument cases
    // also fix the reading order: with keyType missing and bits not a number, the error names
    // keyType. A bits value of 0 passes as a u32, which lets the last case reach the comment.
    const Case cases[] = {
        {"upper-case RSA", {{"keyType", "RSA"}, {"bits", 4096}}, "unsupported key type"},
        {"mixed-case Ed25519", {{"keyType", "Ed25519"}, {"bits", 256}}, "unsupported key type"},
        {"dsa", {{"keyType", "dsa"}, {"bits", 1024}}, "unsupported key type"},
        {"bits missing",
         {{"keyType", "ed25519"}},
         "invalid args `bits` for command `ssh_generate_keypair`: command ssh_generate_keypair "
         "missing required key bits"},
        {"bits negative",
         {{"keyType", "ed25519"}, {"bits", -1}},
         "invalid args `bits` for command `ssh_generate_keypair`: invalid value: integer `-1`, "
         "expected u32"},
        {"keyType missing first",
         {{"bits", "x"}},
         "invalid args `keyType` for command `ssh_generate_keypair`: command "
         "ssh_generate_keypair missing required key keyType"},
        {"comment not text",
         {{"keyType", "ed25519"}, {"bits", 0}, {"comment", 5}},
         "invalid args `comment` for command `ssh_generate_keypair`: invalid type: integer `5`, "
         "expected a string"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(call("ssh_generate_keypair", c.args)), c.error) << c.name;
    }
}

TEST(SshGenerateKeypair, CommentsAndPassphrases) {
    struct Case {
        const char* name;
        Json comment;
        Json passphrase;
        std::string comment_suffix;  // what follows the base64 blob on the public line
        bool encrypted;
    };
    // A comment of blanks alone counts as none, but blanks around a text are kept: "  me@host  "
    // follows the separating space, which makes three spaces before the name. A passphrase of one
    // space is a real one and encrypts the key, whereas an empty one does not.
    const Case cases[] = {
        {"no comment, no passphrase", nullptr, nullptr, "", false},
        {"empty comment, empty passphrase", "", "", "", false},
        {"blank comment", "   ", nullptr, "", false},
        {"comment keeps its blanks, space passphrase", "  me@host  ", " ", "   me@host  ", true},
        {"plain comment and passphrase", "me@host", "s3cret", " me@host", true},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bits value makes no sense for ed25519 and must not disturb the result.
        Json args = {{"keyType", "ed25519"}, {"bits", 123456}};
        if (!c.comment.is_null()) args["comment"] = c.comment;
        if (!c.passphrase.is_null()) args["passphrase"] = c.passphrase;
        const Json result = generate(args);
        ASSERT_EQ(result.size(), 2u);
        // The public key comes first in the object. Sorted by name, "privateKey" would precede it,
        // so this also checks that the order of insertion is kept.
        EXPECT_EQ(result.begin().key(), "publicKey");
        const std::string line = result["publicKey"].get<std::string>();
        const std::string private_key = result["privateKey"].get<std::string>();
        const std::string prefix = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // An ed25519 public blob is 51 bytes, or 68 base64 characters. The prefix holds 25 of
        // them, leaving 68 - 25 = 43, which is the 64 - 21 here; what comes after is the separator
        // and the comment.
        EXPECT_EQ(line.substr(prefix.size() + 64 - 21), c.comment_suffix);
        EXPECT_EQ(is_encrypted(private_key), c.encrypted);

        const std::string passphrase =
            c.passphrase.is_null() ? "" : c.passphrase.get<std::string>();
        EXPECT_EQ(keygen_y(dir, private_key, passphrase), line);
        // An unencrypted key is given a passphrase on purpose: it must be disregarded and not
        // cause an error.
        Reply derived = derive(private_key, c.encrypted ? Json(passphrase) : Json("ignored"));
        EXPECT_TRUE(derived.ok) << derived.value.dump();
        EXPECT_EQ(derived.value, line);
    }
}

TEST(SshGenerateKeypair, RsaAndEcdsaKeysCheckedByOpenssh) {
    test::TempDir dir;
    // bits does not change an RSA key: it is always 4096 bits.
    const Json rsa = generate({{"keyType", "rsa"}, {"bits", 1024}, {"passphrase", "pw"}});
    // Apart from comparing the public lines, this call leaves the key file that the next command
    // measures. It has to stay ahead of the ecdsa check, which overwrites the file.
    EXPECT_EQ(keygen_y(dir, rsa["privateKey"], "pw"), rsa["publicKey"]);
    auto length = test::run_process({kSshKeygen, "-l", "-f", (dir / "key").string()}, "");
    // ssh-keygen -l starts its line with the key length, so the trailing space in "4096 " keeps a
    // longer number from matching.
    EXPECT_EQ(length.out.rfind("4096 ", 0), 0u) << length.out << length.err;

    // For ecdsa, unlike the other types, bits matters: 384 selects the nistp384 curve named in the
    // public line.
    const Json ecdsa = generate({{"keyType", "ecdsa"}, {"bits", 384}, {"comment", "ec"}});
    EXPECT_EQ(ecdsa["publicKey"].get<std::string>().rfind("ecdsa-sha2-nistp384 ", 0), 0u);
    EXPECT_EQ(keygen_y(dir, ecdsa["privateKey"], ""), ecdsa["publicKey"]);
}

TEST(SshDerivePublicKey, PastedFormsAndErrors) {
    test::TempDir dir;
    const auto path = dir / "id";
    ASSERT_EQ(test::run_process({kSshKeygen, "-q", "-t", "ed25519", "-N", "open sesame", "-C",
                                 "pasted@host", "-f", path.string()},
                                "")
                  .exit_code,
              0);
    std::string expected = test::read_file(path.string() + ".pub");
    // Drops the newline at the end of the .pub file, since the derived line has none.
    expected.pop_back();
    const std::string key = test::read_file(path);

    // Two forms a key may take after copying: Windows line ends, and all lines run together with
    // blanks where the line breaks were, as in a single-line input field.
    std::string crlf;
    std::string one_line;
    for (char ch : key) {
        if (ch == '\n') {
            crlf += "\r\n";
            one_line += ' ';
        } else {
            crlf += ch;
            one_line += ch;
        }
    }
    for (const std::string& form : {key, crlf, "  " + one_line + "  "}) {
        Reply reply = derive(form, "open sesame");
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value, expected);
    }

    EXPECT_EQ(error_of(derive(key)), "private key is encrypted; passphrase required");
    // An empty passphrase is treated like a missing one and not tried as a wrong one.
    EXPECT_EQ(error_of(derive(key, "")), "private key is encrypted; passphrase required");
    // The wrong passphrase contains the word "sesame", so the search below shows that the error
    // text does not repeat what the user typed.
    const std::string wrong = error_of(derive(key, "open sesame!"));
    EXPECT_EQ(wrong.rfind("failed to decrypt private key: ", 0), 0u) << wrong;
    EXPECT_EQ(wrong.find("sesame"), std::string::npos);

    const std::string public_line = test::read_file(path.string() + ".pub");
    // A public key in place of a private one, plain text and an empty string all end as parse
    // errors, before any question of a passphrase.
    for (const std::string& bad : {public_line, std::string("not a key"), std::string()}) {
        EXPECT_EQ(error_of(derive(bad)).rfind("failed to parse private key: ", 0), 0u) << bad;
    }
    // A round count that would keep the derivation busy for ever is refused as it is read.
    EXPECT_EQ(error_of(derive(test::with_kdf_rounds(key, UINT32_MAX), "open sesame")),
              "failed to parse private key: bcrypt rounds 4294967295 exceed the limit of 1024");
    // Giving only a passphrase must name the missing key as the bad argument.
    EXPECT_EQ(error_of(call("ssh_derive_public_key", {{"passphrase", "x"}})),
              "invalid args `privateKey` for command `ssh_derive_public_key`: command "
              "ssh_derive_public_key missing required key privateKey");
}

}  // namespace
}  // namespace vashel
