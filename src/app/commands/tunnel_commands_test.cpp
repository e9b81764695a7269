// Tunnel commands without an SSH server: lookups, listing, bind conflicts, connections that
// cannot succeed, stopping.
#include <fmt/format.h>

#include "app/commands/tunnel_test_helpers.h"

namespace vashel {
namespace {

using namespace tunnel_test;

// Answers null for an absent id, which equals no expected status or error.
Json find_by_id(const Json& list, const std::string& id) {
    for (const auto& item : list) {
        if (item["id"] == id) return item;
    }
    return Json();
}

// The sink is shared and not cleared here, so the tests that count events each use tunnel ids no
// other test has.
class TunnelCommands : public ::testing::Test {
  protected:
    ConfigHome home;
    RecordingEventSink& sink = shared_sink();
    ScopedEventSink scoped{&sink};
};

// The two commands differ on purpose in what they tolerate: a start needs a saved tunnel, while a
// stop only has to leave none running and so succeeds when there is nothing to do.
TEST_F(TunnelCommands, StartOfAnUnknownIdFailsAndStopOfOneSucceeds) {
    home.write_config("version: 2\n");
    auto started = call("tunnel_start", {{"id", "nope"}});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "tunnel nope not found in config");
    auto stopped = call("tunnel_stop", {{"id", "nope"}});
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->is_null());
}

TEST_F(TunnelCommands, ListShowsSavedTunnelsAsStoppedWithTheirSavedEndpoints) {
    home.write_config(R"(version: 2
portForwards:
  - {id: l1, label: Local, connectionId: c1, kind: local, listenPort: 8080, remoteHost: db, remotePort: 5432}
  - {id: r1, label: Remote, connectionId: c2, kind: remote, listenPort: 9000, remoteHost: 127.0.0.1, remotePort: 3000}
  - {id: d1, label: Socks, connectionId: c3, kind: dynamic}
  - {id: l2, label: Bare, connectionId: c4, kind: local}
)");
    auto listed = call("tunnel_list");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 4u);
    // The UTF-8 bytes of the em dash, shown where a tunnel has no remote host to name.
    const std::string dash = "\xE2\x80\x94";
    struct Row {
        std::string id, type, local_host;
        int local_port;
        std::string remote_host;
        int remote_port;
        std::string via;
    };
    // For r1 the saved values change places: its target port 3000 is listed as local, and its
    // listenPort 9000 as remote. Ports that were not saved are listed as 0, as d1 and l2 show.
    const std::vector<Row> rows = {
        {"l1", "local", "127.0.0.1", 8080, "db", 5432, "c1"},
        {"r1", "remote", "127.0.0.1", 3000, dash, 9000, "c2"},
        {"d1", "dynamic", "127.0.0.1", 0, dash, 0, "c3"},
        {"l2", "local", "127.0.0.1", 0, dash, 0, "c4"},
    };
    // Comparing by index also checks that the list keeps the order of the file.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Json& item = (*listed)[i];
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(item["id"], rows[i].id);
        EXPECT_EQ(item["type"], rows[i].type);
        EXPECT_EQ(item["status"], "stopped");
        EXPECT_EQ(item["localHost"], rows[i].local_host);
        EXPECT_EQ(item["localPort"], rows[i].local_port);
        EXPECT_EQ(item["remoteHost"], rows[i].remote_host);
        EXPECT_EQ(item["remotePort"], rows[i].remote_port);
        EXPECT_EQ(item["via"], rows[i].via);
        EXPECT_TRUE(item["error"].is_null());
    }
}

