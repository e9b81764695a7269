// SSH terminal tabs against the private sshd of scripts/sshd-test.sh, driven through the command
// table as the front end does: host-key prompts, authentication paths, cancel, streaming,
// flow control, resizing, the ends of a session (also through the relay's faults) and the
// main path through vashel-invoke.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <optional>
#include <thread>

#include "app/dispatcher.h"
#include "audit/audit.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/events.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_terminal_connect.h"
#include "terminal/terminal_session.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "vault/vault.h"

namespace vashel {
namespace {

using namespace std::chrono_literals;

// Registered during static initialization, since googletest wants its environments before the
// tests start running. The library takes ownership of the object, so nothing here deletes it, and
// the variable exists only to make the call happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Dereferences the shared server without a check, so it may be used only once the global
// environment has been set up; SetUp asserts that the server is there before a test relies on it.
std::string sshd(const char* key) {
    return test::shared_sshd()->env(key);
}

// std::stoi throws on text that is not a number. The cast then narrows to 16 bits, which holds
// port numbers up to 65535.
uint16_t port_of(const char* key) {
    return static_cast<uint16_t>(std::stoi(sshd(key)));
}

// Runs the command's body directly in the calling thread. An unknown command comes back as an
// error value, like a command's own failure, so tests see both through has_value(). args is taken
// by value because CommandArgs gets a pointer to it; the copy lives until the body has returned.
Expected<Json> call(const char* command, Json args) {
    const CommandEntry* entry = CommandTable::instance().find(command);
    if (entry == nullptr) return unexpected("no such command");
    CommandArgs extracted(command, &args);
    return entry->body(extracted);
}

// Holds the registry lock only for the look-up, so a polling loop does not keep the session
// threads out. A lock that cannot be taken reads as "not registered".
bool registered(const std::string& id) {
    auto guard = terminal_sessions().lock();
    return guard.has_value() && terminal_sessions_get(**guard, id) != nullptr;
}

// Same pattern as registered(): a short lock, and false when the lock fails. This registry is
// filled and cleared separately from the session registry, so the tests check both.
bool in_mcp_session_info(const std::string& id) {
    auto guard = lock_mcp_session_info();
    return guard.has_value() && (*guard)->count(id) == 1;
}

// Each test gets its own HOME, configuration directory and temporary directory, no agent and
// an unreachable session bus; the sessions it opened are closed and their threads awaited.
class SshTerminal : public ::testing::Test {
  protected:
    // The order matters: the server is checked before any helper reads its values, and the
    // variables are set before config_dir() is asked for, so that the directory created lies under
    // m_dir and not in the user's own configuration.
    void SetUp() override {
        ASSERT_NE(test::shared_sshd(), nullptr);
        std::filesystem::create_directories(m_dir / "home");
        std::filesystem::create_directories(m_dir / "tmp");
        m_env.emplace_back("HOME", (m_dir / "home").string());
        m_env.emplace_back("XDG_CONFIG_HOME", (m_dir / "config").string());
        m_env.emplace_back("TMPDIR", (m_dir / "tmp").string());
        // nullopt unsets the variable. An agent inherited from the developer's session could log
        // in by itself: the "agent" case below becomes ready with a wrong password.
        m_env.emplace_back("SSH_AUTH_SOCK", std::nullopt);
        m_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        std::filesystem::create_directories(config_dir());
        // The time-out outlives a single fixture, and one test lowers it to 300 ms, so it is set
        // here and put back again in TearDown.
        set_trust_prompt_timeout(60s);
    }

    // All sessions are closed first and awaited afterwards, so they wind down side by side instead
    // of one after another. The wait must come before the members are destroyed, because the
    // threads still send events to m_sink and write logs under m_dir.
    void TearDown() override {
        // The answer is dropped because many tests have already closed the session, or its connect
        // has failed.
        for (const auto& id : m_opened)
            (void)call("terminal_close", {{"sessionId", id}});
        for (const auto& id : m_opened)
            wait_threads_done(id);
        (void)test::shared_sshd()->run("relay", "pass");
        set_trust_prompt_timeout(60s);
    }

    // Adds to the saved configuration instead of replacing it. An entry is tied to a port, so the
    // relay's port needs its own entry although the same server key answers behind it.
    void trust(const std::string& fingerprint, uint16_t port) {
        VashelConfig config = config_or_default(load_config());
        config.known_hosts.push_back(KnownHost{"127.0.0.1", port, fingerprint});
        ASSERT_TRUE(save_config(config).has_value());
    }
    // The default argument is evaluated at each call, not when the class is defined, so it reads
    // the server's port after the environment is up.
    void trust_server(uint16_t port = port_of("VASHEL_SSHD_PORT")) {
        trust(sshd("VASHEL_SSHD_HOST_FINGERPRINT"), port);
    }

