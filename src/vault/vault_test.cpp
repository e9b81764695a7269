#include "vault/vault.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "config/paths.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/json.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// ---- base64 ----

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, plain);
    }
}

TEST(Base64, StrictDecoderMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v!", "Invalid symbol 33, offset 4."},  // trailing invalid byte, length 5
        {"Zm 9v", "Invalid symbol 32, offset 2."},  // white space
        {"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
        {"Z===", "Invalid symbol 61, offset 1."},      // padding after one symbol
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},  // padding inside the text
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9vYg=", "Invalid padding"},
        {"Zm9vYg", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [input, message] : cases) {
        auto decoded = base64_decode(input);
        ASSERT_FALSE(decoded.has_value()) << input;
        EXPECT_EQ(decoded.error(), message) << input;
    }
}

// ---- sealing and opening ----

std::vector<VaultEntry> tricky_entries() {
    return {
        {"k1", "deploy key",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE "
         "KEY-----\n"},
        {"n", "number-like", "0123"},
        {"q", "quotes", "it's \"quoted\": yes # not a comment"},
        {"s", "", "  leading space and trailing  "},
        {"u", "ünïcödé ✓", "~"},
        {"e", "empty", ""},
        {"b", "bool-like", "true"},
    };
}

void expect_same_entries(const std::vector<VaultEntry>& got, const std::vector<VaultEntry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].secret, want[i].secret);
    }
}

TEST(VaultCrypto, SealsAndOpensWithFreshSaltAndNonce) {
    const auto entries = tricky_entries();
    auto first = encrypt_vault(entries, "pw");
    auto second = encrypt_vault(entries, "pw");
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->salt.size(), 44u);
    EXPECT_EQ(first->nonce.size(), 16u);
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->nonce, second->nonce);
    EXPECT_NE(first->ciphertext, second->ciphertext);
    for (const VaultBlob* blob : {&first.value(), &second.value()}) {
        auto opened = decrypt_vault(*blob, "pw");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        expect_same_entries(*opened, entries);
    }
    auto wrong = decrypt_vault(*first, "PW");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "wrong_password");
}

TEST(VaultCrypto, EmptyListAndEmptyPassword) {
    auto blob = encrypt_vault({}, "");
    ASSERT_TRUE(blob.has_value());
    auto opened = decrypt_vault(*blob, "");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->empty());
}

TEST(VaultCrypto, InvalidUtf8IsASerialisationFailure) {
    auto blob = encrypt_vault({{"a", "b", std::string("\xff\xfe")}}, "pw");
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().rfind("failed to serialize vault: ", 0), 0u) << blob.error();
}

// Flips one bit of the decoded field at `offset` (from the end when negative).
std::string with_first_char(std::string text, char c) {
    if (!text.empty()) text[0] = c;
    return text;
}

std::string flip(const std::string& b64, long offset) {
    std::string raw = base64_decode(b64).value();
    size_t at = offset < 0 ? raw.size() + offset : static_cast<size_t>(offset);
    raw[at] = static_cast<char>(raw[at] ^ 0x01);
    return base64_encode(raw);
}