// A local or dynamic tunnel connects once before it reports "active"; a connection that cannot
// succeed is the tunnel's error, and nothing listens afterwards.
TEST_F(TunnelCommands, ATunnelWhoseConnectionIsGoneReportsItInsteadOfActive) {
    // A fixed port is needed for the last check, which tries to connect to it after the failure.
    const uint16_t port = free_port();
    home.write_config(fmt::format(R"(version: 2
portForwards:
  - {{id: gone-local, label: L, connectionId: gone, kind: local, listenPort: {}}}
  - {{id: gone-socks, label: S, connectionId: gone, kind: dynamic, listenPort: 0}}
)",
                                  port));
    // The port that is expected in the error event: the saved one, even when it is 0 and was never
    // replaced by a chosen one.
    const std::pair<std::string, uint16_t> cases[] = {{"gone-local", port}, {"gone-socks", 0}};
    for (const auto& [id, listed_port] : cases) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(call("tunnel_start", {{"id", id}}).has_value());
        auto failed = wait_status(sink, "tunnel-status:" + id, "error");
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ((*failed)["error"], "SSH connect: connection gone not found");
        EXPECT_EQ((*failed)["via"], "gone");
        EXPECT_EQ((*failed)["localPort"], listed_port);
        EXPECT_EQ(sink.events_named("tunnel-status:" + id).size(), 1u) << "no active before";
        Json item;
        // The event can arrive before the list shows the end of the thread, so the list is asked
        // up to 100 times, 20 ms apart, about two seconds in all.
        for (int i = 0; i < 100; ++i) {
            item = find_by_id(call("tunnel_list").value(), id);
            if (item["status"] != "active") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(item["status"], "error");
        EXPECT_EQ(item["error"], "SSH connect: connection gone not found");
        ASSERT_TRUE(call("tunnel_stop", {{"id", id}}).has_value());
    }
    // The bind had a free port, so only closing the listener after the failed connection makes
    // this connect fail.
    EXPECT_FALSE(connect_to(port).valid());
}

TEST_F(TunnelCommands, BindConflictReportsErrorAndTheListKeepsIt) {
    uint16_t taken = 0;
    // Listens for the whole test and writes its port into taken; without the holder the bind would
    // succeed.
    ScopedFd holder = listen_loopback(taken);
    home.write_config(fmt::format(R"(version: 2
portForwards:
  - {{id: clash, label: Clash, connectionId: c1, kind: local, listenHost: 127.0.0.1, listenPort: {}}}
)",
                                  taken));
    ASSERT_TRUE(call("tunnel_start", {{"id", "clash"}}).has_value());
    auto failed = wait_status(sink, "tunnel-status:clash", "error");
    ASSERT_TRUE(failed.has_value());
    std::string expected =
        fmt::format("bind 127.0.0.1:{}: Address already in use (os error 98)", taken);
    EXPECT_EQ((*failed)["error"], expected);
    // The dash, not "c1": the bind fails before the connection is looked at. c1 is not even saved,
    // yet the error is about the address.
    EXPECT_EQ((*failed)["via"], "\xE2\x80\x94");
    EXPECT_EQ((*failed)["localPort"], taken);

    // The ended thread is listed with how it ended, not as "active".
    Json item;
    for (int i = 0; i < 100; ++i) {
        item = find_by_id(call("tunnel_list").value(), "clash");
        if (item["status"] != "active") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(item["status"], "error");
    EXPECT_EQ(item["error"], expected);
    ASSERT_TRUE(call("tunnel_stop", {{"id", "clash"}}).has_value());
    // The stop above finds a tunnel that has already ended, so it adds no event of its own.
    EXPECT_TRUE(sink.events_named("tunnel-status:clash").size() == 1) << "no stopped after error";
}

// The connection refers to a vault entry, but the vault holds none. Unlike a bind or connect
// failure, this one is the answer to the start command itself and no tunnel thread reports it.
TEST_F(TunnelCommands, VaultFailureEndsTheStartAfterTheAuditEvent) {
    home.write_config(R"(version: 2
connections:
  - {id: c1, name: n, host: example.test, port: 22, user: alice, securityType: password, vaultId: v1}
portForwards:
  - {id: locked, label: Locked, connectionId: c1, kind: local, listenPort: 0}
)");
    auto started = call("tunnel_start", {{"id", "locked"}});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "vault is empty");
    auto audit = test::read_file(home.config_dir() / "audit.log.jsonl");
    // The attempt is recorded with user and host even though the start then fails.
    EXPECT_NE(audit.find(R"("user":"alice","host":"example.test")"), std::string::npos) << audit;
    // Gives a wrongly started thread time to send an event before the sink is checked for none.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sink.events_named("tunnel-status:locked").empty());
    // "stopped" and not "error": the failed start leaves nothing behind in the registry.
    EXPECT_EQ(find_by_id(call("tunnel_list").value(), "locked")["status"], "stopped");
}

TEST_F(TunnelCommands, ArgumentErrorsUseTheDispatcherText) {
    // The id is a number where text is required. Only the fixed start of the message is compared,
    // as the reason after the colon is not part of this check.
    auto started = call("tunnel_start", {{"id", 5}});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().rfind("invalid args `id` for command `tunnel_start`: ", 0), 0u);
}

}  // namespace
}  // namespace vashel
