// Database client benchmark, one run against the throw-away servers of scripts/postgres-test.sh
// and scripts/mariadb-test.sh, comparing with the command-line clients in the same run. Every
// measure runs both sides interleaved over ROUNDS rounds and prints the median of the per-round
// ratios (ours / theirs) with their min-max:
//   connect  50 db_test_connection (plain and TLS, both servers) against psql -X -c '' and
//            mariadb -e 'DO 1'; 10,000 warm-pool hand-outs (8 tasks, pool of 5) against one
//            round trip on a held connection
//   query    a ROWS-row query of six columns through db_execute_query to the reply line as
//            vashel-invoke prints it, against psql -X -At -c, mariadb -B -e and sqlite3 -list
//            writing to /dev/null; time and peak RSS of each (every run in a process of its
//            own), and our peak above an idle run's against the reply's own size
//   edit     10,000 updates in one db_batch_save against the same statements in one transaction
//            through psql -1 -f and mariadb
//   page     db_query_table pages of 100 and 10,000 rows at offsets 0, 1M, 5M and 9.99M of a
//            PAGE_ROWS-row table (default 10,000,000) against the same executedSql through
//            psql -X -At -c and mariadb -B -e, and the first page against a 1,000-row table
// Run: VASHEL_SOURCE_DIR=$PWD build/bench/vashel-db-bench [connect|query|edit|page|all]
//      [ROWS=1000000] [PAGE_ROWS=10000000] [ROUNDS=5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/db_test_helpers.h"
#include "db/internal/db_options.h"
#include "db/internal/db_pool.h"

// Acts as three programs, chosen by the first argument: the benchmark, a launcher that runs
// another command and records its peak memory, and a query child that sends one query through the
// dispatcher. The benchmark starts the servers, then lets each bench function build its own tables
// and time our side before the command-line client in every round. The query measure starts our
// side as a new process through the launcher, while the others time it inside this process. Tables
// are made with plain CREATE TABLE, so each bench function needs a database that does not hold
// them yet.
extern char** environ;

namespace vashel {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time in the middle of a run cannot stretch a
// measure or make it negative.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The result of one run_measured call. The time covers the launcher as well as the command, and
// the defaults remain where the process reported nothing.
struct Run {
    double seconds = 0;
    // Taken from the launcher's report file; it stays 0 when that file holds no number.
    long max_rss_kb = 0;
    int status = -1;
    long reply_bytes = 0;  // what a query child reported on standard error
};

// main may replace this before the first measure and keeps it at 1 or more, so every vector filled
// once per round has a value to take a median of.
int g_rounds = 5;

// Per-round ratios of ours to theirs, summarised as "median (min-max)".
class Ratios {
  public:
    // A divisor of zero, such as a client whose peak memory was not reported, is stored as 0
    // instead of infinity. It then shows up as the minimum of the summary.
    void add(double ours, double theirs) { m_values.push_back(theirs > 0 ? ours / theirs : 0); }
    // The median is taken over the ratios of the rounds, which is not the same as dividing the two
    // medians printed beside it.
    std::string summary() const {
        if (m_values.empty()) return "no rounds";
        // Sorts a copy, so the method stays const and the stored values keep the order of the
        // rounds.
        std::vector<double> v = m_values;
        std::sort(v.begin(), v.end());
        // With 5 rounds this is v[2]; with 4 it is the mean of v[1] and v[2].
        const double median =
            v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        // The values are sorted by now, so the first is the minimum and the last the maximum.
        return fmt::format("{:.2f} ({:.2f}-{:.2f})", median, v.front(), v.back());
    }

