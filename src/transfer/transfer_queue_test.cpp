// The transfer queue with real local copy jobs and with gated runners: event order per outcome,
// the parallel limit and its workers, ids, cancellation and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "config/config.h"
#include "testing/test_support.h"
#include "transfer/internal/transfer_test_support.h"
#include "transfer/transfer_job.h"
#include "transfer/transfer_queue.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// One private TMPDIR for the binary: the queue log of every test goes there.
class PrivateTmp : public ::testing::Environment {
  public:
    void SetUp() override {
        m_dir = std::make_unique<test::TempDir>();
        m_env = std::make_unique<test::ScopedEnv>("TMPDIR", m_dir->path().string());
    }
    void TearDown() override {
        // Torn down in the reverse order of SetUp, so the override of TMPDIR ends before the
        // directory it names is given up.
        m_env.reset();
        m_dir.reset();
    }
    // Reads TMPDIR on each call, so it follows the override in force at that moment. The variable
    // must be set, since a path cannot be built from the null that getenv gives otherwise.
    static fs::path log_path() {
        return fs::path(std::getenv("TMPDIR")) / "vashel-transfer-queue.log";
    }

  private:
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<test::ScopedEnv> m_env;
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object; deleting it here would free it twice.
const auto* const kTmp = ::testing::AddGlobalTestEnvironment(new PrivateTmp);

TransferRunner real_runner() {
    return [](const TransferJob& job, TransferProgress& progress) {
        return run_transfer_job(job, progress);
    };
}

// A runner whose jobs block until released, counting how many run at once.
class Gate {
  public:
    // The returned function keeps a bare pointer to this gate, so the gate has to stay alive for
    // as long as a job is inside the runner.
    TransferRunner runner() {
        return [this](const TransferJob& job, TransferProgress&) -> Expected<std::string> {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_running;
            // Updated under the same lock as the count, so even a brief overlap of jobs is
            // recorded.
            m_peak = std::max(m_peak, m_running);
            m_cv.notify_all();
            // Waiting releases the mutex, which lets further jobs enter and be counted. After 30
            // seconds a job goes on even if the gate is still closed, so a failed test cannot hang
            // for good. Once opened the gate stays open, and later jobs pass straight through.
            m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_open; });
            --m_running;
            // The source path only scripts the outcome here: "fail" gives the error "boom", any
            // other text succeeds, and no file is touched. The job must be a LocalCopyJob, or
            // std::get throws.
            if (std::get<LocalCopyJob>(job.kind).source_path == "fail") return unexpected("boom");
            return std::string("done");
        };
    }
    // Holds as soon as at least `count` jobs are inside the runner; false means 10 seconds passed
    // without that.
    bool wait_running(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_running >= count; });
    }
    int running() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }
    int peak() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_peak;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void reset_peak() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_peak = m_running;
    }
    ~Gate() { open(); }

  private:
    // Guards the three values below. The one condition variable serves both directions: jobs
    // waiting for the opening and tests waiting for jobs to arrive, hence notify_all and a
    // predicate on each wait.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_running = 0;
    int m_peak = 0;
    bool m_open = false;
};

TransferJobKind copy_of(const fs::path& source, const fs::path& dest_dir) {
    return LocalCopyJob{source.string(), dest_dir.string(), std::nullopt};
}

class QueueTest : public ::testing::Test {
  protected:
    // The sink is shared by the tests of this fixture, so events and a hook left by an earlier one
    // must go first.
    void SetUp() override {
        sink.clear();
        sink.set_hook({});
    }
    test::JobEventSink& sink = test::lasting_job_sink();
    // Declared after `sink` because members are initialised in declaration order and this one
    // takes its address.
    ScopedEventSink scoped{&sink};
    test::TempDir dir;
};

