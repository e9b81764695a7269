// Tunnel commands without an SSH server: lookups, listing, listening, bind conflicts, stopping.
#include <dirent.h>

#include <fmt/format.h>

#include "app/commands/tunnel_test_helpers.h"

namespace vashel {
namespace {

using namespace tunnel_test;

Json find_by_id(const Json& list, const std::string& id) {
    for (const auto& item : list) {
        if (item["id"] == id) return item;
    }
    return Json();
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

class TunnelCommands : public ::testing::Test {
  protected:
    ConfigHome home;
    RecordingEventSink& sink = shared_sink();
    ScopedEventSink scoped{&sink};
};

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
    const std::string dash = "\xE2\x80\x94";
    struct Row {
        std::string id, type, local_host;
        int local_port;
        std::string remote_host;
        int remote_port;
        std::string via;
    };
    const std::vector<Row> rows = {
        {"l1", "local", "127.0.0.1", 8080, "db", 5432, "c1"},
        {"r1", "remote", "127.0.0.1", 3000, dash, 9000, "c2"},
        {"d1", "dynamic", "127.0.0.1", 0, dash, 0, "c3"},
        {"l2", "local", "127.0.0.1", 0, dash, 0, "c4"},
    };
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

TEST_F(TunnelCommands, DynamicTunnelReportsItsChosenPortAndStopsWithinBoundedTime) {
    const std::string id = "dynamic-port-zero-tunnel";
    home.write_config(fmt::format(R"(version: 2
portForwards:
  - {{id: {}, label: Socks, connectionId: gone, kind: dynamic, listenPort: 0}}
)",
                                  id));
    ASSERT_TRUE(call("tunnel_start", {{"id", id}}).has_value());
    auto active = wait_status(sink, "tunnel-status:" + id, "active");
    ASSERT_TRUE(active.has_value());
    uint16_t port = (*active)["localPort"].get<uint16_t>();
    EXPECT_NE(port, 0);
    EXPECT_EQ((*active)["via"], "gone");

    // The thread carries the tunnel's id, cut to the 15 bytes a thread name may have.
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "tunnel-dynamic-"), names.end());

    auto listed = call("tunnel_list");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(find_by_id(*listed, id)["status"], "active");

    // A SOCKS client of a tunnel whose connection is gone gets no reply; the tunnel goes on.
    ScopedFd client = connect_to(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(send_all(client.get(),
                         std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x16", 13)));
    EXPECT_EQ(read_to_end(client.get()), std::string("\x05\x00", 2));

    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("tunnel_stop", {{"id", id}}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    auto stopped = wait_status(sink, "tunnel-status:" + id, "stopped");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ((*stopped)["localPort"], 0);
    EXPECT_FALSE(connect_to(port).valid());
    listed = call("tunnel_list");
    EXPECT_EQ(find_by_id(*listed, id)["status"], "stopped");
}

TEST_F(TunnelCommands, BindConflictReportsErrorAndTheListKeepsIt) {
    uint16_t taken = 0;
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
    EXPECT_TRUE(sink.events_named("tunnel-status:clash").size() == 1) << "no stopped after error";
}

TEST_F(TunnelCommands, StartingARunningTunnelAgainReplacesIt) {
    home.write_config(R"(version: 2
portForwards:
  - {id: again, label: Again, connectionId: c1, kind: local, listenPort: 0}
)");
    ASSERT_TRUE(call("tunnel_start", {{"id", "again"}}).has_value());
    ASSERT_TRUE(wait_status(sink, "tunnel-status:again", "active").has_value());
    ASSERT_TRUE(call("tunnel_start", {{"id", "again"}}).has_value());
    ASSERT_TRUE(wait_status(sink, "tunnel-status:again", "active", 1).has_value());
    auto events = sink.events_named("tunnel-status:again");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].payload["status"], "stopped");
    ASSERT_TRUE(call("tunnel_stop", {{"id", "again"}}).has_value());
}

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
    EXPECT_NE(audit.find(R"("user":"alice","host":"example.test")"), std::string::npos) << audit;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sink.events_named("tunnel-status:locked").empty());
    EXPECT_EQ(find_by_id(call("tunnel_list").value(), "locked")["status"], "stopped");
}

TEST_F(TunnelCommands, ArgumentErrorsUseTheDispatcherText) {
    auto started = call("tunnel_start", {{"id", 5}});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().rfind("invalid args `id` for command `tunnel_start`: ", 0), 0u);
}

}  // namespace
}  // namespace vashel
