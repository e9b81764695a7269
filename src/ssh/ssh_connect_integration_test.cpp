// Against the private sshd of scripts/sshd-test.sh: the non-interactive connect with its
// host-key check and every authentication path, the TCP connect errors, and channel I/O.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <list>
#include <thread>

#include "config/config.h"
#include "ssh/ssh_connect.h"
#include "ssh/ssh_helpers.h"
#include "sshkey/kdf_rounds_test_key.h"
#include "sshkey/private_key_text.h"
#include "testing/test_servers.h"

namespace vashel {
namespace {

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Needs the running server; SetUp asserts that there is one before any test body gets here.
std::string sshd(const char* key) {
    return test::shared_sshd()->env(key);
}

uint16_t sshd_port() {
    // std::stoi throws if the harness gives no number.
    return static_cast<uint16_t>(std::stoi(sshd("VASHEL_SSHD_PORT")));
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened gives an empty string, not a test failure.
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Gives each test its own configuration and home directory and a trusted host key. A test changes
// only what it is about, such as the saved key, the agent or the default key files.
class SshConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(test::shared_sshd(), nullptr);
        // The environment has to be in place before trust() below saves the configuration.
        m_env.emplace_back("XDG_CONFIG_HOME", (m_dir / "config").string());
        m_env.emplace_back("HOME", (m_dir / "home").string());
        // The connect tries an agent before anything else, so one inherited from the developer's
        // shell could log in and hide a failure in the path under test.
        m_env.emplace_back("SSH_AUTH_SOCK", std::nullopt);
        std::filesystem::create_directories(m_dir / "home");
        trust(sshd("VASHEL_SSHD_HOST_FINGERPRINT"));
    }

    // Builds on the defaults, so each call replaces the saved hosts instead of adding to them. A
    // failed ASSERT here leaves this helper, not the calling test.
    void trust(const std::string& fingerprint) {
        VashelConfig config = default_config();
        config.known_hosts.push_back(KnownHost{"127.0.0.1", sshd_port(), fingerprint});
        ASSERT_TRUE(save_config(config).has_value());
    }

    void untrust() { ASSERT_TRUE(save_config(default_config()).has_value()); }

    void use_agent() { m_env.emplace_back("SSH_AUTH_SOCK", sshd("VASHEL_SSHD_AGENT_SOCK")); }

    SshConnectionInput input(SshAuthMethod method) {
        SshConnectionInput in;
        in.host = "127.0.0.1";
        in.port = sshd_port();
        in.user = sshd("VASHEL_SSHD_USER");
        in.security_type = method;
        // Bounds the TCP connect and each blocking call up to the login; afterwards the session
        // has no time-out.
        in.ready_timeout_ms = 10000;
        return in;
    }