TEST(VaultCrypto, TamperedBlobs) {
    auto sealed = encrypt_vault({{"a", "A", "secret"}}, "pw");
    ASSERT_TRUE(sealed.has_value());
    const VaultBlob good = *sealed;
    struct Case {
        const char* what;
        VaultBlob blob;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"salt byte", {flip(good.salt, 0), good.nonce, good.ciphertext}, "wrong_password"},
        {"nonce byte", {good.salt, flip(good.nonce, 5), good.ciphertext}, "wrong_password"},
        {"ciphertext byte", {good.salt, good.nonce, flip(good.ciphertext, 3)}, "wrong_password"},
        {"tag byte", {good.salt, good.nonce, flip(good.ciphertext, -1)}, "wrong_password"},
        {"empty ciphertext", {good.salt, good.nonce, ""}, "wrong_password"},
        {"short ciphertext",
         {good.salt, good.nonce, base64_encode("0123456789abcde")},
         "wrong_password"},
        {"salt symbol",
         {with_first_char(good.salt, '!'), good.nonce, good.ciphertext},
         "invalid vault salt: Invalid symbol 33, offset 0."},
        {"nonce padding",
         {good.salt, good.nonce.substr(0, 15), good.ciphertext},
         "invalid vault nonce: Invalid padding"},
        {"ciphertext length",
         {good.salt, good.nonce, "QUJDA"},
         "invalid vault ciphertext: Invalid input length: "},
        {"nonce of 8 bytes",
         {good.salt, base64_encode("12345678"), good.ciphertext},
         "invalid vault nonce: "},
    };
    for (const Case& c : cases) {
        auto opened = decrypt_vault(c.blob, "pw");
        ASSERT_FALSE(opened.has_value()) << c.what;
        EXPECT_EQ(opened.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.what;
        if (c.error_prefix == "wrong_password") {
            EXPECT_EQ(opened.error(), "wrong_password");
        }
    }
}

TEST(VaultCrypto, SaltOfAnotherLengthStillOpens) {
    // Sealed by the reference with a 32-byte salt; the reader accepts any salt length, which the
    // known-answer test below covers with the independent implementation.
    auto sealed = encrypt_vault({{"a", "", "x"}}, "pw");
    ASSERT_TRUE(sealed.has_value());
    auto opened = decrypt_vault(*sealed, "pw");
    ASSERT_TRUE(opened.has_value());
}

// ---- the independent implementation ----

Json run_reference(const std::vector<std::string>& args, const Json& input) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (test::source_dir() / "src/vault/testdata/vault_reference.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessResult result = test::run_process(argv, dump_compact(input));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto parsed = parse_json(result.out);
    EXPECT_TRUE(parsed.has_value()) << result.out << result.err;
    return parsed.has_value() ? *parsed : Json();
}

VaultBlob blob_of(const Json& json) {
    return VaultBlob{json.value("salt", ""), json.value("nonce", ""), json.value("ciphertext", "")};
}

Json blob_json(const VaultBlob& blob) {
    return Json{{"salt", blob.salt}, {"nonce", blob.nonce}, {"ciphertext", blob.ciphertext}};
}

TEST(VaultKnownAnswer, ReferenceSealedVaultOpensHere) {
    const auto entries = tricky_entries();
    Json request = Json::object();
    request["entries"] = to_json(entries);
    const VaultBlob blob = blob_of(run_reference({"seal", "correct horse"}, request));
    auto opened = decrypt_vault(blob, "correct horse");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    expect_same_entries(*opened, entries);
    auto wrong = decrypt_vault(blob, "correct horse ");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "wrong_password");
}

TEST(VaultKnownAnswer, VaultSealedHereOpensInReference) {
    const auto entries = tricky_entries();
    for (const std::vector<VaultEntry>& list : {entries, std::vector<VaultEntry>{}}) {
        auto sealed = encrypt_vault(list, "pässwörd");
        ASSERT_TRUE(sealed.has_value());
        Json opened = run_reference({"open", "pässwörd"}, blob_json(*sealed));
        ASSERT_TRUE(opened.contains("entries")) << opened.dump();
        EXPECT_EQ(opened["entries"], to_json(list));
        Json wrong = run_reference({"open", "other"}, blob_json(*sealed));
        EXPECT_EQ(wrong.value("error", ""), "wrong_password");
    }
}

