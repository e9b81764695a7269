// SSH key pairs for the front end: generation and public-key derivation. Nothing is stored;
// passphrases are wiped once used and never appear in an error text.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "core/unicode.h"
#include "sshkey/openssh_key.h"
#include "sshkey/private_key_text.h"

namespace vashel {
namespace {

// Names match exactly and in lower case. Anything else, "RSA" included, gives nullopt, and the
// caller reports an unsupported type before generating.
std::optional<SshKeyType> parse_key_type(std::string_view name) {
    if (name == "rsa") return SshKeyType::Rsa;
    if (name == "ecdsa") return SshKeyType::Ecdsa;
    if (name == "ed25519") return SshKeyType::Ed25519;
    return std::nullopt;
}

// Generates the key, labels it, encrypts it if asked, then encodes both halves. The first failing
// step ends the call with an error that names the step, so no half of a pair is returned alone.
Expected<Json> ssh_generate_keypair(std::string_view key_type, uint32_t bits,
                                    const std::optional<std::string>& passphrase,
                                    const std::optional<std::string>& comment) {
    const std::optional<SshKeyType> type = parse_key_type(key_type);
    if (!type) return unexpected("unsupported key type");
    auto key = OpensshKey::generate(*type, bits);
    if (!key.has_value()) return unexpected(fmt::format("failed to generate key: {}", key.error()));
    // Set before encryption, because the OpenSSH format keeps the comment in the part that gets
    // encrypted. A blank comment counts as not given; any other is passed on untrimmed.
    if (comment && !trim_white_space(*comment).empty()) key.value().set_comment(*comment);
    // A missing or empty passphrase leaves the private key unencrypted.
    if (passphrase && !passphrase->empty()) {
        auto encrypted = key.value().encrypt(*passphrase);
        if (!encrypted.has_value()) {
            return unexpected(fmt::format("failed to encrypt private key: {}", encrypted.error()));
        }
    }
    auto private_text = key.value().private_key_text();
    if (!private_text.has_value()) {
        return unexpected(fmt::format("failed to encode private key: {}", private_text.error()));
    }
    // Works after encryption too, since the format stores the public key in the clear.
    auto public_line = key.value().public_key_line();
    if (!public_line.has_value()) {
        return unexpected(fmt::format("failed to encode public key: {}", public_line.error()));
    }
    // The span refers to memory held by private_text, so the text is copied into the reply while
    // that is alive.
    const auto text = private_text.value().span();
    Json result = Json::object();
    result["publicKey"] = std::move(public_line).value();
    result["privateKey"] = std::string(text.begin(), text.end());
    return result;
}

Expected<Json> ssh_derive_public_key(std::string_view private_key,
                                     const std::optional<std::string>& passphrase) {
    std::string normalized = normalize_private_key(private_key);
    // Declared after the string it wipes, so it is destroyed first and covers each return below.
    WipeOnExit wipe(normalized);
    auto key = OpensshKey::parse(normalized);
    if (!key.has_value())
        return unexpected(fmt::format("failed to parse private key: {}", key.error()));
    // For a key that is not encrypted, a given passphrase is simply ignored.
    if (key.value().is_encrypted()) {
        if (!passphrase || passphrase->empty()) {
            return unexpected("private key is encrypted; passphrase required");
        }
        auto decrypted = key.value().decrypt(*passphrase);
        if (!decrypted.has_value()) {
            return unexpected(fmt::format("failed to decrypt private key: {}", decrypted.error()));
        }
    }
    auto public_line = key.value().public_key_line();
    if (!public_line.has_value()) {
        return unexpected(fmt::format("failed to encode public key: {}", public_line.error()));
    }
    return Json(std::move(public_line).value());
}

}  // namespace

void register_ssh_key_commands(CommandTable& table) {
    table.set_body("ssh_generate_keypair", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string key_type, args.text("keyType"));
        // Required for each key type, as the type is not examined until later.
        VASHEL_ASSIGN_OR_RETURN(uint32_t bits, args.u32("bits"));
        VASHEL_ASSIGN_OR_RETURN(std::optional<std::string> passphrase, args.opt_text("passphrase"));
        // Stands in when no passphrase was given, so that the wipe has a string to refer to. Both
        // branches are lvalues, which makes the wipe act on the passphrase itself and not on a
        // copy.
        std::string none;
        WipeOnExit wipe(passphrase ? *passphrase : none);
        VASHEL_ASSIGN_OR_RETURN(std::optional<std::string> comment, args.opt_text("comment"));
        return ssh_generate_keypair(key_type, bits, passphrase, comment);
    });
    table.set_body("ssh_derive_public_key", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string private_key, args.text("privateKey"));
        // Placed before the passphrase is read, so the key is wiped even if that argument is
        // rejected.
        WipeOnExit wipe_key(private_key);
        VASHEL_ASSIGN_OR_RETURN(std::optional<std::string> passphrase, args.opt_text("passphrase"));
        std::string none;
        WipeOnExit wipe_passphrase(passphrase ? *passphrase : none);
        return ssh_derive_public_key(private_key, passphrase);
    });
}

}  // namespace vashel