    // The authorised Ed25519 key protected with the passphrase "pw".
    std::string sealed_ed25519_key() {
        const auto path = m_dir / "sealed";
        // ssh-keygen rewrites the file in place, so it works on a copy and the shared key stays
        // unprotected. Overwriting lets one test call this more than once.
        std::filesystem::copy_file(sshd("VASHEL_SSHD_KEY_ED25519"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        // "-p" changes the passphrase, "-N" gives the new one and "-a 16" sets the number of KDF
        // rounds, which the round-count tests below then alter.
        const auto changed = test::run_process(
            {"/usr/bin/ssh-keygen", "-q", "-p", "-N", "pw", "-a", "16", "-f", path.string()}, "");
        EXPECT_EQ(changed.exit_code, 0) << changed.err;
        return read_text(path.string());
    }

    test::TempDir m_dir;
    // A list does not relocate its elements, so each ScopedEnv stays where it was built. Declared
    // after m_dir, it is destroyed first, while the directory still exists.
    std::list<test::ScopedEnv> m_env;
};

// Runs `command` on the session and answers its output.
std::string run(const SshSessionPtr& session, const std::string& command,
                const std::string& stdin_text = "") {
    auto channel = open_session_channel(session);
    EXPECT_TRUE(channel.has_value()) << channel.error();
    // EXPECT does not stop the function, so this return keeps the code below from using a channel
    // that was not opened.
    if (!channel.has_value()) return "";
    {
        // The block limits the lock to the exec call, so it is free again before the channel
        // helpers run.
        auto guard = session->lock();
        EXPECT_EQ(libssh2_channel_exec((*channel)->raw(), command.c_str()), 0);
    }
    if (!stdin_text.empty()) {
        EXPECT_TRUE(channel_write_all(**channel, stdin_text).has_value());
        auto guard = session->lock();
        // A command such as "cat" ends only at the end of its input. Without this the read below
        // would wait for ever, since the session has no time-out.
        libssh2_channel_send_eof((*channel)->raw());
    }
    std::string out;
    auto read = channel_read_to_string(**channel, out);
    EXPECT_TRUE(read.has_value()) << read.error();
    return out;
}

// Each refusal comes from the host-key check, before any login, so the input needs no password.
TEST_F(SshConnectTest, HostKeyUnknownChangedAndSaved) {
    untrust();
    auto unknown = ssh_connect_and_auth(input(SshAuthMethod::Password), saved_known_hosts());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "host key not trusted");

    // An entry for the same host and port with another fingerprint must give the "change" error,
    // not the one for an unknown host.
    trust("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    auto changed = ssh_connect_and_auth(input(SshAuthMethod::Password), saved_known_hosts());
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), "host key change not accepted");

    // The same host on another port is another entry.
    VashelConfig config = default_config();
    // The fingerprint is the right one and only the port differs, which shows that a known key is
    // not accepted for another port.
    config.known_hosts.push_back(KnownHost{"127.0.0.1", static_cast<uint16_t>(sshd_port() + 1),
                                           sshd("VASHEL_SSHD_HOST_FINGERPRINT")});
    ASSERT_TRUE(save_config(config).has_value());
    auto other_port = ssh_connect_and_auth(input(SshAuthMethod::Password), saved_known_hosts());
    ASSERT_FALSE(other_port.has_value());
    EXPECT_EQ(other_port.error(), "host key not trusted");

