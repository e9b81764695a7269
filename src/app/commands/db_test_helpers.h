// For the database command tests: the throw-away PostgreSQL and MariaDB servers of
// scripts/postgres-test.sh and scripts/mariadb-test.sh (started once per test binary by
// DbServersEnvironment, stopped after its last test), their command-line clients, and the
// connection arguments of db_connect.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/commands/command_test_support.h"
#include "testing/test_support.h"

namespace vashel::test {

// Runs one server through its script. The script gets the same directory for start and stop, so
// the temporary directory has to outlive the stop call; the settings the script prints are kept
// for env().
class DbScriptServer {
  public:
    explicit DbScriptServer(std::string script) : m_script(std::move(script)) {}
    ~DbScriptServer() { stop(); }

    // Waits up to 120 s for the script. On failure `error` gets the exit code and both outputs,
    // and m_dir stays set, so the destructor still runs the script's stop on a half-started
    // server.
    bool start(std::string& error) {
        m_dir = std::make_unique<TempDir>();
        const auto result = run_process({"/bin/bash", script_path(), "start", dir()}, "",
                                        std::chrono::seconds(120));
        if (result.exit_code != 0) {
            error = m_script + " exit " + std::to_string(result.exit_code) + ": " + result.out +
                    result.err;
            return false;
        }
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the
            // value "b=c". Lines without '=' are skipped.
            const size_t eq = line.find('=');
            if (eq != std::string::npos) m_env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return true;
    }
    // An empty m_dir means never started or already stopped, so a second call, such as the
    // destructor's, does nothing.
    void stop() {
        if (!m_dir) return;
        (void)run_process({"/bin/bash", script_path(), "stop", dir()}, "",
                          std::chrono::seconds(60));
        m_dir.reset();
    }
    // An unknown key gives an empty string. For a port this makes std::stoi in pg_args and
    // maria_args throw.
    std::string env(const std::string& key) const {
        auto it = m_env.find(key);
        return it == m_env.end() ? std::string() : it->second;
    }

  private:
    std::string script_path() const { return (source_dir() / "scripts" / m_script).string(); }
    // Needs m_dir to be set, so it may be called only between start and stop.
    std::string dir() const { return (m_dir->path() / "srv").string(); }
    std::string m_script;
    std::unique_ptr<TempDir> m_dir;
    std::map<std::string, std::string> m_env;
};

struct DbServers {
    DbScriptServer pg{"postgres-test.sh"};
    DbScriptServer maria{"mariadb-test.sh"};
};

// The static sits in an inline function, so all sources including this header share one pointer.
// It is null before SetUp and after TearDown.
inline DbServers*& db_servers() {
    static DbServers* servers = nullptr;
    return servers;
}

class DbServersEnvironment : public ::testing::Environment {
  public:
    // The object is stored before either start, so TearDown can delete it after a failure. A
    // failed assertion leaves at once: if PostgreSQL does not start, MariaDB is not tried.
    void SetUp() override {
        db_servers() = new DbServers;
        std::string error;
        ASSERT_TRUE(db_servers()->pg.start(error)) << error;
        ASSERT_TRUE(db_servers()->maria.start(error)) << error;
    }
    void TearDown() override {
        delete db_servers();
        db_servers() = nullptr;
    }
};

// Dereferences without a check, so it is usable only while the environment is set up; the same
// holds for maria() and for the helpers built on them.
inline const DbScriptServer& pg() {
    return db_servers()->pg;
}
inline const DbScriptServer& maria() {
    return db_servers()->maria;
}

// db_connect / db_test_connection arguments for the superuser of a server.
inline Json pg_args(const std::string& id, const std::string& database = "vashel_test") {
    return Json{{"id", id},
                {"name", "pg " + id},
                {"driver", "postgres"},
                {"host", pg().env("VASHEL_PG_HOST")},
                {"port", std::stoi(pg().env("VASHEL_PG_PORT"))},
                {"user", pg().env("VASHEL_PG_USER")},
                {"database", database},
                {"ssl", "disable"},
                {"password", pg().env("VASHEL_PG_PASSWORD")}};
}

// The driver is called "mysql" for MariaDB too. Unlike pg_args, no ssl key is sent.
inline Json maria_args(const std::string& id, const std::string& database = "vashel_test") {
    return Json{{"id", id},
                {"name", "maria " + id},
                {"driver", "mysql"},
                {"host", maria().env("VASHEL_MARIADB_HOST")},
                {"port", std::stoi(maria().env("VASHEL_MARIADB_PORT"))},
                {"user", maria().env("VASHEL_MARIADB_USER")},
                {"database", database},
                {"password", maria().env("VASHEL_MARIADB_PASSWORD")}};
}

// Runs SQL through psql as the superuser: unaligned, tuples only, '|' between fields.
inline std::string psql(const std::string& sql, const std::string& database = "vashel_test") {
    // -X keeps a personal psqlrc from changing the output. A directory given to -h makes psql use
    // the Unix socket there, not the TCP address pg_args takes.
    const auto r = run_process(
        {pg().env("VASHEL_PG_BIN") + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h",
         pg().env("VASHEL_PG_SOCKET_DIR"), "-p", pg().env("VASHEL_PG_PORT"), "-U",
         pg().env("VASHEL_PG_USER"), "-d", database, "-c", sql},
        "", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
    return r.out;
}

// Runs SQL through the mariadb client as root over the private socket: batch mode, raw values.
inline std::string mariadb(const std::string& sql, const std::string& database = "vashel_test") {
    // --no-defaults has to come first among the options, or the client rejects it. -N drops the
    // header line and -r leaves special characters unescaped.
    const auto r = run_process(
        {"/usr/bin/mariadb", "--no-defaults", "-S", maria().env("VASHEL_MARIADB_SOCKET"), "-u",
         "root", "-B", "-N", "-r", database, "-e", sql},
        "", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
    return r.out;
}

// Polls `probe` until it answers `want` (at most 10 s).
template <typename Probe>
std::string eventually(const std::string& want, Probe probe) {
    // The probe runs up to 100 times with 100 ms after each miss, so its own run time comes on top
    // of the 10 s. The last answer is returned on a timeout too; the caller must compare it.
    std::string got;
    for (int i = 0; i < 100; ++i) {
        got = probe();
        if (got == want) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
}

// A refused call is recorded as a failure, but its error value is still returned and the test goes
// on.
inline Json ok_value(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
}

inline std::string error_text(const Reply& r) {
    EXPECT_FALSE(r.ok) << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

}  // namespace vashel::test