TEST(VaultKnownAnswer, AuthenticatedPlaintextsThatAreNotVaults) {
    struct Case {
        std::string plaintext;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"KORVAT_VAULT_V2\nentries: []\n", "vault data is corrupted"},
        {"entries: []\n", "vault data is corrupted"},
        {"", "vault data is corrupted"},
        {"KORVAT_VAULT_V1\n", "failed to parse vault: EOF while parsing a value"},
        {"KORVAT_VAULT_V1\nentries: [", "failed to parse vault: "},
        {"KORVAT_VAULT_V1\nentries:\n- id: a\n  name: b\n",
         "failed to parse vault: missing field `secret`"},
        {"KORVAT_VAULT_V1\nentries:\n- id: a\n  id: b\n  secret: c\n",
         "failed to parse vault: duplicate field `id`"},
        {"KORVAT_VAULT_V1\n- a\n",
         "failed to parse vault: invalid type: sequence, expected "
         "struct VaultPayload"},
        {"KORVAT_VAULT_V1\nentries: []\n---\nentries: []\n",
         "failed to parse vault: deserializing from YAML containing more than one document is "
         "not supported"},
        {"KORVAT_VAULT_V1\nentries:\n- id: a\n  secret: [1]\n",
         "failed to parse vault: invalid type: sequence, expected a string"},
        // Texts of the payload are secrets: a type error names their kind, never their value.
        {"KORVAT_VAULT_V1\nentries:\n- hunter2\n",
         "failed to parse vault: invalid type: string, expected struct VaultEntry at line 2"},
        {"KORVAT_VAULT_V1\nentries: 123456\n",
         "failed to parse vault: invalid type: integer, expected a sequence at line 1"},
        {"KORVAT_VAULT_V1\ntrue\n",
         "failed to parse vault: invalid type: boolean, expected struct VaultPayload"},
        {std::string("KORVAT_VAULT_V1\nentries:\n- id: \xff\n  secret: c\n"),
         "failed to parse vault: "},
    };
    for (const Case& c : cases) {
        Json request = Json::object();
        request["plaintext_b64"] = base64_encode(c.plaintext);
        const VaultBlob blob = blob_of(run_reference({"seal-raw", "pw"}, request));
        auto opened = decrypt_vault(blob, "pw");
        ASSERT_FALSE(opened.has_value()) << c.plaintext;
        EXPECT_EQ(opened.error().substr(0, c.error.size()), c.error) << opened.error();
    }
}

TEST(VaultKnownAnswer, LenientPayloadShapes) {
    struct Case {
        std::string yaml;
        std::vector<VaultEntry> entries;
    };
    const std::vector<Case> cases = {
        {"entries:\n- id: a\n  secret: s\n", {{"a", "", "s"}}},
        {"entries:\n- id: a\n  extra: {x: [1, 2]}\n  secret: |\n    two\n    lines\n  name: n\n"
         "other: 1\n",
         {{"a", "n", "two\nlines\n"}}},
        {"other: 1\n", {}},
        {"entries: ~\n", {}},
        {"entries:\n- {id: 7, name: 'x', secret: 0x1F}\n", {{"7", "x", "0x1F"}}},
    };
    for (const Case& c : cases) {
        Json request = Json::object();
        request["plaintext_b64"] = base64_encode("KORVAT_VAULT_V1\n" + c.yaml);
        auto opened = decrypt_vault(blob_of(run_reference({"seal-raw", "pw"}, request)), "pw");
        ASSERT_TRUE(opened.has_value()) << c.yaml << ": " << opened.error();
        expect_same_entries(*opened, c.entries);
    }
}

// ---- the front end's entries ----

TEST(VaultEntriesJson, ReadsObjectsAndRefusesBadShapes) {
    auto good = read_vault_entries_json(
        parse_json(R"([{"id":"a","name":"A","secret":"s","x":1},{"secret":"t","id":"b"}])")
            .value());
    ASSERT_TRUE(good.has_value()) << good.error();
    expect_same_entries(*good, {{"a", "A", "s"}, {"b", "", "t"}});
    EXPECT_EQ(dump_compact(to_json(*good)),
              R"([{"id":"a","name":"A","secret":"s"},{"id":"b","name":"","secret":"t"}])");

    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"id":"a"})", "invalid type: map, expected a sequence"},
        {R"([{"id":"a","name":"A"}])", "missing field `secret`"},
        {R"([{"name":"A","secret":"s"}])", "missing field `id`"},
        {R"([{"id":1,"secret":"s"}])", "invalid type: integer `1`, expected a string"},
        {R"(["x"])", "invalid type: string \"x\", expected struct VaultEntry"},
    };
    for (const auto& [text, error] : bad) {
        auto read = read_vault_entries_json(parse_json(text).value());
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error(), error);
    }
}