    trust(sshd("VASHEL_SSHD_HOST_FINGERPRINT"));
    // Goes through the steps by hand, without a login, to compare the computed fingerprint with
    // the harness's. The handshake has to come first, because it delivers the host key.
    auto session = SshSession::create().value();
    auto socket = tcp_connect_with_timeout("127.0.0.1", sshd_port(), std::chrono::seconds(5));
    ASSERT_TRUE(socket.has_value()) << socket.error();
    attach_tcp_stream(*session, std::move(socket).value());
    ASSERT_EQ(libssh2_session_handshake(session->raw(), session->socket()), 0);
    EXPECT_EQ(host_key_fingerprint(*session), sshd("VASHEL_SSHD_HOST_FINGERPRINT"));
}

TEST_F(SshConnectTest, AgentComesFirst) {
    use_agent();
    // A wrong password does not matter when the agent's key is accepted.
    auto in = input(SshAuthMethod::Password);
    // If the agent were not used, this password would end the connect with "password auth failed".
    in.password = "wrong";
    auto session = ssh_connect_and_auth(in, saved_known_hosts());
    ASSERT_TRUE(session.has_value()) << session.error();
    // Running a command shows that the session is usable, not merely reported as authenticated.
    EXPECT_EQ(run(*session, "echo agent-ok"), "agent-ok\n");
}

TEST_F(SshConnectTest, KeyFiles) {
    struct Case {
        const char* key;
        std::optional<std::string> passphrase;
        // Compared as a prefix, so the library's error number and wording after "[Session(" are
        // left open.
        const char* error;  // nullptr: success
    } cases[] = {
        {"VASHEL_SSHD_KEY_ED25519", std::nullopt, nullptr},
        {"VASHEL_SSHD_KEY_ECDSA", std::nullopt, nullptr},
        {"VASHEL_SSHD_KEY_RSA", sshd("VASHEL_SSHD_KEY_RSA_PASSPHRASE"), nullptr},
        {"VASHEL_SSHD_KEY_RSA", std::string("not-the-passphrase"), "key auth: [Session("},
        {"VASHEL_SSHD_KEY_UNAUTHORIZED", std::nullopt, "key auth: [Session("},
    };
    for (const auto& c : cases) {
        auto in = input(SshAuthMethod::Key);
        in.key_path = sshd(c.key);
        in.password = c.passphrase;
        auto session = ssh_connect_and_auth(in, saved_known_hosts());
        if (c.error == nullptr) {
            ASSERT_TRUE(session.has_value()) << c.key << ": " << session.error();
            EXPECT_EQ(run(*session, "whoami"), sshd("VASHEL_SSHD_USER") + "\n");
            continue;
        }
        ASSERT_FALSE(session.has_value()) << c.key;
        // rfind with position 0 can match at the start only, which makes this a prefix test.
        EXPECT_EQ(session.error().rfind(c.error, 0), 0u) << session.error();
        if (c.passphrase) {
            // The passphrase must not show up in an error text, which may be displayed or logged.
            EXPECT_EQ(session.error().find(*c.passphrase), std::string::npos);
        }
    }

    // "~" is the home directory.
    std::filesystem::create_directories(m_dir / "home" / "keys");
    // The setup points HOME at this directory, so "~/keys/k" has to resolve to this copy.
    std::filesystem::copy_file(sshd("VASHEL_SSHD_KEY_ED25519"), m_dir / "home" / "keys" / "k");
    auto in = input(SshAuthMethod::Key);
    in.key_path = "~/keys/k";
    EXPECT_TRUE(ssh_connect_and_auth(in, saved_known_hosts()).has_value());

    // What is not a small regular file fails at once, before the library reads anything.
    const auto fifo = m_dir / "fifo";
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here; the
    // connect has to refuse it by its file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = m_dir / "huge";
    // 1048577 bytes, one more than the limit of 1048576 named in the expected error.
    test::write_file(huge, std::string((1 << 20) + 1, 'k'));
    const auto rounds = m_dir / "rounds";
    // The work of the bcrypt KDF grows with the round count, so this key would take practically
    // for ever to open.
    test::write_file(rounds, test::with_kdf_rounds(sealed_ed25519_key(), UINT32_MAX));
    // "key auth: " comes from the non-interactive texts and the rest from the key-file helper.
    // Full texts are compared, so each case must fail for its own reason.
    const std::pair<std::filesystem::path, std::string> unreadable[] = {
        {"/dev/zero", "key auth: failed to read key file: not a regular file"},
        {fifo, "key auth: failed to read key file: not a regular file"},
        {m_dir.path(), "key auth: failed to read key file: Is a directory (os error 21)"},
        {huge, "key auth: failed to read key file: file is larger than 1048576 bytes"},
        {rounds,
         "key auth: failed to parse private key: bcrypt rounds 4294967295 exceed the limit of "
         "1024"},
    };
    for (const auto& [path, error] : unreadable) {
        in.key_path = path.string();
        // Matters for the last case only, whose key is really sealed with "pw"; the others fail
        // before a passphrase is needed.
        in.password = "pw";
        auto refused = ssh_connect_and_auth(in, saved_known_hosts());
        ASSERT_FALSE(refused.has_value()) << path;
        EXPECT_EQ(refused.error(), error);
    }
    in.password.reset();

    // With neither a path nor key text there is nothing to try, and the agent is off.
    in.key_path.reset();
    auto neither = ssh_connect_and_auth(in, saved_known_hosts());
    ASSERT_FALSE(neither.has_value());
    EXPECT_EQ(neither.error(), "key path required");
}

// The key body run together on one line with blanks, as pasted into a one-line field.
std::string one_line(const std::string& key) {
    // The marker lines are joined too, and a newline at the end becomes a trailing blank.
    std::string out;
    for (char c : key)
        out += c == '\n' ? ' ' : c;
    return out;
}

// The body run together on one line between its own marker lines (header lines and the blank
// line after them kept), as a one-line form field gives.
std::string body_on_one_line(const std::string& key) {
    std::string head, body;
    size_t pos = 0;
    std::vector<std::string> lines;
    while (pos < key.size()) {
        const size_t nl = key.find('\n', pos);
        // On a last line without a newline, nl is npos and the length becomes huge; substr cuts it
        // to what is left.
        lines.push_back(key.substr(pos, nl - pos));
        pos = nl == std::string::npos ? key.size() : nl + 1;
    }
    // Leaves out the first and last line, the markers. Writing i + 1 on the left avoids the
    // wrap-around that size() - 1 would have on an empty list.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        // A colon tells a header line from the body, as base64 has no colon.
        if (lines[i].empty() || lines[i].find(':') != std::string::npos) {
            head += lines[i] + "\n";
        } else {
            body += lines[i];
        }
    }
    return lines.front() + "\n" + head + body + "\n" + lines.back() + "\n";
}