TEST_F(QueueTest, EventOrderOfACompletedCopy) {
    fs::create_directories(dir / "out");
    // 3 MiB and 17 bytes is an odd size, so copying with any even buffer size ends on a short
    // block.
    test::write_file(dir / "big.bin", std::string(3 * 1024 * 1024 + 17, 'x'));
    // The tree holds directories and one empty file: there is work to do, yet the byte total is
    // zero.
    fs::create_directories(dir / "tree" / "sub");
    test::write_file(dir / "tree" / "sub" / "empty", "");
    test::write_file(dir / "empty.txt", "");
    TransferQueue queue(real_runner());

    auto id = queue.enqueue(copy_of(dir / "big.bin", dir / "out"), 1);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(std::regex_match(id.value(), std::regex("tx-[0-9]+-[0-9]+")));
    const auto events = sink.until_end(id.value());
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(test::summary({events[0], events[1]}),
              (std::vector<std::string>{"queued 0 Queued", "copying 0 Transfer started"}));
    int last = 0;
    // Skips the two opening events and the final one. With `last` starting at 0, each percent must
    // be at least 1 and higher than the one before, so repeats fail the test.
    for (size_t i = 2; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["status"], "copying");
        EXPECT_TRUE(events[i]["message"].is_null());
        EXPECT_GT(events[i]["progress"].get<int>(), last);
        last = events[i]["progress"].get<int>();
    }
    EXPECT_EQ(last, 100);
    // The ceiling is 103: "queued", "Transfer started", at most 100 distinct percents from 1 to
    // 100, and "completed".
    EXPECT_LE(events.size(), 103u);
    const Json& end = events.back();
    EXPECT_EQ(end, (Json{{"jobId", id.value()},
                         {"status", "completed"},
                         {"progress", 100},
                         {"message", "Transfer completed"},
                         {"resultPath", (dir / "out" / "big.bin").string()}}));
    EXPECT_EQ(fs::file_size(dir / "out" / "big.bin"), 3u * 1024 * 1024 + 17);

    // Nothing to move: only the final 100.
    for (const char* name : {"empty.txt", "tree"}) {
        auto other = queue.enqueue(copy_of(dir / name, dir / "out"), 1);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(test::summary(sink.until_end(other.value())),
                  (std::vector<std::string>{"queued 0 Queued", "copying 0 Transfer started",
                                            "copying 100", "completed 100 Transfer completed"}))
            << name;
    }
    EXPECT_TRUE(fs::exists(dir / "out" / "tree" / "sub" / "empty"));
}

TEST_F(QueueTest, ErrorAndCancelledOutcomes) {
    fs::create_directories(dir / "out");
    test::write_file(dir / "big.bin", std::string(8 * 1024 * 1024, 'y'));
    // An existing destination shows whether a cancelled copy leaves the earlier content in place.
    test::write_file(dir / "out" / "big.bin", "old content");
    TransferQueue queue(real_runner());

    auto missing = queue.enqueue(copy_of(dir / "nope", dir / "out"), 1);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(
        test::summary(sink.until_end(missing.value())),
        (std::vector<std::string>{"queued 0 Queued", "copying 0 Transfer started",
                                  "error 0 source does not exist: " + (dir / "nope").string()}));

    // Cancelled while running: the request arrives with the first progress event.
    sink.set_hook([](const Json& e) {
        // The "Transfer started" event also has status "copying" but progress 0, so this waits
        // until bytes have moved. The id comes from the event because the job may get here before
        // enqueue has returned it. Later percents may cancel again, which changes nothing.
        if (e["status"] == "copying" && e["progress"].get<int>() > 0) {
            (void)transfer_cancel_job(e["jobId"].get<std::string>());
        }
    });
    auto running = queue.enqueue(copy_of(dir / "big.bin", dir / "out"), 1);
    ASSERT_TRUE(running.has_value());
    auto events = sink.until_end(running.value());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(test::summary({events.back()}),
              (std::vector<std::string>{"cancelled 0 Transfer cancelled"}));
    EXPECT_EQ(test::read_file(dir / "out" / "big.bin"), "old content");
    // Exactly one entry means that no partial file stays beside the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    sink.set_hook({});
    // Checked right after the final event, so the worker has to drop the cancel record before it
    // reports the outcome.
    EXPECT_FALSE(is_transfer_job_cancelled(running.value()));
}