    // Builds a password login that works as it stands, then lays extra over it. Tests name only
    // what differs.
    Json connection(Json extra = Json::object(), uint16_t port = port_of("VASHEL_SSHD_PORT")) {
        Json out = {{"host", "127.0.0.1"},
                    {"port", port},
                    {"user", sshd("VASHEL_SSHD_USER")},
                    {"securityType", "password"},
                    {"password", sshd("VASHEL_SSHD_PASSWORD")}};
        // Keys in extra replace or add. A nullptr value does not remove the key but sends JSON
        // null: {"password", nullptr} gives "password": null.
        for (auto& [key, value] : extra.items())
            out[key] = value;
        return out;
    }

    // The command answers before the connect has finished, so success here means only that the
    // attempt was started; the result has to be read from the status events. A fatal failure in
    // this helper leaves the helper, not the calling test.
    void create(const std::string& id, const Json& conn) {
        // Recorded before the command runs, so TearDown also cleans up after a create that fails
        // halfway.
        m_opened.push_back(id);
        auto created = call("terminal_create",
                            {{"sessionId", id}, {"connection", conn}, {"cols", 80}, {"rows", 24}});
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    // Sends the text as typed. A command needs a closing "\r", the Enter key, before the shell
    // runs it.
    void input(const std::string& id, const std::string& data) {
        auto sent = call("terminal_input", {{"sessionId", id}, {"data", data}});
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }

    // A snapshot of the statuses so far in the order they arrived. Later events do not show up in
    // it, so the waiting helpers take a new one each round.
    std::vector<Json> statuses(const std::string& id) {
        std::vector<Json> out;
        for (auto& event : m_sink.events_named("terminal-status:" + id)) {
            out.push_back(event.payload);
        }
        return out;
    }

    // The first status other than "connecting", waited for.
    Json outcome(const std::string& id, std::chrono::milliseconds timeout = 20s) {
        // The deadline is fixed once, so the many short waits below cannot add up to more than the
        // time-out by much. When it passes, the result is a null Json.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& status : statuses(id)) {
                if (status["status"] != "connecting") return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return Json();
            // Wakes on the next event, or after 50 ms to look at the deadline again. A status that
            // arrives between the loop above and this count is already counted, so the wait may
            // run its full 50 ms; the next round then finds it.
            m_sink.wait_for("terminal-status:" + id, statuses(id).size() + 1, 50ms);
        }
    }

    // The message of the last status once it equals `message`, or the last one seen when the
    // time-out passes: statuses can arrive a little after the output that announces the end.
    Json last_message(const std::string& id, const std::string& message,
                      std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One snapshot serves both the comparison and the count to wait for. With two statuses
            // seen, the wait is for a third, and if that one has come in meanwhile the wait ends
            // at once.
            const std::vector<Json> seen = statuses(id);
            if (!seen.empty() && seen.back()["message"] == message) return message;
            if (std::chrono::steady_clock::now() >= deadline) {
                return seen.empty() ? Json() : seen.back()["message"];
            }
            m_sink.wait_for("terminal-status:" + id, seen.size() + 1, 50ms);
        }
    }

    // Registration is checked without waiting, so the tests require that a session is in the
    // registry by the time its ready status can be seen.
    void expect_ready(const std::string& id) {
        const Json status = outcome(id);
        ASSERT_EQ(status["status"], "ready") << dump_compact(status);
        ASSERT_TRUE(registered(id));
    }

    // Joins the chunks, because the text a test looks for may be split over two events.
    std::string output(const std::string& id) {
        std::string out;
        for (const auto& event : m_sink.events_named("terminal-output:" + id)) {
            out += event.payload.get<std::string>();
        }
        return out;
    }

    // Searches everything since the session opened, so text that has already appeared matches at
    // once. A test that waits for a command's result therefore needs a marker that occurs nowhere
    // earlier, not even in the echo of the typed command.
    bool wait_output(const std::string& id, const std::string& needle,
                     std::chrono::milliseconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output(id).find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            m_sink.wait_for("terminal-output:" + id,
                            m_sink.events_named("terminal-output:" + id).size() + 1, 50ms);
        }
        return true;
    }