// Puts two blanks and a carriage return before each newline, so "a\nb" becomes "a  \r\nb", like
// text copied from a padded Windows source.
std::string crlf(const std::string& key) {
    std::string out;
    for (char c : key)
        out += c == '\n' ? std::string("  \r\n") : std::string(1, c);
    return out;
}

// Feeds keys as text in the damaged shapes that pasting produces. The damaged forms of authorised
// keys must still log in, while wrong passphrases, unknown keys and plain nonsense must fail with
// a library error.
TEST_F(SshConnectTest, KeysInMemory) {
    const std::string ed25519 = read_text(sshd("VASHEL_SSHD_KEY_ED25519"));
    const std::string rsa = read_text(sshd("VASHEL_SSHD_KEY_RSA"));
    struct Case {
        std::string key;
        std::optional<std::string> passphrase;
        bool ok;
    } cases[] = {
        {ed25519, std::nullopt, true},
        {one_line(ed25519), std::nullopt, true},
        {body_on_one_line(ed25519), std::nullopt, true},
        {body_on_one_line(rsa), sshd("VASHEL_SSHD_KEY_RSA_PASSPHRASE"), true},
        {crlf(ed25519) + "  \r\n", std::nullopt, true},
        {rsa, sshd("VASHEL_SSHD_KEY_RSA_PASSPHRASE"), true},
        {rsa, std::string("wrong-passphrase"), false},
        {read_text(sshd("VASHEL_SSHD_KEY_UNAUTHORIZED")), std::nullopt, false},
        {"not a key", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto in = input(SshAuthMethod::Key);
        in.key_value = c.key;
        in.password = c.passphrase;
        in.key_path = "/nonexistent";  // the text wins over the path
        auto session = ssh_connect_and_auth(in, saved_known_hosts());
        if (c.ok) {
            // Prints just the first 40 characters, enough to identify the case without dumping the
            // whole private key.
            ASSERT_TRUE(session.has_value()) << c.key.substr(0, 40) << ": " << session.error();
            continue;
        }
        ASSERT_FALSE(session.has_value());
        // "key auth: " is the connect's own text and "Key auth failed: " the helper's. The session
        // error after them shows that even "not a key" is handed on to libssh2.
        EXPECT_EQ(session.error().rfind("key auth: Key auth failed: [Session(", 0), 0u)
            << session.error();
        if (c.passphrase) {
            EXPECT_EQ(session.error().find(*c.passphrase), std::string::npos);
        }
    }

    // A round count that would keep the login busy for ever is refused before libssh2 sees it.
    auto sealed = [&](uint32_t rounds) {
        auto in = input(SshAuthMethod::Key);
        // 16 is the count the key was sealed with, so writing it back leaves the key valid. That
        // case is the control: it shows that the refusal of UINT32_MAX is due to the count alone.
        in.key_value = test::with_kdf_rounds(sealed_ed25519_key(), rounds);
        in.password = "pw";
        return in;
    };
    auto accepted = ssh_connect_and_auth(sealed(16), saved_known_hosts());
    EXPECT_TRUE(accepted.has_value()) << accepted.error();
    auto refused = ssh_connect_and_auth(sealed(UINT32_MAX), saved_known_hosts());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "key auth: Key auth failed: failed to parse private key: bcrypt rounds 4294967295 "
              "exceed the limit of 1024");

    // A NUL byte is refused before libssh2 sees it.
    auto session = SshSession::create().value();
    // The explicit length 3 keeps the NUL inside the user name; built from the literal alone, the
    // string would end after "u". The session has no socket, so the refusal cannot come from a
    // server.
    auto status = ssh_auth_pubkey_from_memory(*session, std::string("u\0x", 3), ed25519, {});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(),
              "Key auth failed: [Session(-34)] provided data contained a nul byte and could not "
              "be used as as string");
}

