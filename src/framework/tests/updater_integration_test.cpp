// The updater against a local HTTPS server (scripts/https-test-server.py) with a test
// certificate and test minisign keys made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "core/json.h"
#include "framework/internal/updater.h"
#include "testing/test_support.h"

// Runs the update cycle of check, download and install against a throwaway HTTPS server on the
// loopback address. The fixture writes a manifest and a package into the server's directory, and
// the updater calls read them back through an UpdaterConfig that names the server, its certificate
// and a freshly made public key. Each test then looks at the file at the install path or at the
// exact error text. The server has to be up before the configuration is filled in, because the
// addresses contain a port that is known only after its start.
extern char** environ;

namespace vashel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, and then a terminating
// NUL, which is why the buffer has one byte more than the text. For 42 bytes the buffer is 57
// long, the call answers 56, and the resize drops the NUL.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// An Ed25519 key in minisign's formats.
struct TestKey {
    // Owned by this object and freed in the destructor, so a TestKey must not be copied: both
    // copies would free the same key.
    EVP_PKEY* key = nullptr;
    std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

    explicit TestKey(char id_byte = 1) {
        // Key ids differ in this first byte alone. Two TestKeys made with the same byte share an
        // id but still hold different random key pairs.
        key_id[0] = id_byte;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~TestKey() { EVP_PKEY_free(key); }

    // Ed25519 hashes the message itself, so the digest argument stays null and the message goes in
    // with one EVP_DigestSign call. The result is 64 bytes long.
    std::string sign_raw(std::string_view message) const {
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), len);
    }

    // Two layers of Base64. The inner one holds "Ed", the 8-byte id and the 32-byte key, 42 bytes
    // in all; the outer one wraps the whole two-line text, comment included, into a single-line
    // setting.
    std::string pubkey_setting() const {
        unsigned char pk[32];
        size_t len = sizeof pk;
        EVP_PKEY_get_raw_public_key(key, pk, &len);
        std::string text = "untrusted comment: minisign public key\n" +
                           base64("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), 32)) +
                           "\n";
        return base64(text);
    }

    // The manifest's signature field: Base64 of the .minisig text.
    std::string signature_setting(std::string_view data, bool prehashed) const {
        std::string message(data);
        // The prehashed form signs the 64-byte BLAKE2b-512 digest in place of the data. The tag
        // "ED" or "Ed" in the signature line below tells the reader which form was used, so the
        // two must change together.
        if (prehashed) {
            unsigned char md[64];
            unsigned int n = 0;
            EVP_Digest(data.data(), data.size(), md, &n, EVP_blake2b512(), nullptr);
            message.assign(reinterpret_cast<char*>(md), n);
        }
        std::string sig = sign_raw(message);
        std::string trusted = "timestamp:1700000000\tfile:Vashel.AppImage";
        // The second signature covers the 64 raw signature bytes followed by the trusted comment,
        // without its "trusted comment: " prefix. Changing the comment text after this line would
        // break it.
        std::string global = sign_raw(sig + trusted);
        std::string text = "untrusted comment: signature from test key\n" +
                           base64((prehashed ? "ED" : "Ed") + key_id + sig) + "\n" +
                           "trusted comment: " + trusted + "\n" + base64(global) + "\n";
        return base64(text);
    }
};

class HttpsServer {
  public:
    // Any failure on the way returns early or leaves the port at 0, and running() then answers
    // false. A constructor cannot use the ASSERT macros, so the fixture checks running() in SetUp.
    explicit HttpsServer(const fs::path& root) : m_root(root) {
        fs::path cert = root / "cert.pem", key = root / "key.pem";
        // The certificate names the IP address as a subjectAltName because the client connects by
        // address, not by host name. It is self-signed, so the same file serves as the server's
        // certificate and as the client's CA file.
        auto made =
            test::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                               key.string(), "-out", cert.string()},
                              "", 30s);
        if (made.exit_code != 0) return;
        m_cert = cert.string();
        fs::create_directories(root / "www");
        std::string script = (test::source_dir() / "scripts/https-test-server.py").string();
        std::string port_file = (root / "port").string();
        std::vector<std::string> args = {"/usr/bin/python3", script,       (root / "www").string(),
                                         cert.string(),      key.string(), port_file};
        // These pointers refer to the strings in args, so args must stay unchanged until the
        // process is spawned.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
            return;
        }
        // Waits at most 100 times 100 ms, 10 seconds, for the port file to appear.
        for (int i = 0; i < 100 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(100ms);
        if (fs::exists(port_file)) m_port = std::stoi(test::read_file(port_file));
    }
    ~HttpsServer() {
        // Waiting after the signal reaps the process, so the server is gone before the fixture
        // removes the directory it serves.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool running() const { return m_port > 0; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }
    void put(const std::string& name, const std::string& content) const {
        test::write_file(m_root / "www" / name, content);
    }
    const std::string& cert() const { return m_cert; }

  private:
    fs::path m_root;
    pid_t m_pid = -1;
    // 0 means that the server did not start.
    int m_port = 0;
    std::string m_cert;
};