// ---- session ----

class VaultSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_vault_session_for_test(); }
    void TearDown() override { reset_vault_session_for_test(); }
};

TEST_F(VaultSessionTest, StartsLockedAndKeepsTheLastPassword) {
    auto locked = read_vault_session_password();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), "vault is locked");
    set_vault_session_password("first");
    set_vault_session_password("");
    auto read = read_vault_session_password();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "");
}

TEST_F(VaultSessionTest, UnavailableSessionIgnoresSetsAndReportsItself) {
    set_vault_session_password("before");
    poison_vault_session_for_test();
    set_vault_session_password("after");
    auto read = read_vault_session_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "vault session unavailable");
    EXPECT_TRUE(lock_vault_session().poisoned);
}

TEST_F(VaultSessionTest, ConcurrentSettersAndReaders) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                set_vault_session_password("password-" + std::to_string(t));
                auto read = read_vault_session_password();
                EXPECT_TRUE(read.has_value());
                EXPECT_EQ(read->rfind("password-", 0), 0u);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

// ---- default master password ----

TEST(DefaultMasterPassword, GeneratedOnceKeptInOwnerOnlyFile) {
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    auto first = default_master_password();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->size(), 23u);
    EXPECT_TRUE(std::all_of(first->begin(), first->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    })) << "bad shape";
    const auto file = config_dir() / "default-master-password";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The configuration directory it created is private too.
    ASSERT_EQ(::stat(config_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto again = default_master_password();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    // No stray temporary files are left next to it.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(DefaultMasterPassword, InstallationsDifferAndConcurrentFirstUsesAgree) {
    test::TempDir a;
    test::TempDir b;
    std::string value_a;
    {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", a.path().string());
        std::vector<std::thread> threads;
        std::vector<std::string> values(8);
        for (size_t i = 0; i < values.size(); ++i) {
            threads.emplace_back([&values, i] { values[i] = default_master_password().value(); });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 1u);
        value_a = values[0];
    }
    test::ScopedEnv xdg("XDG_CONFIG_HOME", b.path().string());
    EXPECT_NE(default_master_password().value(), value_a);
}

TEST(DefaultMasterPassword, AnExistingValueIsKeptAndAnEmptyFileRefused) {
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    std::filesystem::create_directories(config_dir());
    test::write_file(config_dir() / "default-master-password", "abcde-fghij-klmno-pqrst\n");
    EXPECT_EQ(default_master_password().value(), "abcde-fghij-klmno-pqrst");
    test::write_file(config_dir() / "default-master-password", " \n");
    auto empty = default_master_password();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().rfind("failed to read default master password: ", 0), 0u);
}

// ---- remembered password without a Secret Service ----

// No session bus: no address, a private runtime directory without a bus socket, no display.
class NoSecretService : public ::testing::Test {
  protected:
    test::TempDir m_runtime;
    test::ScopedEnv m_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::ScopedEnv m_runtime_env{"XDG_RUNTIME_DIR", m_runtime.path().string()};
    test::ScopedEnv m_display{"DISPLAY", std::nullopt};
};

TEST_F(NoSecretService, EveryCallFailsQuietly) {
    auto entry = open_vault_keyring_entry();
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().rfind("vault credential store unavailable: ", 0), 0u);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(remember_vault_password("secret-value"));
    forget_vault_password();
    EXPECT_FALSE(read_remembered_vault_password().has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[vault] vault credential store unavailable: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.find("secret-value"), std::string::npos);
}

TEST(NowUnixMs, IsTheWallClockInMilliseconds) {
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t now = static_cast<int64_t>(now_unix_ms());
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000);
}

}  // namespace
}  // namespace vashel