    // Returns the first event of that name, not the newest, so it suits events expected once per
    // session id. nullopt means the time ran out.
    std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout) {
        if (!m_sink.wait_for(name, 1, timeout)) return std::nullopt;
        return m_sink.events_named(name).front().payload;
    }

    std::string log_text() { return test::read_file(ssh_log_path()); }

    // The log is a file without a signal to wait on, so it is read again every 20 ms. The
    // bracketed id keeps sessions apart: "[cancel]" would not match a line of "[cancel-prompt]".
    bool wait_log(const std::string& id, const std::string& message,
                  std::chrono::milliseconds timeout = 15s) {
        const std::string needle = fmt::format("[{}] {}", id, message);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (log_text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The connect thread and, after a ready connect, the worker have both finished (the tests
    // leave no entry of another session under the same id).
    void wait_threads_done(const std::string& id) {
        // Finishing is read from the log and then confirmed in the registries, since the threads
        // themselves are not reachable from here.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const std::string prefix = fmt::format("[{}] ", id);
        while (std::chrono::steady_clock::now() < deadline) {
            // All marks of a round are looked up in the same text, so ready and worker_done cannot
            // come from different states of the log.
            const std::string log = log_text();
            // The trailing space lets this match either ending: "connect thread result=..." as
            // well as "connect thread finished as canceled".
            const bool connect_done = log.find(prefix + "connect thread ") != std::string::npos;
            const bool ready =
                log.find(prefix + "connect thread result=ready") != std::string::npos;
            const bool worker_done = log.find(prefix + "ssh worker exiting") != std::string::npos;
            // The worker logs its exit before it clears its registry entries.
            const bool cleared = !registered(id) && !in_mcp_session_info(id);
            // A refused connect starts no worker, so the connect thread's line is enough. After
            // result=ready the worker must also have logged its exit and both registries must be
            // free of the id.
            if (connect_done && (!ready || (worker_done && cleared))) return;
            std::this_thread::sleep_for(20ms);
        }
        // A non-fatal failure, so TearDown still waits for the remaining sessions and resets the
        // relay.
        ADD_FAILURE() << "threads of " << id << " did not finish";
    }

    // Looks at up to 1000 events and returns the newest first: callers take front() as the latest
    // failure. A log that cannot be read gives an empty list, the same as no such event.
    std::vector<std::string> audit_details(const std::string& event) {
        std::vector<std::string> out;
        auto events = read_audit_events(1000);
        if (!events.has_value()) return out;
        for (const auto& e : *events) {
            if (e.event == event) out.push_back(e.detail);
        }
        return out;
    }

    // Members are destroyed in reverse order, and that is relied on: m_scoped goes before the sink
    // it points to, and the environment is restored before the directory its variables name is
    // removed.
    test::TempDir m_dir;
    // A list builds each ScopedEnv in place and does not move it afterwards, as a growing vector
    // would.
    std::list<test::ScopedEnv> m_env;
    RecordingEventSink m_sink;
    ScopedEventSink m_scoped{&m_sink};
    // Ids in the order of creation, including those whose connect failed.
    std::vector<std::string> m_opened;
};

// Follows the whole first contact: the prompt, the accepted answer, the stored host key, the
// detected system, the audit entry and a working shell. No key is trusted beforehand, which is
// what brings up the prompt.
TEST_F(SshTerminal, UnknownHostKeyAcceptedIsStoredAndTheShellRuns) {
    create("accept", connection());
    auto prompt = wait_event("terminal-fingerprint:accept", 15s);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(*prompt, (Json{{"host", "127.0.0.1"},
                             {"port", port_of("VASHEL_SSHD_PORT")},
                             {"fingerprint", sshd("VASHEL_SSHD_HOST_FINGERPRINT")},
                             {"isChanged", false}}));
    ASSERT_TRUE(call("ssh_accept_fingerprint", {{"sessionId", "accept"},
                                                {"accepted", true},
                                                {"host", "127.0.0.1"},
                                                {"port", port_of("VASHEL_SSHD_PORT")},
                                                {"fingerprint", (*prompt)["fingerprint"]}})
                    .has_value());
    expect_ready("accept");
    EXPECT_EQ(statuses("accept").front(), (Json{{"status", "connecting"}, {"message", nullptr}}));
    EXPECT_EQ(statuses("accept").back(), (Json{{"status", "ready"}, {"message", nullptr}}));

    auto config = load_config();
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->known_hosts.size(), 1u);
    EXPECT_EQ(config->known_hosts[0].fingerprint, sshd("VASHEL_SSHD_HOST_FINGERPRINT"));

    // Read without waiting, so the event must already have been sent when ready is seen. The
    // rfind(..., 0) == 0 below is a starts-with test, as the rest of the text depends on the
    // machine.
    auto os = m_sink.events_named("terminal-os-detected:accept");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(os[0].payload.get<std::string>().rfind("Linux", 0), 0u);
    EXPECT_TRUE(in_mcp_session_info("accept"));
    EXPECT_EQ(audit_details("connect"), std::vector<std::string>{"Session opened"});

    // The sum is worked out by the remote shell. The echo of the typed line contains
    // "ok-$((6*7))", so "ok-42" can come only from the command having run.
    input("accept", "echo ok-$((6*7))\r");
    EXPECT_TRUE(wait_output("accept", "ok-42"));

    // A second create for the open id only reports it ready.
    ASSERT_TRUE(
        call("terminal_create", {{"sessionId", "accept"}, {"cols", 80}, {"rows", 24}}).has_value());
    EXPECT_EQ(statuses("accept").back()["status"], "ready");
}

// Both cases expect the same list of statuses: a prompt left unanswered counts as a refusal.
TEST_F(SshTerminal, UnknownHostKeyRefusedOrUnansweredEndsTheConnect) {
    // Short, so that the unanswered case ends quickly instead of after the 60 s set by SetUp.
    set_trust_prompt_timeout(300ms);
    struct Case {
        const char* id;
        std::optional<bool> answer;  // none: let the prompt time out
    };
    for (const Case& c : {Case{"refused", false}, Case{"unanswered", std::nullopt}}) {
        SCOPED_TRACE(c.id);
        create(c.id, connection());
        ASSERT_TRUE(wait_event(std::string("terminal-fingerprint:") + c.id, 15s).has_value());
        if (c.answer.has_value()) {
            // The port and the fingerprint are made up, since a refusal must store nothing;
            // known_hosts is checked to be empty after the loop.
            ASSERT_TRUE(call("ssh_accept_fingerprint", {{"sessionId", c.id},
                                                        {"accepted", *c.answer},
                                                        {"host", "127.0.0.1"},
                                                        {"port", 1},
                                                        {"fingerprint", "x"}})
                            .has_value());
        }
        // The list is compared as a whole, so the connect has to be over first. The first error is
        // the text for the user, the second the connect's own result.
        wait_threads_done(c.id);
        EXPECT_EQ(statuses(c.id),
                  (std::vector<Json>{{{"status", "connecting"}, {"message", nullptr}},
                                     {{"status", "error"},
                                      {"message", "Connection canceled: host key not trusted."}},
                                     {{"status", "error"}, {"message", "host key not trusted"}}}));
        EXPECT_FALSE(registered(c.id));
    }
    EXPECT_TRUE(config_or_default(load_config()).known_hosts.empty());
    // A key for an unknown host is not a change of key, so refusing it leaves no key_change event.
    EXPECT_TRUE(audit_details("key_change").empty());
}

// A stored key that differs from the server's turns the same prompt into a warning: isChanged is
// true, the messages differ from those for an unknown host, and the refusal is audited.
TEST_F(SshTerminal, ChangedHostKeyIsFlaggedAndItsRefusalAudited) {
    const std::string old_key(43, 'A');
    trust(old_key + "=", port_of("VASHEL_SSHD_PORT"));
    create("changed", connection());
    auto prompt = wait_event("terminal-fingerprint:changed", 15s);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ((*prompt)["isChanged"], true);
    ASSERT_TRUE(call("ssh_accept_fingerprint", {{"sessionId", "changed"},
                                                {"accepted", false},
                                                {"host", "127.0.0.1"},
                                                {"port", port_of("VASHEL_SSHD_PORT")},
                                                {"fingerprint", (*prompt)["fingerprint"]}})
                    .has_value());
    // outcome() gives the first status after connecting, here the text for the user. The shorter
    // result follows as a second error and is waited for separately below.
    const Json status = outcome("changed");
    EXPECT_EQ(status["message"], "Connection canceled: host key change not accepted.");
    wait_threads_done("changed");
    EXPECT_EQ(last_message("changed", "host key change not accepted"),
              "host key change not accepted");
    EXPECT_EQ(audit_details("key_change"),
              std::vector<std::string>{"Host fingerprint changed — rejected by user"});
    // The refusal must leave the old entry as it was, so the next connect asks again.
    EXPECT_EQ(config_or_default(load_config()).known_hosts[0].fingerprint, old_key + "=");
}

// Runs one connect per row, one after another, and checks the first status after connecting
// together with the growth of the auth_fail audit events.
TEST_F(SshTerminal, AuthenticationPaths) {
    trust_server();
    std::filesystem::create_directories(m_dir / "home" / ".ssh");
    const std::string agent_sock = sshd("VASHEL_SSHD_AGENT_SOCK");
    struct Case {
        // Serves as the session id and as the label in failure messages, so it must be unique
        // within the table.
        const char* id;
        Json extra;
        // Points SSH_AUTH_SOCK at the test server's agent for this row only.
        bool agent;
        // Puts an authorized key at ~/.ssh/id_ed25519 of the test's HOME for this row only.
        bool default_key;
        // Compared as a prefix, because some messages go on with text from the SSH library, as
        // after "[Session(".
        const char* error;         // nullptr: ready
        const char* audit_detail;  // the auth_fail event expected, if any
    };
    const std::string wrong = "not-the-password";
    // Each row rules out the other ways in. "agent" sends a wrong password and "default-key" an
    // empty one, so ready must come from the agent or the key file. "key-memory" names a path that
    // does not exist, so keyValue has to win over keyPath. "key-file-device" names a file without
    // an end, which must be turned down and not read. The same unauthorized key is audited when it
    // comes from a file but not when it comes from memory.
    const Case cases[] = {
        {"password", Json::object(), false, false, nullptr, nullptr},
        {"password-wrong",
         {{"password", wrong}},
         false,
         false,
         "Authentication failed. Check your username and password.",
         "Password rejected"},
        {"agent", {{"password", wrong}}, true, false, nullptr, nullptr},
        {"default-key", {{"password", ""}}, false, true, nullptr, nullptr},
        {"key-file",
         {{"securityType", "key"},
          {"password", nullptr},
          {"keyPath", sshd("VASHEL_SSHD_KEY_ED25519")}},
         false,
         false,
         nullptr,
         nullptr},
        {"key-file-passphrase",
         {{"securityType", "key"},
          {"password", sshd("VASHEL_SSHD_KEY_RSA_PASSPHRASE")},
          {"keyPath", sshd("VASHEL_SSHD_KEY_RSA")}},
         false,
         false,
         nullptr,
         nullptr},
        {"key-memory",
         {{"securityType", "key"},
          {"password", nullptr},
          {"keyValue", test::read_file(sshd("VASHEL_SSHD_KEY_ECDSA"))},
          {"keyPath", "/nonexistent"}},
         false,
         false,
         nullptr,
         nullptr},
        {"key-memory-refused",
         {{"securityType", "key"},
          {"password", nullptr},
          {"keyValue", test::read_file(sshd("VASHEL_SSHD_KEY_UNAUTHORIZED"))}},
         false,
         false,
         "key authentication failed: Key auth failed: [Session(",
         nullptr},
        {"key-file-refused",
         {{"securityType", "key"},
          {"password", nullptr},
          {"keyPath", sshd("VASHEL_SSHD_KEY_UNAUTHORIZED")}},
         false,
         false,
         "key authentication failed: [Session(",
         "Key authentication failed: "},
        {"key-file-device",
         {{"securityType", "key"}, {"password", nullptr}, {"keyPath", "/dev/zero"}},
         false,
         false,
         "key authentication failed: failed to read key file: not a regular file",
         "Key authentication failed: failed to read key file: not a regular file"},
        {"key-missing",
         {{"securityType", "key"}},
         false,
         false,
         "key path or key value is required for key authentication",
         nullptr},
        {"vault-missing", {{"vaultId", "nope"}}, false, false, "vault is empty", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Lives for one round of the loop. At its end SSH_AUTH_SOCK is unset again, so the next
        // row has no agent.
        std::optional<test::ScopedEnv> agent;
        if (c.agent) agent.emplace("SSH_AUTH_SOCK", agent_sock);
        const auto default_key = m_dir / "home" / ".ssh" / "id_ed25519";
        if (c.default_key) {
            // copy_file throws if the target exists, which is why each round ends by removing it.
            std::filesystem::copy_file(sshd("VASHEL_SSHD_KEY_ED25519"), default_key);
            std::filesystem::permissions(default_key, std::filesystem::perms::owner_read);
        }
        // The rows share one audit log, so each is judged by how much the count grows, not by the
        // total.
        const size_t failures_before = audit_details("auth_fail").size();
        create(c.id, connection(c.extra));
        const Json status = outcome(c.id);
        if (c.error == nullptr) {
            EXPECT_EQ(status["status"], "ready") << dump_compact(status);
            // The session is closed and its threads awaited within the round, so that nothing
            // still runs when the agent variable and the key file go away.
            ASSERT_TRUE(call("terminal_close", {{"sessionId", c.id}}).has_value());
            wait_threads_done(c.id);
        } else {
            // The audit events are counted below, so the failed connect must be over before that.
            wait_threads_done(c.id);
            EXPECT_EQ(status["status"], "error");
            EXPECT_EQ(status["message"].get<std::string>().rfind(c.error, 0), 0u)
                << dump_compact(status);
        }
        auto failures = audit_details("auth_fail");
        if (c.audit_detail != nullptr) {
            ASSERT_EQ(failures.size(), failures_before + 1);
            // The newest event comes first, so front() is the one this row added.
            EXPECT_EQ(failures.front().rfind(c.audit_detail, 0), 0u) << failures.front();
        } else {
            EXPECT_EQ(failures.size(), failures_before);
        }
        // Removing a file that is not there is no error, so rows without a default key need no
        // special case.
        std::filesystem::remove(default_key);
    }
}

// Shows that a vaultId takes the place of the secret in the request, for a password and for a key.
TEST_F(SshTerminal, VaultSecretsReplaceWhatWasSent) {
    trust_server();
    VashelConfig config = config_or_default(load_config());
    // The first field is the id that a request names as vaultId. The vault is encrypted under
    // "master", so the same password has to be set for the session before the connects below can
    // open it.
    auto vault = encrypt_vault({{"pw", "password", sshd("VASHEL_SSHD_PASSWORD")},
                                {"key", "key", test::read_file(sshd("VASHEL_SSHD_KEY_ED25519"))}},
                               "master");
    ASSERT_TRUE(vault.has_value()) << vault.error();
    config.vault = *vault;
    ASSERT_TRUE(save_config(config).has_value());
    set_vault_session_password("master");
    // The secrets sent along would fail by themselves, a wrong password and text that is no key,
    // so ready proves that the vault's were used.
    const std::pair<const char*, Json> cases[] = {
        {"vault-password", {{"password", "wrong"}, {"vaultId", "pw"}}},
        {"vault-key", {{"securityType", "key"}, {"keyValue", "not a key"}, {"vaultId", "key"}}},
    };
    for (const auto& [id, extra] : cases) {
        SCOPED_TRACE(id);
        create(id, connection(extra));
        expect_ready(id);
    }
    // The secret is what the open session keeps for the MCP server.
    auto guard = lock_mcp_session_info();
    // The lock is held to the end of the test body. It is released before TearDown, whose wait for
    // the threads locks the same registry.
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->at("vault-password").input.password, sshd("VASHEL_SSHD_PASSWORD"));
}

// Closes a tab at two stages of its connect: while the user is being asked, and while the server
// owes an answer. Both must end as canceled, without the second error status that a plain refusal
// gives.
TEST_F(SshTerminal, CancelDuringConnect) {
    // While the host-key question waits: the refusal's first status, nothing after it.
    create("cancel-prompt", connection());
    // Waiting for the prompt makes sure that the close arrives while the question is open.
    ASSERT_TRUE(wait_event("terminal-fingerprint:cancel-prompt", 15s).has_value());
    ASSERT_TRUE(call("terminal_close", {{"sessionId", "cancel-prompt"}}).has_value());
    wait_threads_done("cancel-prompt");
    EXPECT_EQ(statuses("cancel-prompt"),
              (std::vector<Json>{{{"status", "connecting"}, {"message", nullptr}},
                                 {{"status", "error"},
                                  {"message", "Connection canceled: host key not trusted."}}}));
    EXPECT_TRUE(wait_log("cancel-prompt", "connect thread finished as canceled"));

    // During the handshake with a server that says nothing: ends within the connect time-out.
    const uint16_t relay = port_of("VASHEL_SSHD_RELAY_PORT");
    // The relay's port is trusted beforehand so that no prompt can take the place of the stage to
    // be tested.
    trust_server(relay);
    // Set before the connect: the TCP connection is made, but the handshake gets no reply.
    ASSERT_TRUE(test::shared_sshd()->run("relay", "blackhole"));
    // The connect time-out of 1.5 s bounds how long the canceled thread can linger; the wait of 10
    // s below leaves plenty of room.
    create("cancel-handshake", connection({{"readyTimeoutMs", 1500}}, relay));
    // The close is sent only after this line, so it falls into the handshake and not into the TCP
    // connect.
    ASSERT_TRUE(wait_log("cancel-handshake", "tcp connected"));
    ASSERT_TRUE(call("terminal_close", {{"sessionId", "cancel-handshake"}}).has_value());
    EXPECT_TRUE(wait_log("cancel-handshake", "connect thread finished as canceled", 10s));
    EXPECT_EQ(statuses("cancel-handshake").size(), 1u) << "only connecting";
    EXPECT_FALSE(registered("cancel-handshake"));
    auto pending = lock_pending_connects();
    ASSERT_TRUE(pending.has_value());
    // The canceled connect must also have taken out its pending entry, or the id would still look
    // busy.
    EXPECT_FALSE(pending_connects_contains(**pending, "cancel-handshake"));
}

TEST_F(SshTerminal, StreamingFlowControlAndResize) {
    trust_server();
    create("stream", connection());
    expect_ready("stream");

    // A character split across two reads arrives whole.
    input("stream", "printf 'x\\303'; sleep 0.5; printf '\\251y\\n'\r");
    // Octal 303 and 251 are the bytes C3 A9, the UTF-8 form of one accented letter. The half
    // second between them makes them arrive in separate reads.
    ASSERT_TRUE(wait_output("stream", "x\xC3\xA9y"));
    // EF BF BD is the replacement character U+FFFD. Finding it would mean that the first byte was
    // decoded before its partner had come.
    EXPECT_EQ(output("stream").find("\xEF\xBF\xBD"), std::string::npos);

    // Paused: input still reaches the shell, its output waits until resumed.
    ASSERT_TRUE(wait_output("stream", "$ ", 5s));
    // Lets the last of the prompt arrive, so that the event count taken below stands still unless
    // new output gets through.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(call("terminal_set_flow_control", {{"sessionId", "stream"}, {"blocked", true}})
                    .has_value());
    const size_t events_before = m_sink.events_named("terminal-output:stream").size();
    // The echoed input would be output as well, so a working pause holds back both the echo and
    // the result.
    input("stream", "touch paused-marker; echo p-$((2+3))\r");
    std::this_thread::sleep_for(1s);
    // Not one event may have been added in the second since the command was sent.
    EXPECT_EQ(m_sink.events_named("terminal-output:stream").size(), events_before);
    ASSERT_TRUE(call("terminal_set_flow_control", {{"sessionId", "stream"}, {"blocked", false}})
                    .has_value());
    EXPECT_TRUE(wait_output("stream", "p-5"));

    ASSERT_TRUE(call("terminal_resize", {{"sessionId", "stream"}, {"cols", 101}, {"rows", 33}})
                    .has_value());
    // Gives the resize time to reach the server before the shell is asked for its size.
    std::this_thread::sleep_for(100ms);
    input("stream", "stty size\r");
    // stty prints rows before columns, the reverse of the command's arguments: cols 101 and rows
    // 33 read "33 101".
    EXPECT_TRUE(wait_output("stream", "33 101"));
}