TEST_F(QueueTest, CancelledBeforeStartAndFailuresKeepTheWorker) {
    Gate gate;
    TransferQueue queue(gate.runner());
    // With a limit of 1 this job occupies the only worker, so the next two stay queued until the
    // gate opens. The cancel request must come before that opening to reach a job that has not
    // started.
    auto blocker = queue.enqueue(LocalCopyJob{"fail", "", std::nullopt}, 1);
    ASSERT_TRUE(blocker.has_value());
    ASSERT_TRUE(gate.wait_running(1));
    auto waiting = queue.enqueue(LocalCopyJob{"ok", "", std::nullopt}, 1);
    auto after = queue.enqueue(LocalCopyJob{"ok", "", std::nullopt}, 1);
    ASSERT_TRUE(waiting.has_value() && after.has_value());
    ASSERT_TRUE(transfer_cancel_job(waiting.value()).has_value());
    ASSERT_TRUE(transfer_cancel_job(waiting.value()).has_value());  // twice is once
    gate.open();

    EXPECT_EQ(test::summary(sink.until_end(blocker.value())),
              (std::vector<std::string>{"queued 0 Queued", "copying 0 Transfer started",
                                        "error 0 boom"}));
    // A job cancelled while queued still announces its start, so listeners see the same opening
    // events for each outcome.
    EXPECT_EQ(test::summary(sink.until_end(waiting.value())),
              (std::vector<std::string>{"queued 0 Queued", "copying 0 Transfer started",
                                        "cancelled 0 Transfer cancelled"}));
    EXPECT_FALSE(is_transfer_job_cancelled(waiting.value()));
    // This job completes on the same single worker, after one failed and one cancelled job.
    const auto done = sink.until_end(after.value());
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back()["status"], "completed");
    EXPECT_EQ(done.back()["resultPath"], "done");

    // An unknown id is accepted and stays recorded; no event is sent.
    const size_t before = sink.events().size();
    EXPECT_TRUE(transfer_cancel_job("tx-0-unknown").has_value());
    EXPECT_TRUE(is_transfer_job_cancelled("tx-0-unknown"));
    EXPECT_EQ(sink.events().size(), before);
}

TEST_F(QueueTest, WorkersFollowTheLimit) {
    Gate gate;
    TransferQueue queue(gate.runner());
    ASSERT_TRUE(queue.start(0).has_value());
    // A limit of 0 is raised to 1, otherwise no worker would ever take a job.
    EXPECT_EQ(queue.spawned(), 1u);
    ASSERT_TRUE(queue.start(4).has_value());
    EXPECT_EQ(queue.spawned(), 4u);
    ASSERT_TRUE(queue.start(2).has_value());
    // Lowering the limit ends no thread: four workers remain, but only two may run jobs.
    EXPECT_EQ(queue.spawned(), 4u);
    // Give the surplus workers a round to see the lower limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<std::string> ids;
    // Eight jobs exceed the limits used below, so the limit and not the supply decides how many
    // run. The limit is passed with each enqueue, so it has to be 2 here as well.
    for (int i = 0; i < 8; ++i)
        ids.push_back(queue.enqueue(LocalCopyJob{"ok", "", std::nullopt}, 2).value());
    ASSERT_TRUE(gate.wait_running(2));
    // Two jobs are already running; the pause gives a third the chance to start wrongly, and the
    // peak would keep the trace.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(gate.peak(), 2);
    // Only two threads are added to the four that exist, and the two idle ones become active
    // again, giving six running jobs.
    ASSERT_TRUE(queue.start(6).has_value());
    EXPECT_EQ(queue.spawned(), 6u);
    EXPECT_TRUE(gate.wait_running(6));
    EXPECT_EQ(gate.peak(), 6);
    gate.open();
    for (const auto& id : ids)
        EXPECT_FALSE(sink.until_end(id).empty());
}