class Updater : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        // Refused updates must leave exactly this text in place.
        test::write_file(installed, "old release");
        ::chmod(installed.c_str(), 0755);
        config.endpoints = {server.url("updater.json")};
        config.pubkey = key.pubkey_setting();
        // Older than the 2.0.0 that most tests publish and equal to the 1.9.1 of the up-to-date
        // case.
        config.current_version = "1.9.1";
        config.install_path = installed.string();
        config.ca_file = server.cert();
        config.timeout_seconds = 20;
    }

    // The signature is passed in rather than computed here, so a test can publish one that does
    // not belong to the package.
    void publish(const std::string& version, const std::string& package,
                 const std::string& signature) {
        server.put("Vashel.AppImage", package);
        Json manifest = {{"version", version},
                         {"notes", "Fixes"},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", server.url("Vashel.AppImage")}, {"signature", signature}}}}}};
        server.put("updater.json", dump_compact(manifest));
    }

    // Check, download and install as the plugin does; answers the first error.
    Status update() {
        VASHEL_ASSIGN_OR_RETURN(auto found, updater_check(config));
        // Finding no newer version is a success for updater_check. It becomes an error here
        // because the callers of update() expect a release to be found.
        if (!found) return unexpected("up to date");
        std::vector<std::string> events;
        VASHEL_ASSIGN_OR_RETURN(std::string package,
                                updater_download(config, *found, [&](const Json& e) {
                                    events.push_back(e["event"].get<std::string>());
                                }));
        // Three events mean that at least one more arrived between Started and Finished.
        EXPECT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), "Started");
        EXPECT_EQ(events.back(), "Finished");
        return updater_install(config, package);
    }

    // The order of members matters: the server and the install path are built from dir, and
    // destruction in reverse order stops the server before the directory goes.
    test::TempDir dir;
    HttpsServer server{dir.path()};
    fs::path installed = dir / "Vashel.AppImage";
    TestKey key;
    UpdaterConfig config;
};

TEST_F(Updater, GoodSignatureInstalls) {
    for (bool prehashed : {true, false}) {
        // The text differs between the two rounds, so the second install cannot pass on the file
        // left by the first. The package is 14 + 100000 bytes long.
        std::string package =
            std::string(prehashed ? "new release ED" : "new release Ed") + std::string(100000, 'x');
        publish("2.0.0", package, key.signature_setting(package, prehashed));
        Status done = update();
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(test::read_file(installed), package);
        // The old file was executable, and the installed release has to be as well or it could not
        // be started.
        EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);
    }
}

TEST_F(Updater, BadSignaturesAreRefused) {
    TestKey other(1);  // same key id, other key
    TestKey other_id(9);
    std::string package = "new release";
    struct Case {
        std::string signature;
        std::string error;
    };
    // The first signature comes from the right key over other bytes, the second from another key
    // under the same id, the third from a key whose id starts with 9. A foreign id thus has an
    // error of its own, apart from a failed verification.
    const Case cases[] = {
        {key.signature_setting("tampered release", true), "the update signature does not verify"},
        {other.signature_setting(package, true), "the update signature does not verify"},
        {other_id.signature_setting(package, true), "the update was signed with a different key"},
        {"bm90IGEgc2lnbmF0dXJl", "invalid update signature"},
    };
    for (const Case& c : cases) {
        publish("2.0.0", package, c.signature);
        Status done = update();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(test::read_file(installed), "old release");
    }
}

TEST_F(Updater, ManifestChecks) {
    publish("1.9.1", "same", key.signature_setting("same", true));
    auto current = updater_check(config);
    ASSERT_TRUE(current.has_value()) << current.error();
    // The outer value says that the check worked, the inner empty one that 1.9.1 is not newer than
    // the installed 1.9.1.
    EXPECT_FALSE(current.value().has_value());

    server.put("updater.json",
               R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"x"}}})");
    EXPECT_EQ(updater_check(config).error(), "the `url` field was not set on the updater response");
    server.put("updater.json", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"x"}}})");
    EXPECT_EQ(updater_check(config).error(),
              "the `signature` field was not set on the updater response");

    // A package address that is not HTTPS is never fetched.
    UpdateInfo plain{"2.0.0", "", "", "http://127.0.0.1:1/Vashel.AppImage", "x", Json()};
    EXPECT_EQ(updater_download(config, plain, [](const Json&) {}).error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    // Changed last, because the checks before it still need the server's address.
    config.endpoints = {"http://127.0.0.1:1/updater.json"};
    EXPECT_EQ(updater_check(config).error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST_F(Updater, UntrustedCertificateIsRefused) {
    publish("2.0.0", "p", key.signature_setting("p", true));
    // Everything published is valid, so without the CA file the self-signed certificate is what
    // remains to refuse. The text after the prefix is printed on failure but not compared.
    config.ca_file.reset();
    auto checked = updater_check(config);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().starts_with("update request failed: ")) << checked.error();
}

}  // namespace
}  // namespace vashel