TEST_F(SshConnectTest, Passwords) {
    const std::string password = sshd("VASHEL_SSHD_PASSWORD");
    if (password.empty()) GTEST_SKIP() << "the harness has no test user password (not root)";
    auto in = input(SshAuthMethod::Password);
    in.password = password;
    auto session = ssh_connect_and_auth(in, saved_known_hosts());
    ASSERT_TRUE(session.has_value()) << session.error();
    // "cat" returns what it was sent, so this checks writing, end of input and reading in one go.
    EXPECT_EQ(run(*session, "cat", "through stdin"), "through stdin");

    in.password = "wrong-password";
    auto wrong = ssh_connect_and_auth(in, saved_known_hosts());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "password auth failed");

    // No password: the default key files, then the empty password.
    in.password.reset();
    // The test home has no .ssh directory yet, so all three default names are skipped and the
    // server refuses the empty password.
    auto none = ssh_connect_and_auth(in, saved_known_hosts());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "password auth failed");
    std::filesystem::create_directories(m_dir / "home" / ".ssh");
    // id_ecdsa is the last name tried, so success also shows that the two missing files before it
    // do not end the search.
    std::filesystem::copy_file(sshd("VASHEL_SSHD_KEY_ECDSA"), m_dir / "home" / ".ssh" / "id_ecdsa");
    auto default_key = ssh_connect_and_auth(in, saved_known_hosts());
    EXPECT_TRUE(default_key.has_value()) << default_key.error();
}

TEST_F(SshConnectTest, TcpConnectErrors) {
    // Nothing listens on a port we just closed.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t closed = ntohs(addr.sin_port);
    ::close(probe);

    auto refused = tcp_connect_with_timeout("127.0.0.1", closed, std::chrono::seconds(3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("failed to connect to 127.0.0.1:{} within 3s: "
                                           "Connection refused (os error 111)",
                                           closed));

    // The .invalid domain is reserved and never resolves. The resolver's own wording varies
    // between systems, so only the start of the error is compared.
    auto unresolved = tcp_connect_with_timeout("no-such-host.invalid", 22, std::chrono::seconds(3));
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_EQ(unresolved.error().rfind("failed to resolve no-such-host.invalid:22: ", 0), 0u)
        << unresolved.error();

    // Zero is passed through the clamp in ssh_connect_and_auth unchanged and is refused as a
    // duration, although the server itself would answer.
    auto zero = ssh_connect_and_auth(
        [&] {
            auto in = input(SshAuthMethod::Password);
            in.ready_timeout_ms = 0;
            return in;
        }(),
        saved_known_hosts());
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), fmt::format("failed to connect to 127.0.0.1:{} within 0s: cannot set "
                                        "a 0 duration timeout",
                                        sshd_port()));

    // Only the start is compared, since the reason differs between a machine with IPv6 and one
    // without; the brackets must survive in the text.
    EXPECT_TRUE(tcp_connect_with_timeout("[::1]", closed, std::chrono::seconds(1))
                    .error()
                    .find("failed to connect to [::1]") == 0);
    EXPECT_TRUE(tcp_connect_any(fmt::format("127.0.0.1:{}", sshd_port())).has_value());
    // sshd listens on 127.0.0.1 only: when localhost gives ::1 first, the next address serves.
    auto localhost = tcp_connect_with_timeout("localhost", sshd_port(), std::chrono::seconds(3));
    EXPECT_TRUE(localhost.has_value()) << localhost.error();
    // This variant takes "host:port" in one string and returns the bare system error, without the
    // "failed to connect" prefix.
    auto any_refused = tcp_connect_any(fmt::format("127.0.0.1:{}", closed));
    ASSERT_FALSE(any_refused.has_value());
    EXPECT_EQ(any_refused.error(), "Connection refused (os error 111)");
}