TEST_F(QueueTest, StartFailures) {
    const TransferRunner never = [](const TransferJob&,
                                    TransferProgress&) -> Expected<std::string> {
        return std::string();
    };
    TransferQueue refused(never, [](std::string, std::function<void()>) -> Status {
        return unexpected("Resource temporarily unavailable (os error 11)");
    });
    auto id = refused.enqueue(LocalCopyJob{"ok", "", std::nullopt}, 1);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(),
              "failed to start transfer worker: Resource temporarily unavailable (os error 11)");
    // Workers are started before the job is announced, so a refused job leaves no "queued" event
    // without an end.
    EXPECT_TRUE(sink.events().empty());

    TransferQueue poisoned(never);
    poisoned.poison_for_test();
    auto locked = poisoned.enqueue(LocalCopyJob{"ok", "", std::nullopt}, 1);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), "transfer queue lock error");
    EXPECT_TRUE(sink.events().empty());
}

TEST(TransferIds, CounterRisesByOne) {
    auto number = [](const std::string& id) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(id, m, std::regex("tx-([0-9]+)-([0-9]+)"))) << id;
        return std::stoull(m[2]);
    };
    // The first number is taken as found, not expected to be 1, because other tests in this
    // process draw from the same counter.
    const auto first = number(next_transfer_job_id());
    EXPECT_EQ(number(next_transfer_job_id()), first + 1);
    EXPECT_EQ(number(next_transfer_job_id()), first + 2);
}

TEST(TransferPercent, Table) {
    struct Case {
        uint64_t copied, total;
        int percent;
    };
    // A total of zero counts as done, fractions round down (2 of 3 is 66), and copying more than
    // the total is capped at 100. The last two rows would overflow if multiplied by 100 in 64
    // bits; half of the odd maximum rounds down, so its share is just under 50 and gives 49.
    const Case cases[] = {{0, 0, 100},
                          {5, 0, 100},
                          {0, 10, 0},
                          {1, 3, 33},
                          {2, 3, 66},
                          {3, 3, 100},
                          {9, 3, 100},
                          {UINT64_MAX, UINT64_MAX, 100},
                          {UINT64_MAX / 2, UINT64_MAX, 49}};
    for (const auto& c : cases) {
        EXPECT_EQ(transfer_percent(c.copied, c.total), c.percent) << c.copied << "/" << c.total;
    }
}

TEST(TransferLimit, ReadFromTheConfiguration) {
    test::PrivateConfigDirs dirs;
    EXPECT_EQ(max_parallel_transfer_jobs(), 2u);  // no file: the default
    struct Case {
        int setting;
        uint32_t limit;
    };
    // Settings outside 1..16 are clamped: 0 becomes 1 and 200 becomes 16. Each round saves a new
    // file and expects the new value at once, so the limit must not be cached.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{16, 16}, Case{200, 16}}) {
        VashelConfig config = default_config();
        config.file_transfer_settings.max_parallel_job_transfer_queue =
            static_cast<uint8_t>(c.setting);
        ASSERT_TRUE(save_config(config).has_value());
        EXPECT_EQ(max_parallel_transfer_jobs(), c.limit) << c.setting;
    }
    test::write_file(dirs.config_dir() / "config.yaml", "version: [unclosed\n");
    // An unreadable file gives 1, not the default of 2 that applies when there is no file.
    EXPECT_EQ(max_parallel_transfer_jobs(), 1u);
}

std::string log_text() {
    return test::read_file(PrivateTmp::log_path());
}