// Lets output pile up behind a pause and then measures the events after the resume: the backlog
// must go out in a few large pieces, not in one per read.
TEST_F(SshTerminal, OutputWaitingOnResumeGoesOutInLargeBatches) {
    trust_server();
    create("batch", connection());
    expect_ready("batch");
    ASSERT_TRUE(wait_output("batch", "$ ", 5s));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(
        call("terminal_set_flow_control", {{"sessionId", "batch"}, {"blocked", true}}).has_value());
    // Produces 1500000 letters and then a marker. The echo of the typed line shows "END-$((1+1))",
    // so "END-2" appears only when all of it has come through.
    input("batch", "head -c 1500000 /dev/zero | tr '\\0' a; echo; echo END-$((1+1))\r");
    // Time for the output to collect while the session is paused.
    std::this_thread::sleep_for(2s);
    // Only events from this index on count, so the small ones from before the resume are left out.
    const size_t before = m_sink.events_named("terminal-output:batch").size();
    ASSERT_TRUE(call("terminal_set_flow_control", {{"sessionId", "batch"}, {"blocked", false}})
                    .has_value());
    ASSERT_TRUE(wait_output("batch", "END-2"));
    size_t largest = 0;
    const auto events = m_sink.events_named("terminal-output:batch");
    for (size_t i = before; i < events.size(); ++i) {
        largest = std::max(largest, events[i].payload.get<std::string>().size());
    }
    // The largest event must hold at least 524288 bytes and may go over by at most 65536, so it
    // lies between 524288 and 589824. The 1500000 bytes waiting are enough for more than two of
    // that size.
    EXPECT_GE(largest, 524288u);
    EXPECT_LE(largest, 524288u + 65536u);
}