TEST_F(SshConnectTest, ConnectTimesOutOnFullBacklog) {
    ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 leaves room for very few waiting connections, and nothing here ever accepts
    // one.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin_port);
    // Fill the accept queue; the connect after it gets no answer to its SYN.
    std::vector<ScopedFd> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so connect returns at once; a blocking filler that found the queue full
        // would hang the test itself.
        ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Keeps the descriptors open until the test ends, so the places they take in the queue
        // stay taken.
        fillers.push_back(std::move(fd));
    }
    // Gives the kernel time to finish the fillers' handshakes before the measured connect starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = tcp_connect_with_timeout("127.0.0.1", port, std::chrono::milliseconds(1500));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(timed_out.has_value());
    // The 1500 ms limit is reported in whole seconds, rounded down, hence "1s".
    EXPECT_EQ(
        timed_out.error(),
        fmt::format("failed to connect to 127.0.0.1:{} within 1s: connection timed out", port));
    // Wide enough for a slow machine, yet far below the two minutes or so that Linux by default
    // keeps retrying a connect by itself.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Breaks a working connection in three ways while a read is waiting, and expects the read to end
// with an error instead of hanging or looking like a normal end of output.
TEST_F(SshConnectTest, RelayFaultsEndReads) {
    use_agent();
    // No key path or text is set: the agent does the login, and without it the connect would fail
    // with "key path required".
    auto in = input(SshAuthMethod::Key);
    in.port = static_cast<uint16_t>(std::stoi(sshd("VASHEL_SSHD_RELAY_PORT")));
    in.compression = true;
    VashelConfig config = default_config();
    // Known hosts are looked up by port as well, so the relay needs its own entry. Its fingerprint
    // is the server's, because the relay passes on the same handshake.
    config.known_hosts.push_back(
        KnownHost{"127.0.0.1", in.port, sshd("VASHEL_SSHD_HOST_FINGERPRINT")});
    ASSERT_TRUE(save_config(config).has_value());
    struct Case {
        const char* mode;
        const char* error;
    } cases[] = {
        {"reset", "[Session("},
        {"halfclose", "[Session("},
        {"blackhole", "[Session(-9)]"},  // the read time-out below
    };
    for (const auto& c : cases) {
        // A new connection for each case, since the fault ruins the one before.
        auto session = ssh_connect_and_auth(in, saved_known_hosts());
        ASSERT_TRUE(session.has_value()) << session.error();
        // Shows that traffic passes before the fault, so a later error can be put down to the
        // fault.
        EXPECT_EQ(run(*session, "echo through-relay"), "through-relay\n");
        auto channel = open_session_channel(*session);
        ASSERT_TRUE(channel.has_value());
        {
            auto guard = (*session)->lock();
            // Prints nothing for 30 seconds, so the read below is still waiting when the fault
            // strikes.
            ASSERT_EQ(libssh2_channel_exec((*channel)->raw(), "sleep 30"), 0);
            // Has to come after the connect, which leaves the session without a time-out. A
            // blackholed connection gives no sign of failure, so this limit alone ends that read,
            // with libssh2's time-out error -9.
            libssh2_session_set_timeout((*session)->raw(), 2000);  // bounds the read below
        }
        std::thread fault([&] {
            // The delay lets the read start first, and it is well below the 2000 ms limit, so the
            // fault comes before the time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(test::shared_sshd()->run("relay", c.mode));
        });
        std::string out;
        auto read = channel_read_to_string(**channel, out);
        // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the process.
        fault.join();
        ASSERT_FALSE(read.has_value()) << c.mode;
        EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << c.mode << ": " << read.error();
        // Puts the relay back to forwarding, which the next case needs for its connect.
        ASSERT_TRUE(test::shared_sshd()->run("relay", "pass"));
    }
}

}  // namespace
}  // namespace vashel