TEST_F(QueueTest, LogLinesOfEveryOutcome) {
    fs::create_directories(dir / "out");
    test::write_file(dir / "a.txt", "abc");
    test::write_file(dir / "b.bin", std::string(1024 * 1024, 'b'));
    Gate gate;
    TransferQueue gated(gate.runner());
    auto failed = gated.enqueue(LocalCopyJob{"fail", "", std::nullopt}, 1).value();
    ASSERT_TRUE(gate.wait_running(1));
    auto skipped = gated.enqueue(LocalCopyJob{"ok", "", std::nullopt}, 1).value();
    // The gated job still holds the only worker, so this request arrives before the second job
    // starts.
    ASSERT_TRUE(transfer_cancel_job(skipped).has_value());
    gate.open();
    ASSERT_FALSE(sink.until_end(skipped).empty());

    TransferQueue queue(real_runner());
    auto completed = queue.enqueue(copy_of(dir / "a.txt", dir / "out"), 1).value();
    ASSERT_FALSE(sink.until_end(completed).empty());
    sink.set_hook([](const Json& e) {
        if (e["status"] == "copying" && e["progress"].get<int>() > 0)
            (void)transfer_cancel_job(e["jobId"].get<std::string>());
    });
    auto cancelled = queue.enqueue(copy_of(dir / "b.bin", dir / "out"), 1).value();
    ASSERT_FALSE(sink.until_end(cancelled).empty());
    sink.set_hook({});

    const std::string text = log_text();
    const std::vector<std::string> expected = {
        failed + " queued",
        failed + " started",
        failed + " failed: boom",
        skipped + " cancel requested",
        skipped + " cancelled before start",
        completed + " completed",
        cancelled + " cancel requested",
        cancelled + " cancelled",
    };
    for (const auto& message : expected) {
        // The log also holds lines of other tests, so each message is sought as one whole line
        // after its numeric stamp, in no particular order. The message enters the pattern
        // unescaped and must therefore contain no special regex characters.
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)[0-9]+ " + message + "\n")))
            << message << "\n"
            << text;
    }
    struct stat st {};
    ASSERT_EQ(::stat(PrivateTmp::log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TransferLog, RotationAndRefusedFiles) {
    test::TempDir tmp;
    // A separate TMPDIR keeps the oversized and planted files away from the log the other tests
    // share. It takes effect only because the logger looks the directory up again for each line.
    test::ScopedEnv env("TMPDIR", tmp.path().string());
    const fs::path log = tmp / "vashel-transfer-queue.log";
    const fs::path old = tmp / "vashel-transfer-queue.log.1";
    const uint64_t limit = 5242880;

    test::write_file(log, std::string(limit, 'a'));
    transfer_queue_log("kept");
    EXPECT_FALSE(fs::exists(old));
    const uint64_t kept = fs::file_size(log);
    EXPECT_GT(kept, limit);  // exactly 5 MiB is appended to

    // The file is now over the limit, so this call moves it aside whole and starts a new log
    // holding just this line.
    transfer_queue_log("rotated");
    ASSERT_TRUE(fs::exists(old));
    EXPECT_EQ(fs::file_size(old), kept);
    EXPECT_TRUE(std::regex_match(test::read_file(log), std::regex("[0-9]+ rotated\n")));

    // A planted link is not followed, and the link's target is untouched.
    fs::remove(log);
    test::write_file(tmp / "victim", "precious");
    fs::create_symlink(tmp / "victim", log);
    transfer_queue_log("through a link");
    EXPECT_EQ(test::read_file(tmp / "victim"), "precious");

    // Only root may give a file to another user, so the foreign-owner case is left out for
    // ordinary accounts.
    if (::geteuid() == 0) {
        fs::remove(log);
        test::write_file(log, "theirs\n");
        ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
        transfer_queue_log("not mine");
        EXPECT_EQ(test::read_file(log), "theirs\n");
    }
}

}  // namespace
}  // namespace vashel