// Sets the two normal ends side by side. A remote exit prints a notice, sends an exit event and
// ends in an error status; a close by the user does none of these.
TEST_F(SshTerminal, RemoteExitAndCloseEachGiveTheirEnd) {
    trust_server();
    create("leave", connection());
    expect_ready("leave");
    input("leave", "exit\r");
    // The notice is part of the terminal's own output stream, so the user reads it in the tab.
    ASSERT_TRUE(wait_output("leave", "\r\n\r\n[vashel] Connection closed by remote host.\r\n"));
    ASSERT_TRUE(wait_event("terminal-exit:leave", 5s).has_value());
    EXPECT_EQ(statuses("leave").back(),
              (Json{{"status", "error"}, {"message", "Connection closed by remote host."}}));
    // The worker clears its registry entries last, so they may be checked only after this wait.
    wait_threads_done("leave");
    EXPECT_FALSE(registered("leave"));
    EXPECT_FALSE(in_mcp_session_info("leave"));

    create("closed", connection());
    expect_ready("closed");
    ASSERT_TRUE(call("terminal_close", {{"sessionId", "closed"}}).has_value());
    // Checked without waiting: the close itself must have taken out both entries before it
    // answers.
    EXPECT_FALSE(registered("closed"));
    EXPECT_FALSE(in_mcp_session_info("closed"));
    wait_threads_done("closed");
    EXPECT_EQ(output("closed").find("[vashel]"), std::string::npos);
    EXPECT_TRUE(m_sink.events_named("terminal-exit:closed").empty());
    // The last status stays the one from the connect, since a close by the user reports none.
    EXPECT_EQ(statuses("closed").back()["status"], "ready");
    // Newest first: the user's close came second in this test and is listed on top.
    EXPECT_EQ(audit_details("disconnect"),
              (std::vector<std::string>{"Session closed by user",
                                        "Session closed · remote host disconnected"}));
}

