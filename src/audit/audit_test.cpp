/*
 * Exercises the log against real files, covering permissions, trimming, reading, clearing, the
 * JSON form and the configured limit. The fixture points the configuration directory at a
 * temporary one, so the code under test finds its paths in the usual way. For concurrency the test
 * binary starts itself again as child processes, filtered to one helper test that only appends,
 * while threads of the parent may append too. The log is then read back and grouped by writer to
 * look for lost, broken or reordered lines.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <thread>

#include "config/paths.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// Each test runs against its own configuration directory.
class AuditTest : public ::testing::Test {
  protected:
    // Has to be declared before `m_xdg`, whose initialiser takes its value from this directory's
    // path.
    test::TempDir m_dir;
    test::ScopedEnv m_xdg{"XDG_CONFIG_HOME", m_dir.path().string()};

    std::vector<std::string> log_lines() {
        // Goes through read_lines, which drops carriage returns before line feeds; tests that care
        // about those bytes read the raw file instead.
        auto lines = read_lines(ScopedFd(::open(audit_log_path().c_str(), O_RDONLY | O_CLOEXEC)));
        EXPECT_TRUE(lines.has_value());
        return lines.has_value() ? *lines : std::vector<std::string>();
    }

    void write_log(const std::string& content) {
        std::filesystem::create_directories(config_dir());
        test::write_file(audit_log_path(), content);
    }

    // Returns the line without an ending, so each test can choose "\r\n", "\n" or none.
    static std::string line(uint64_t ts, const std::string& detail) {
        return serialize_audit_event_json(AuditEvent{ts, "connect", "u", "h", detail, {}});
    }
};

TEST_F(AuditTest, FirstEventCreatesThePrivateLog) {
    append_audit_event("connect", "alice", "example.org", "Session opened", "s-1");
    append_audit_event("tunnel", "bob", "db", "Tunnel opened · web · local");
    struct stat st {};
    ASSERT_EQ(::stat(audit_log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The search starts after the timestamp, whose value varies, and also pins the order of the
    // keys.
    EXPECT_NE(lines[0].find(R"("event":"connect","user":"alice","host":"example.org",)"
                            R"("detail":"Session opened","sessionId":"s-1"})"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1].find("sessionId"), std::string::npos);
    // Searching backwards from position 0 can match only at the start of the line.
    EXPECT_EQ(lines[0].rfind(R"({"ts":)", 0), 0u);
}

TEST_F(AuditTest, TrimsToTheNewestLinesOnceOverTheLimit) {
    std::string content;
    // With 4999 old lines the first append reaches the limit of 5000 and the second makes 5001, so
    // exactly "old 0" is dropped.
    for (int i = 0; i < 4999; ++i)
        content += line(i, "old " + std::to_string(i)) + "\r\n";
    write_log(content);
    append_audit_event("connect", "u", "h", "first new");
    EXPECT_EQ(log_lines().size(), 5000u);  // at the limit: not rewritten
    // Surviving carriage returns prove that the file was not rewritten, since a trim ends every
    // line with a plain line feed.
    EXPECT_NE(test::read_file(audit_log_path()).find("\r\n"), std::string::npos);

    append_audit_event("connect", "u", "h", "second new");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 5000u);
    // The closing quote keeps "old 1" from also matching "old 10" or "old 1000".
    EXPECT_NE(lines.front().find("old 1\""), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("second new"), std::string::npos);
    EXPECT_EQ(test::read_file(audit_log_path()).find('\r'), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "audit.log.jsonl.tmp"));
}

TEST_F(AuditTest, LogThatIsNotUtf8IsNeverTrimmedAndFailsToRead) {
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += line(i, "x") + "\n";
    // The byte 0xff never occurs in UTF-8. This line is the 5001st, so the log is over the limit
    // and would be trimmed if it could be read.
    content += "\xff\n";
    write_log(content);
    append_audit_event("connect", "u", "h", "new");
    const std::string after = test::read_file(audit_log_path());
    EXPECT_EQ(after.rfind(content, 0), 0u);  // untouched, the new line appended
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 5002);
    // The encoding is checked over the whole text before lines are picked, so the read fails
    // instead of skipping the bad line.
    auto read = read_audit_events(10);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "read: stream did not contain valid UTF-8");
}

TEST_F(AuditTest, ReadsTheLastLinesNewestFirst) {
    EXPECT_TRUE(read_audit_events(2000)->empty());
    // Reading an absent log must not create it.
    EXPECT_FALSE(std::filesystem::exists(audit_log_path()));

    std::string content;
    for (int i = 0; i < 20; ++i)
        content += line(i, std::to_string(i)) + "\n";
    // Adds garbage, an empty line and an object lacking most fields, then a valid event: 24 lines
    // holding 21 events.
    content += "not json\n\n{\"ts\":1}\n" + line(20, "20");  // last line without a line feed
    write_log(content);
    struct Case {
        uint64_t limit;
        std::vector<std::string> details;
    };
    // Limit 4 covers the three lines without an event and the last one, leaving only "20". Limit 6
    // reaches back two lines further, to "18" and "19".
    const std::vector<Case> cases = {
        {0, {}},
        {1, {"20"}},
        {4, {"20"}},  // the limit counts lines, not events
        {6, {"20", "19", "18"}},
        {1000, {}},
    };
    for (const Case& c : cases) {
        auto events = read_audit_events(c.limit);
        ASSERT_TRUE(events.has_value()) << events.error();
        // Only the number of events is compared here, so the empty list in the table is not an
        // expectation.
        if (c.limit == 1000) {
            EXPECT_EQ(events->size(), 21u);
            continue;
        }
        std::vector<std::string> details;
        for (const auto& e : *events)
            details.push_back(e.detail);
        EXPECT_EQ(details, c.details) << "limit " << c.limit;
    }
}

TEST(AuditEventJson, ParsesOnlyWellFormedEvents) {
    // Left without braces and timestamp, so that each case can supply its own `ts` and extra keys.
    const std::string base = R"("event":"e","user":"u","host":"h","detail":"d")";
    struct Case {
        std::string line;
        bool ok;
    };
    // The accepted cases show that a null session and unknown nested keys do no harm. The rejected
    // ones each break one rule, such as a negative or fractional time, a missing detail, a
    // repeated key or text after the object.
    const std::vector<Case> cases = {
        {"{\"ts\":5," + base + "}", true},
        {"{\"ts\":5," + base + ",\"sessionId\":null,\"other\":{\"a\":[1]}}", true},
        {"{\"ts\":5," + base + ",\"sessionId\":\"s\"}", true},
        {"{\"ts\":-5," + base + "}", false},
        {"{\"ts\":5.5," + base + "}", false},
        {"{\"ts\":\"5\"," + base + "}", false},
        {"{\"ts\":5,\"event\":\"e\",\"user\":\"u\",\"host\":\"h\"}", false},
        {"{\"ts\":5," + base + ",\"user\":\"again\"}", false},
        {"{\"ts\":5," + base + ",\"sessionId\":3}", false},
        {"{\"ts\":5," + base + "} x", false},
        {"[5]", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_audit_event_json(c.line).has_value(), c.ok) << c.line;
    }
    auto event = parse_audit_event_json("{\"ts\":5," + base + ",\"sessionId\":\"s\"}");
    ASSERT_TRUE(event.has_value());
    // Parsing and writing again must give the same bytes, key order included.
    EXPECT_EQ(serialize_audit_event_json(*event), "{\"ts\":5," + base + ",\"sessionId\":\"s\"}");
}

TEST_F(AuditTest, ClearEmptiesTheLogButNeedsTheDirectory) {
    // Nothing has been appended yet, so the configuration directory does not exist and the clear
    // has nowhere to create the log.
    auto missing = clear_audit_log();
    ASSERT_FALSE(missing.has_value());
    // Only the beginning is compared, because the system's error number follows the text.
    EXPECT_EQ(missing.error().rfind("clear: No such file or directory", 0), 0u) << missing.error();
    EXPECT_FALSE(std::filesystem::exists(config_dir()));

    append_audit_event("connect", "u", "h", "before");
    ASSERT_TRUE(clear_audit_log().has_value());
    EXPECT_EQ(std::filesystem::file_size(audit_log_path()), 0u);
    EXPECT_TRUE(read_audit_events(10)->empty());
    // The log must stay usable after a clear, and the earlier event must not come back.
    append_audit_event("connect", "u", "h", "after");
    ASSERT_EQ(log_lines().size(), 1u);
}

TEST_F(AuditTest, AnUnopenableLogIsReportedAndTheCallerGoesOn) {
    // A directory in the log's place makes opening for writing fail whatever the user's
    // permissions. It also creates the parent, so the lock file can still be made.
    std::filesystem::create_directories(audit_log_path());
    testing::internal::CaptureStderr();
    append_audit_event("connect", "u", "h", "d");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[audit] failed to open audit log: Is a directory (os error 21)\n");
}

// Helper mode: when AUDIT_TEST_WRITER is set, this test appends that many events tagged with
// the writer's name, then ends. The concurrency tests below run it in child processes.
TEST(AuditWriter, AppendsWhenAskedTo) {
    const char* count = std::getenv("AUDIT_TEST_WRITER");
    if (count == nullptr) GTEST_SKIP() << "helper for the multi-process test";
    const std::string name = std::getenv("AUDIT_TEST_WRITER_NAME");
    for (int i = 0, n = std::atoi(count); i < n; ++i)
        append_audit_event("connect", name, "h", std::to_string(i));
}

// Several processes (and threads) append at once; returns each writer's sequence numbers in
// the order they appear in the log.
std::map<std::string, std::vector<int>> append_concurrently(const std::filesystem::path& xdg,
                                                            int processes, int per_process,
                                                            int threads, int per_thread) {
    // On Linux this link names the running program, so the children execute this same test binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::thread> workers;
    // Sized before the threads start, so each writes to its own element and the vector never
    // reallocates under them.
    std::vector<test::ProcessResult> results(processes);
    for (int p = 0; p < processes; ++p) {
        // One thread per child lets the children run at the same time. `p` is copied because the
        // loop changes it; the rest can be captured by reference because the threads are joined
        // before this function returns.
        workers.emplace_back([&, p] {
            results[p] = test::run_process({self, "--gtest_filter=AuditWriter.AppendsWhenAskedTo"},
                                           "", std::chrono::seconds(120),
                                           {"XDG_CONFIG_HOME=" + xdg.string(),
                                            "AUDIT_TEST_WRITER=" + std::to_string(per_process),
                                            "AUDIT_TEST_WRITER_NAME=process-" + std::to_string(p)});
        });
    }
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, per_thread] {
            for (int i = 0; i < per_thread; ++i)
                append_audit_event("connect", "thread-" + std::to_string(t), "h",
                                   std::to_string(i));
        });
    }
    for (auto& worker : workers)
        worker.join();
    for (const auto& result : results)
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;

    std::map<std::string, std::vector<int>> seen;
    auto lines = read_lines(ScopedFd(::open(audit_log_path().c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_TRUE(lines.has_value());
    for (const std::string& text : lines.value_or(std::vector<std::string>())) {
        auto event = parse_audit_event_json(text);
        // Writes that ran into each other would show up here as a line that does not parse.
        EXPECT_TRUE(event.has_value()) << text;
        if (event) seen[event->user].push_back(std::stoi(event->detail));
    }
    return seen;
}

TEST_F(AuditTest, ConcurrentAppendsOfTwoProcessesAndManyThreadsLoseNoLine) {
    // Two processes with 400 events and four threads with 100 make 1200 lines, below the default
    // limit of 5000, so no trim can remove any.
    const auto seen = append_concurrently(m_dir.path(), 2, 400, 4, 100);
    ASSERT_EQ(seen.size(), 6u);
    for (const auto& [writer, numbers] : seen) {
        const int count = writer.rfind("process-", 0) == 0 ? 400 : 100;
        std::vector<int> want(count);
        std::iota(want.begin(), want.end(), 0);
        // Equality with 0, 1, 2 and so on rules out lost, doubled and reordered events of a writer
        // at once.
        EXPECT_EQ(numbers, want) << writer;
    }
}

TEST_F(AuditTest, ConcurrentTrimsKeepEveryNewestLine) {
    std::filesystem::create_directories(config_dir());
    // With a limit of 100 and 2400 events in total, every append after the first hundred has to
    // trim, so trims and appends of different processes compete constantly.
    test::write_file(config_dir() / "config.yaml", "auditSettings:\n  maxAuditLogLines: 100\n");
    const auto seen = append_concurrently(m_dir.path(), 6, 400, 0, 0);
    size_t total = 0;
    // A writer that finished early may have no line left, so the number of writers is not checked.
    for (const auto& [writer, numbers] : seen) {
        // Whatever a writer still has in the log is the unbroken tail of what it wrote.
        const int last = writer.rfind("process-", 0) == 0 ? 399 : 0;
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), last) << writer;
        // A step larger than one would mean that an append was lost while another process was
        // trimming.
        for (size_t i = 1; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << writer;
        total += numbers.size();
    }
    // The last append trims as well, so the log ends exactly at the limit.
    EXPECT_EQ(total, 100u);
}

TEST_F(AuditTest, LineLimitComesFromTheConfiguration) {
    struct Case {
        std::string config;
        uint32_t limit;
    };
    // Values outside the range move to its nearest end, and a file that does not parse falls back
    // to the default instead of failing.
    const std::vector<Case> cases = {
        {"", 5000},
        {"auditSettings:\n  maxAuditLogLines: 0\n", 100},
        {"auditSettings:\n  maxAuditLogLines: 50\n", 100},
        {"auditSettings:\n  maxAuditLogLines: 1234\n", 1234},
        {"auditSettings:\n  maxAuditLogLines: 60000\n", 50000},
        {"auditSettings: [unclosed\n", 5000},
    };
    std::filesystem::create_directories(config_dir());
    for (const Case& c : cases) {
        test::write_file(config_dir() / "config.yaml", c.config);
        EXPECT_EQ(audit_line_limit(), c.limit) << c.config;
    }
    // The limit of 50 is raised to 100. The 150 old lines and the new one make 151, so the trim
    // starts at index 51, whose detail is "51".
    test::write_file(config_dir() / "config.yaml", "auditSettings:\n  maxAuditLogLines: 50\n");
    std::string content;
    for (int i = 0; i < 150; ++i)
        content += line(i, std::to_string(i)) + "\n";
    write_log(content);
    append_audit_event("connect", "u", "h", "new");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_NE(lines.front().find("\"detail\":\"51\""), std::string::npos) << lines.front();
}

}  // namespace
}  // namespace vashel