  private:
    std::vector<double> m_values;
};

// Takes its vector by value because it sorts it. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and an
// empty vector gives 0.
double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One call through the dispatcher, the reply as it comes (a text reply is not parsed).
Reply invoke_raw(const std::string& command, Json args, std::chrono::seconds timeout) {
    // Shared with the reply callback, so the promise still exists if the reply comes after the
    // wait below has timed out and this function has returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    InvokeRecord record;
    record.command = command;
    record.args = std::move(args);
    record.reply = [promise](Reply r) { promise->set_value(std::move(r)); };
    // When the handler declines the command no reply will follow, so a failed Reply is returned at
    // once instead of waiting for the whole timeout.
    if (!invoke_handler(std::move(record))) return Reply{false, Json("no such command"), {}};
    // Running out of time only ends the wait. Nothing here cancels the command, which may go on
    // running during later measures.
    if (future.wait_for(timeout) != std::future_status::ready) {
        return Reply{false, Json("no reply in time"), {}};
    }
    return future.get();
}

std::string self_path() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. On
    // failure the length is -1 and the path comes back empty.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Runs argv with stdout to /dev/null and measures its time and peak RSS. The command starts
// from a small launcher process (this program, just started) so that its peak RSS does not
// count the memory of the benchmark itself.
Run run_measured(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
    test::TempDir tmp;
    const std::string report = (tmp / "report").string();
    // The order must match what launch reads: the report path in argv[2] and the command from
    // argv[3] on.
    std::vector<std::string> launcher = {self_path(), "launch", report};
    launcher.insert(launcher.end(), argv.begin(), argv.end());
    // The clock also covers the start of the launcher. Our side and the client both go through it,
    // so both carry the same extra cost.
    const auto start = Clock::now();
    const auto r = test::run_process(launcher, "", std::chrono::seconds(3600), env_extra);
    Run out;
    out.seconds = seconds_since(start);
    // launch passes on the exit code of its child, so this is the status of the measured command
    // and not just of the launcher.
    out.status = r.exit_code;
    std::sscanf(test::read_file(report).c_str(), "%ld", &out.max_rss_kb);
    // query_child prints this marker on standard error. The 12 is the length of "reply-bytes "
    // with its space, so atol starts at the first digit. Other commands print no such line and
    // leave the size at 0.
    if (auto at = r.err.find("reply-bytes "); at != std::string::npos) {
        out.reply_bytes = std::atol(r.err.c_str() + at + 12);
    }
    return out;
}

// Runs argv with stdout to /dev/null and measures its time only (no launcher in between).
double run_timed(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
    // Covers process start and connecting as well as the work itself. In the edit and page
    // measures our side has done its db_connect before the clock starts, which matters when
    // reading those ratios.
    const auto start = Clock::now();
    (void)test::run_process(argv, "", std::chrono::seconds(3600), env_extra);
    return seconds_since(start);
}

// The launcher: runs argv[3..] with stdout to /dev/null, writes the child's peak RSS (kB).
int launch(int argc, char** argv) {
    // The command gets a process of its own so that wait4 can report on it alone. Standard error
    // is left as inherited, which is how the reply-bytes line gets back to run_measured.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        // The argv of main ends with a null pointer, so its tail can be passed on as it is. execv
        // does not search PATH, so the command needs a full path.
        execv(argv[3], argv + 3);
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the buffers copied from the parent, and 127 is the shell's code for a command that was
        // not found.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // Waits and collects the resource usage of the child in one call; on Linux ru_maxrss is in
    // kilobytes.
    wait4(pid, &status, 0, &usage);
    // Written before the launcher ends, because run_measured reads the file as soon as the
    // launcher has exited.
    test::write_file(argv[2], std::to_string(usage.ru_maxrss));
    (void)argc;
    // An exit code is handed on unchanged, for example the 3 of a failed query in query_child. A
    // child ended by a signal has no exit code and counts as 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Changes only the account and the ssl mode of the plain arguments, so the plain and TLS cases
// reach the same server and database.
Json pg_tls_args(const std::string& id) {
    Json a = test::pg_args(id);
    a["user"] = test::pg().env("VASHEL_PG_TLS_USER");
    a["password"] = test::pg().env("VASHEL_PG_TLS_PASSWORD");
    a["ssl"] = "require";
    return a;
}

Json maria_tls_args(const std::string& id) {
    Json a = test::maria_args(id);
    a["user"] = test::maria().env("VASHEL_MARIADB_TLS_USER");
    a["password"] = test::maria().env("VASHEL_MARIADB_TLS_PASSWORD");
    a["ssl"] = "require";
    return a;
}

// Turns TLS off explicitly, to match the --skip-ssl given to the mariadb client in the same case.
Json plain_maria() {
    Json a = test::maria_args("b");
    a["ssl"] = "disable";
    return a;
}

// Has two parts: whole connections through the dispatcher against starting a client, then
// hand-outs of a warm pool against a round trip. The second part calls the db classes directly, so
// the dispatcher adds nothing to its times.
void bench_connect() {
    constexpr int kTimes = 50;
    const auto& pg = test::pg();
    const auto& my = test::maria();
    // Pairs the arguments of our command with the client call that reaches the same account with
    // the same TLS setting. A change to one side has to be made on the other too.
    struct Case {
        std::string name;
        Json args;
        std::vector<std::string> cli;
        std::vector<std::string> env;
    } cases[] = {
        {"postgres plain",
         test::pg_args("b"),
         {pg.env("VASHEL_PG_BIN") + "/psql", "-X", "-c", "",
          fmt::format("host=127.0.0.1 port={} user=vashel dbname=vashel_test sslmode=disable",
                      pg.env("VASHEL_PG_PORT"))},
         {"PGPASSWORD=" + pg.env("VASHEL_PG_PASSWORD")}},
        {"postgres TLS",
         pg_tls_args("b"),
         {pg.env("VASHEL_PG_BIN") + "/psql", "-X", "-c", "",
          fmt::format("host=127.0.0.1 port={} user=vashel_tls dbname=vashel_test sslmode=require",
                      pg.env("VASHEL_PG_PORT"))},
         {"PGPASSWORD=" + pg.env("VASHEL_PG_TLS_PASSWORD")}},
        {"mariadb plain",
         plain_maria(),
         {"/usr/bin/mariadb", "--no-defaults", "-h", "127.0.0.1", "-P",
          my.env("VASHEL_MARIADB_PORT"), "-u", "vashel", "-p" + my.env("VASHEL_MARIADB_PASSWORD"),
          "--skip-ssl", "-e", "DO 1", "vashel_test"},
         {}},
        {"mariadb TLS",
         maria_tls_args("b"),
         {"/usr/bin/mariadb", "--no-defaults", "-h", "127.0.0.1", "-P",
          my.env("VASHEL_MARIADB_PORT"), "-u", "vashel_tls",
          "-p" + my.env("VASHEL_MARIADB_TLS_PASSWORD"), "--ssl", "-e", "DO 1", "vashel_test"},
         {}},
    };
    for (const Case& c : cases) {
        Ratios ratios;
        std::vector<double> ours_ms, cli_ms;
        for (int round = 0; round < g_rounds; ++round) {
            // Each round does 50 connections of ours and then 50 client runs, so a slow spell of
            // the machine tends to touch both sides of one ratio.
            auto start = Clock::now();
            for (int i = 0; i < kTimes; ++i) {
                const Reply r = invoke_raw("db_test_connection", c.args, std::chrono::seconds(60));
                // A failure is printed but its time still counts, so a ratio with failure lines
                // above it does not describe real connections.
                if (!r.ok) fmt::print("  {} failed: {}\n", c.name, r.value.dump());
            }
            // The mean for one connection: 0.5 s for 50 of them is 0.01 s, printed as 10 ms. It
            // must be computed before the clock is started again for the client.
            const double ours = seconds_since(start) / kTimes;
            start = Clock::now();
            for (int i = 0; i < kTimes; ++i)
                (void)run_timed(c.cli, c.env);
            const double cli = seconds_since(start) / kTimes;
            ratios.add(ours, cli);
            ours_ms.push_back(ours * 1e3);
            cli_ms.push_back(cli * 1e3);
        }
        fmt::print(
            "db_test_connection {:15} {:7.2f} ms   CLI {:7.2f} ms   ratio {} (goal <= 1.0)\n",
            c.name, median_of(ours_ms), median_of(cli_ms), ratios.summary());
    }

    for (const Json& args : {test::pg_args("w"), test::maria_args("w")}) {
        db::DbConnectionInput in;
        in.driver = args["driver"];
        in.host = args["host"];
        in.port = args["port"];
        in.user = args["user"];
        in.database = args["database"].get<std::string>();
        in.password = args["password"].get<std::string>();
        db::DbConnectOptions options;
        // The two drivers turn the same input into connection options through different functions;
        // the pool and the held connection then share the result.
        if (in.driver == "postgres") {
            options = db::pg_connect_options(in);
        } else {
            options = db::mysql_connect_options(in);
        }
        db::DbPoolOptions po;
        // Five connections for eight threads, so the threads have to compete and the figure
        // includes waiting for a connection.
        po.max_connections = 5;
        auto pool = db::DbPoolCore::build(options, po);
        if (!pool.has_value()) {
            fmt::print("pool failed: {}\n", pool.error());
            // Without a pool there is nothing to time for this server, but the other one is still
            // measured.
            continue;
        }
        constexpr int kHandOuts = 10000;
        // Opened apart from the pool, so the round trips below take no connection away from it. It
        // stays open through all rounds, which keeps connecting out of their time.
        auto held = db::DbConnection::open(options);
        Ratios ratios;
        std::vector<double> handouts_us, trips_us;
        for (int round = 0; round < g_rounds; ++round) {
            auto start = Clock::now();
            std::vector<std::thread> tasks;
            for (int t = 0; t < 8; ++t) {
                tasks.emplace_back([&] {
                    // 8 threads of 1,250 turns make exactly 10,000 hand-outs. The count must stay
                    // a multiple of 8, or the division further down would use more hand-outs than
                    // were made.
                    for (int i = 0; i < kHandOuts / 8; ++i) {
                        // The handle goes out of scope at the end of each turn, so no thread keeps
                        // one from turn to turn.
                        auto c = pool.value()->acquire();
                        // A failed hand-out would make the average meaningless, so it ends the
                        // whole benchmark.
                        if (!c.has_value()) std::abort();
                    }
                });
            }
            for (auto& t : tasks)
                t.join();
            // Elapsed time of all threads together, divided by all hand-outs: 20 ms would give 2
            // us. It is a rate, not the time a single thread waited, and it includes starting and
            // joining the threads.
            const double per_handout = seconds_since(start) / kHandOuts;
            start = Clock::now();
            for (int i = 0; i < kHandOuts; ++i)
                (void)held->run("SELECT 1", {});
            const double per_trip = seconds_since(start) / kHandOuts;
            ratios.add(per_handout, per_trip);
            handouts_us.push_back(per_handout * 1e6);
            trips_us.push_back(per_trip * 1e6);
        }
        fmt::print(
            "warm pool {:8} hand-out {:7.1f} us   round trip {:7.1f} us   ratio {} (goal <= "
            "1.5)\n",
            in.driver, median_of(handouts_us), median_of(trips_us), ratios.summary());
    }
}

// The child of the query benchmark: connect, run the query, print the reply line as
// vashel-invoke does (the reply's text as it stands), and report the reply's size on standard
// error. An empty `sql` only connects: the idle run the peak is measured against.
int query_child(const std::string& driver, const std::string& host, const std::string& port,
                const std::string& user, const std::string& password, const std::string& sql) {
    // The port arrives as text from the command line. For sqlite the host carries the path of the
    // database file and the port is "0".
    Json args = {{"id", "bench"},
                 {"name", "bench"},
                 {"driver", driver},
                 {"host", host},
                 {"port", std::stoi(port)},
                 {"user", user},
                 {"database", "vashel_test"},
                 {"password", password}};
    // The exit codes tell the stages apart: 2 for a failed connection, 3 for a failed query.
    // run_measured returns them as the status.
    if (!invoke_raw("db_connect", args, std::chrono::seconds(600)).ok) return 2;
    if (sql.empty()) return 0;
    Reply r = invoke_raw("db_execute_query",
                         {{"configId", "bench"}, {"database", "vashel_test"}, {"sql", sql}},
                         std::chrono::seconds(3600));
    if (!r.ok) {
        fmt::print(stderr, "query failed: {}\n", r.value.dump());
        return 3;
    }
    // A view of the reply's own storage, so printing needs no second copy that would raise the
    // peak being measured. It is valid only while r lives.
    const std::string_view text = r.text.view();
    // Opens the line that the final "}" closes, so the reply text lands in it as the value of
    // "ok".
    static constexpr std::string_view kHead = "{\"id\":1,\"ok\":";
    std::fwrite(kHead.data(), 1, kHead.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fwrite("}\n", 1, 2, stdout);
    std::fflush(stdout);
    // Counts the reply text alone, without the few bytes of the line around it, and goes to
    // standard error because standard output holds the reply.
    fmt::print(stderr, "reply-bytes {}\n", text.size());
    return 0;
}

// Fills the same six columns in three databases, then runs each query in a new process, so that
// one round's peak memory cannot carry over into the next.
void bench_query(long rows) {
    const auto& pg = test::pg();
    const auto& my = test::maria();
    // Row 7, for example, holds 7, 'text 7', 1.0000, 2024-01-01 00:00:07, false and about 2.333.
    // The other two tables follow the same formulas, so the replies are of comparable size.
    const std::string make = fmt::format(
        "CREATE TABLE big AS SELECT g AS i, 'text ' || g AS t, (g / 7.0)::numeric(12,4) AS n, "
        "timestamp '2024-01-01' + g * interval '1 second' AS ts, g % 2 = 0 AS b, g / 3.0::float8 "
        "AS d FROM generate_series(1, {}) g",
        rows);
    test::psql(make);
    // seq_1_to_N is a virtual table of MariaDB's sequence engine, so the row count is part of the
    // table name.
    test::mariadb(fmt::format(
        "CREATE TABLE big AS SELECT seq AS i, CONCAT('text ', seq) AS t, CAST(seq / 7.0 AS "
        "DECIMAL(12,4)) AS n, TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND AS ts, seq "
        "% 2 = 0 AS b, CAST(seq AS DOUBLE) / 3 AS d FROM seq_1_to_{}",
        rows));
    test::TempDir tmp;
    const std::string lite = (tmp / "big.db").string();
    // SQLite gets its numbers from a recursive query that stops at the row count. The constant is
    // the start of 2024 in Unix time, which gives the same timestamps as in the other tables.
    test::run_process({"/usr/bin/sqlite3", lite,
                       fmt::format("CREATE TABLE big (i INTEGER, t TEXT, n NUMERIC, ts DATETIME, b "
                                   "BOOLEAN, d REAL); WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL "
                                   "SELECT g + 1 FROM s WHERE g < {}) INSERT INTO big SELECT g, "
                                   "'text ' || g, g / 7.0, datetime(1704067200 + g, 'unixepoch'), "
                                   "g % 2 = 0, g / 3.0 FROM s",
                                   rows)},
                      "", std::chrono::seconds(600));
    const std::string sql = "SELECT i, t, n, ts, b, d FROM big";
    struct Case {
        std::string name;
        // The query must stay the last element, because the idle run is made by emptying it. main
        // accepts a query child only with exactly 8 arguments, the program name included.
        std::vector<std::string> ours;
        std::vector<std::string> cli;
        std::vector<std::string> env;
    } cases[] = {
        {"postgres",
         {self_path(), "query-child", "postgres", "127.0.0.1", pg.env("VASHEL_PG_PORT"), "vashel",
          pg.env("VASHEL_PG_PASSWORD"), sql},
         {pg.env("VASHEL_PG_BIN") + "/psql", "-X", "-At", "-c", sql,
          fmt::format("host=127.0.0.1 port={} user=vashel dbname=vashel_test sslmode=disable",
                      pg.env("VASHEL_PG_PORT"))},
         {"PGPASSWORD=" + pg.env("VASHEL_PG_PASSWORD")}},
        {"mariadb",
         {self_path(), "query-child", "mysql", "127.0.0.1", my.env("VASHEL_MARIADB_PORT"), "vashel",
          my.env("VASHEL_MARIADB_PASSWORD"), sql},
         {"/usr/bin/mariadb", "--no-defaults", "-h", "127.0.0.1", "-P",
          my.env("VASHEL_MARIADB_PORT"), "-u", "vashel", "-p" + my.env("VASHEL_MARIADB_PASSWORD"),
          "-B", "-e", sql, "vashel_test"},
         {}},
        {"sqlite",
         {self_path(), "query-child", "sqlite", lite, "0", "", "", sql},
         {"/usr/bin/sqlite3", "-list", lite, sql},
         {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> idle_argv = c.ours;
        // An empty query makes the child stop after connecting, so this run's peak is the cost of
        // the program and its connection without a reply.
        idle_argv.back() = "";
        // Measured once for each database and used as the base for all its rounds.
        const Run idle = run_measured(idle_argv, {});
        Ratios time, memory;
        std::vector<double> ours_s, cli_s, ours_mb, cli_mb, above_idle_mb;
        Run last;
        for (int round = 0; round < g_rounds; ++round) {
            const Run ours = run_measured(c.ours, {});
            const Run cli = run_measured(c.cli, c.env);
            time.add(ours.seconds, cli.seconds);
            memory.add(static_cast<double>(ours.max_rss_kb), static_cast<double>(cli.max_rss_kb));
            ours_s.push_back(ours.seconds);
            cli_s.push_back(cli.seconds);
            ours_mb.push_back(ours.max_rss_kb / 1024.0);
            cli_mb.push_back(cli.max_rss_kb / 1024.0);
            // May come out negative if a run peaks below the idle one; the value is kept as it is.
            above_idle_mb.push_back((ours.max_rss_kb - idle.max_rss_kb) / 1024.0);
            // A failed run is reported, but its figures have already gone into the medians.
            if (ours.status != 0 || cli.status != 0) {
                fmt::print("  round {} status ours {} CLI {}\n", round, ours.status, cli.status);
            }
            // Only the reply size is used after the loop. Each round runs the same query on an
            // unchanged table, so the last one stands for all.
            last = ours;
        }
        // Stays 0 when no size was reported, and the line below then prints 0 instead of dividing
        // by it. A median of 300 MB above idle with a 200 MB reply prints as 1.50.
        const double reply_mb = last.reply_bytes / (1024.0 * 1024.0);
        fmt::print(
            "query {} rows {:8}  ours {:6.2f} s {:6.0f} MB   CLI {:6.2f} s {:6.0f} MB   time {} "
            "(goal <= 1.0)   memory {} (goal <= 1.5)\n",
            rows, c.name, median_of(ours_s), median_of(ours_mb), median_of(cli_s),
            median_of(cli_mb), time.summary(), memory.summary());
        fmt::print(
            "      {:8}  reply {:6.1f} MB   our peak above an idle run ({:.0f} MB) {:6.1f} MB = "
            "{:.2f} of the reply\n",
            c.name, reply_mb, idle.max_rss_kb / 1024.0, median_of(above_idle_mb),
            reply_mb > 0 ? median_of(above_idle_mb) / reply_mb : 0);
    }
}

void bench_edit() {
    constexpr int kUpdates = 10000;
    // The ids run from 1 to 10,000, the same range as the loop that builds the updates, so every
    // update finds exactly one row.
    test::psql(
        fmt::format("CREATE TABLE edits AS SELECT g AS id, 0 AS v FROM generate_series(1, "
                    "{}) g; ALTER TABLE edits ADD PRIMARY KEY (id)",
                    kUpdates));
    test::mariadb(fmt::format(
        "CREATE TABLE edits (id INT PRIMARY KEY, v INT); INSERT INTO edits SELECT seq, 0 FROM "
        "seq_1_to_{}",
        kUpdates));
    test::TempDir tmp;
    for (const std::string driver : {"postgres", "mysql"}) {
        const bool pgsql = driver == "postgres";
        const Json args = pgsql ? test::pg_args("edit") : test::maria_args("edit");
        if (!invoke_raw("db_connect", args, std::chrono::seconds(120)).ok) return;
        Json updates = Json::array();
        // The MariaDB script opens and commits its own transaction. The one for PostgreSQL has
        // neither, since psql -1 wraps the whole file in one.
        std::string script = pgsql ? "" : "START TRANSACTION;\n";
        for (int i = 1; i <= kUpdates; ++i) {
            // Ours sets v to 1 and the script sets it to 2, so v goes 0, 1, 2, 1, 2 over the
            // rounds and each side has a real change to write every time. With equal values
            // MariaDB could skip rows that already match.
            updates.push_back({{"database", "vashel_test"},
                               {"schema", pgsql ? "public" : "vashel_test"},
                               {"table", "edits"},
                               {"primaryKey", {"id"}},
                               {"values", {{"id", i}, {"v", 1}}}});
            script += fmt::format("UPDATE edits SET v = 2 WHERE id = {};\n", i);
        }
        if (!pgsql) script += "COMMIT;\n";
        test::write_file(tmp / "edits.sql", script);
        // Built once, outside the clock. invoke_raw takes its arguments by value, though, so
        // copying this large object is part of our time in each round.
        const Json batch = {{"configId", "edit"},
                            {"database", "vashel_test"},
                            {"updates", updates},
                            {"inserts", Json::array()},
                            {"deletes", Json::array()}};
        Ratios ratios;
        std::vector<double> ours_s, cli_s;
        for (int round = 0; round < g_rounds; ++round) {
            auto start = Clock::now();
            const Reply r = invoke_raw("db_batch_save", batch, std::chrono::seconds(600));
            const double ours = seconds_since(start);
            if (!r.ok) fmt::print("batch failed: {}\n", r.value.dump());
            double cli = 0;
            if (pgsql) {
                cli = run_timed({test::pg().env("VASHEL_PG_BIN") + "/psql", "-X", "-q", "-1", "-f",
                                 (tmp / "edits.sql").string(),
                                 fmt::format("host=127.0.0.1 port={} user=vashel "
                                             "dbname=vashel_test sslmode=disable",
                                             test::pg().env("VASHEL_PG_PORT"))},
                                {"PGPASSWORD=" + test::pg().env("VASHEL_PG_PASSWORD")});
            } else {
                // The shell is there only for the input redirection; exec then replaces it with
                // the client, so it does not remain as an extra process.
                cli = run_timed({"/bin/sh", "-c",
                                 fmt::format("exec /usr/bin/mariadb --no-defaults -h 127.0.0.1 -P "
                                             "{} -u vashel -p{} vashel_test < {}",
                                             test::maria().env("VASHEL_MARIADB_PORT"),
                                             test::maria().env("VASHEL_MARIADB_PASSWORD"),
                                             (tmp / "edits.sql").string())},
                                {});
            }
            ratios.add(ours, cli);
            ours_s.push_back(ours);
            cli_s.push_back(cli);
        }
        fmt::print(
            "batch of {} updates {:8}  ours {:6.2f} s   CLI {:6.2f} s   ratio {} (goal <= 1.5)\n",
            kUpdates, driver, median_of(ours_s), median_of(cli_s), ratios.summary());
        (void)invoke_raw("db_disconnect", {{"configId", "edit"}}, std::chrono::seconds(60));
    }
}

void bench_page(long table_rows) {
    // The small table has the same columns and the first 1,000 rows, so the two first pages differ
    // only in the size of the table behind them. No key or index is created on either.
    test::psql(
        fmt::format("CREATE TABLE pages AS SELECT g AS id, 'name ' || g AS name, g % 100 "
                    "AS k FROM generate_series(1, {0}) g; CREATE TABLE small AS SELECT * "
                    "FROM pages WHERE id <= 1000",
                    table_rows));
    test::mariadb(
        fmt::format("CREATE TABLE pages (id INT, name VARCHAR(40), k INT); INSERT INTO "
                    "pages SELECT seq, CONCAT('name ', seq), seq % 100 FROM "
                    "seq_1_to_{}; CREATE TABLE small AS SELECT * FROM pages WHERE id <= "
                    "1000",
                    table_rows));
    const auto& pg = test::pg();
    const auto& my = test::maria();
    for (const bool pgsql : {true, false}) {
        const Json args = pgsql ? test::pg_args("page") : test::maria_args("page");
        const std::string schema = pgsql ? "public" : "vashel_test";
        if (!invoke_raw("db_connect", args, std::chrono::seconds(120)).ok) return;
        // Returns the time of one page and hands back, through sql, the statement that was run for
        // it.
        auto ours = [&](const std::string& table, long limit, long offset, std::string& sql) {
            const auto start = Clock::now();
            const Reply r = invoke_raw("db_query_table",
                                       {{"configId", "page"},
                                        {"database", "vashel_test"},
                                        {"schema", schema},
                                        {"table", table},
                                        {"limit", limit},
                                        {"offset", offset}},
                                       std::chrono::seconds(600));
            // Taken before the reply is parsed, since the parsing serves only this benchmark.
            const double t = seconds_since(start);
            // Cleared first, so after a failed page the client does not run the statement of an
            // earlier one.
            sql.clear();
            if (!r.ok) fmt::print("  page failed: {}\n", r.value.dump());
            if (r.ok && !r.text.empty()) {
                auto parsed = parse_json(r.text.view());
                if (parsed.has_value()) sql = parsed.value()["executedSql"].get<std::string>();
            }
            return t;
        };
        // Runs the statement it is given as it stands, so both sides ask the server for the same
        // rows.
        auto cli = [&](const std::string& sql) {
            if (pgsql) {
                return run_timed({pg.env("VASHEL_PG_BIN") + "/psql", "-X", "-At", "-c", sql,
                                  fmt::format("host=127.0.0.1 port={} user=vashel "
                                              "dbname=vashel_test sslmode=disable",
                                              pg.env("VASHEL_PG_PORT"))},
                                 {"PGPASSWORD=" + pg.env("VASHEL_PG_PASSWORD")});
            }
            return run_timed(
                {"/usr/bin/mariadb", "--no-defaults", "-h", "127.0.0.1", "-P",
                 my.env("VASHEL_MARIADB_PORT"), "-u", "vashel",
                 "-p" + my.env("VASHEL_MARIADB_PASSWORD"), "-B", "-e", sql, "vashel_test"},
                {});
        };
        std::string sql;
        for (const long limit : {100L, 10000L}) {
            for (const long offset : {0L, 1000000L, 5000000L, 9990000L}) {
                // Skips pages that would pass the end of the table. With 10,000,000 rows, offset
                // 9,990,000 and limit 10,000 just fit; with 1,000,000 rows only offset 0 is left.
                if (offset + limit > table_rows) continue;
                Ratios ratios;
                std::vector<double> ours_ms, cli_ms;
                for (int round = 0; round < g_rounds; ++round) {
                    // Has to come before the client's run, which needs the statement this call
                    // puts into sql.
                    const double t_ours = ours("pages", limit, offset, sql);
                    const double t_cli = cli(sql);
                    ratios.add(t_ours, t_cli);
                    ours_ms.push_back(t_ours * 1e3);
                    cli_ms.push_back(t_cli * 1e3);
                }
                fmt::print(
                    "page {:8} limit {:5} offset {:7}  ours {:7.1f} ms   CLI {:7.1f} ms   "
                    "ratio {} (goal <= 1.5)\n",
                    pgsql ? "postgres" : "mariadb", limit, offset, median_of(ours_ms),
                    median_of(cli_ms), ratios.summary());
            }
        }
        // The fastest of 20 each way: single figures of a millisecond are mostly noise.
        double big = 1e9, small = 1e9;
        // Takes the two tables in turn, so both see the same conditions. The statement handed back
        // is not needed here.
        for (int i = 0; i < 20; ++i) {
            big = std::min(big, ours("pages", 100, 0, sql));
            small = std::min(small, ours("small", 100, 0, sql));
        }
        fmt::print(
            "first page {:8} {} rows {:6.1f} ms   1,000 rows {:6.1f} ms   ratio {:.2f} (goal "
            "<= 1.2)\n",
            pgsql ? "postgres" : "mariadb", table_rows, big * 1e3, small * 1e3, big / small);
        (void)invoke_raw("db_disconnect", {{"configId", "page"}}, std::chrono::seconds(60));
    }
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    using namespace vashel;
    const std::string mode = argc > 1 ? argv[1] : "all";
    // The two helper roles are handled before anything else, so a child process never starts
    // database servers of its own.
    if (mode == "launch" && argc > 3) return launch(argc, argv);
    if (mode == "query-child" && argc == 8) {
        return query_child(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
    }
    const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
    // The arguments go by position, so setting the rounds means giving both row counts too. A
    // value of 0, or text that is not a number, becomes 1 round.
    if (argc > 4) g_rounds = std::max(1, std::atoi(argv[4]));
    test::PrivateConfigDirs dirs;
    test::DbServersEnvironment servers;
    servers.SetUp();
    // With no servers after SetUp there is nothing to compare with, so the run ends with status 1
    // before the first measure.
    if (test::db_servers() == nullptr) return 1;
    if (mode == "connect" || mode == "all") bench_connect();
    if (mode == "query" || mode == "all") bench_query(rows);
    if (mode == "edit" || mode == "all") bench_edit();
    if (mode == "page" || mode == "all") bench_page(argc > 3 ? std::atol(argv[3]) : 10000000);
    servers.TearDown();
    return 0;
}