// Breaks the link behind open sessions in three ways and checks that each ends with its own notice
// and leaves the registry. The relay passes data until the session is ready, so the fault hits an
// established connection.
TEST_F(SshTerminal, RelayFaultsEndTheSession) {
    const uint16_t relay = port_of("VASHEL_SSHD_RELAY_PORT");
    trust_server(relay);

    // A server that stops answering: keepalives go unanswered until the count runs out.
    create("silent", connection({{"keepAliveIntervalMs", 500}, {"maxKeepAliveCount", 3}}, relay));
    expect_ready("silent");
    ASSERT_TRUE(test::shared_sshd()->run("relay", "blackhole"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_output("silent", "[vashel] Connection lost (keepalive timeout).", 15s));
    // Three intervals of 500 ms make 1.5 s. The bound is 1 s because the interval running when the
    // relay falls silent has already begun.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(wait_event("terminal-exit:silent", 5s).has_value());
    // The status can arrive after the output that announces the loss, hence the helper that waits
    // for it.
    EXPECT_EQ(last_message("silent", "Connection lost (keepalive timeout)."),
              "Connection lost (keepalive timeout).");
    wait_threads_done("silent");
    EXPECT_FALSE(registered("silent"));
    // The relay must pass data again before the next sessions can connect through it.
    ASSERT_TRUE(test::shared_sshd()->run("relay", "pass"));

    // A connection reset, or one closed towards us: a read error, without an exit event.
    for (const char* mode : {"reset", "halfclose"}) {
        SCOPED_TRACE(mode);
        // The relay mode doubles as the session id.
        create(mode, connection({}, relay));
        expect_ready(mode);
        ASSERT_TRUE(test::shared_sshd()->run("relay", mode));
        ASSERT_TRUE(wait_output(mode, "[vashel] Connection lost.\r\n", 15s));
        EXPECT_EQ(last_message(mode, "Connection lost."), "Connection lost.");
        wait_threads_done(mode);
        // Unlike the keepalive time-out above, a read error sends no exit event, so the
        // lost-connection notice and status are the only signs the front end gets.
        EXPECT_TRUE(m_sink.events_named(std::string("terminal-exit:") + mode).empty());
        EXPECT_FALSE(registered(mode));
        // The tab shows the same text for both modes; the log keeps the reason and the error
        // behind it.
        EXPECT_NE(log_text().find(fmt::format("[{}] disconnect reason=channel_read error=", mode)),
                  std::string::npos);
    }
}

// Works on the stored list alone, without a connection.
TEST_F(SshTerminal, KnownHostCommands) {
    VashelConfig config = default_config();
    // Host names are compared with their case, and the port is part of the match. Accepting a key
    // for h:22 removes both of its entries, "a" and "d", and appends the new one at the end; "H"
    // and port 2222 stay.
    config.known_hosts = {{"h", 22, "a"}, {"H", 22, "b"}, {"h", 2222, "c"}, {"h", 22, "d"}};
    ASSERT_TRUE(save_config(config).has_value());
    // No connect is waiting under the id "none"; the accepted key is stored all the same.
    ASSERT_TRUE(call("ssh_accept_fingerprint", {{"sessionId", "none"},
                                                {"accepted", true},
                                                {"host", "h"},
                                                {"port", 22},
                                                {"fingerprint", "new"}})
                    .has_value());
    EXPECT_EQ(load_config()->known_hosts,
              (std::vector<KnownHost>{{"H", 22, "b"}, {"h", 2222, "c"}, {"h", 22, "new"}}));

    auto answer = call("ssh_remove_known_host", {{"host", "h"}, {"port", 2222}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The answer carries the updated configuration, so it must show the same two entries as the
    // file.
    EXPECT_EQ((*answer)["knownHosts"].size(), 2u);
    EXPECT_EQ(load_config()->known_hosts,
              (std::vector<KnownHost>{{"H", 22, "b"}, {"h", 22, "new"}}));

    // A configuration that cannot be read is reported and left alone.
    test::write_file(config_file_path(), "knownHosts: [unclosed\n");
    EXPECT_FALSE(call("ssh_remove_known_host", {{"host", "h"}, {"port", 22}}).has_value());
    EXPECT_FALSE(call("ssh_accept_fingerprint", {{"sessionId", "none"},
                                                 {"accepted", true},
                                                 {"host", "h"},
                                                 {"port", 22},
                                                 {"fingerprint", "x"}})
                     .has_value());
    // The file must be the same byte for byte. Falling back to default settings and saving them
    // would destroy what the user could still repair.
    EXPECT_EQ(test::read_file(config_file_path()), "knownHosts: [unclosed\n");
}

// Repeats the path from create to close in a separate process that reads its commands from
// standard input, one JSON object per line.
TEST_F(SshTerminal, MainPathThroughInvoke) {
    trust_server();
    const std::string conn = dump_compact(connection());
    // Only the first part goes through fmt::format, so its literal braces are doubled; the later
    // raw strings keep single ones. In the raw strings "\r" stays two characters and becomes the
    // Enter key when the JSON is parsed. The pauses give the shell time to start, to answer and to
    // close.
    const std::string script =
        fmt::format(R"({{"id":1,"cmd":"terminal_create","args":{{"sessionId":"e2e","cols":80,)"
                    R"("rows":24,"connection":{}}}}})"
                    "\n",
                    conn) +
        R"({"wait_event":"terminal-os-detected:e2e","timeout_ms":15000})"
        "\n"
        R"({"sleep_ms":1000})"
        "\n"
        R"({"id":2,"cmd":"terminal_input","args":{"sessionId":"e2e","data":"echo e2e-$((5*5))\r"}})"
        "\n"
        R"({"sleep_ms":1500})"
        "\n"
        R"({"id":3,"cmd":"terminal_close","args":{"sessionId":"e2e"}})"
        "\n"
        R"({"sleep_ms":500})"
        "\n";
    // The child must see the same directories as this test, since trust_server() has stored the
    // host key there. Without it the connect would stop at a prompt that the script does not
    // answer.
    std::vector<std::string> env = {
        "HOME=" + (m_dir / "home").string(), "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
        "TMPDIR=" + (m_dir / "tmp").string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    const auto result = test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()},
                                          script, 60s, env);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(R"({"id":1,"ok":null})"), std::string::npos) << result.out;
    // The ready event has to appear among the printed lines besides the answers to the commands.
    EXPECT_NE(result.out.find(R"("payload":{"status":"ready","message":null})"), std::string::npos)
        << result.out;
    // Again a sum worked out by the remote shell, so the script's own text cannot match.
    EXPECT_NE(result.out.find("e2e-25"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(R"({"id":3,"ok":null})"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace vashel
