/*
 * Checks directory watches end to end: the tests start watches on temporary directories, change
 * files there and look at when events reach the sink. Watcher threads append to TimedSink under
 * its mutex, while the test thread reads copies or waits on the condition variable. The fixture
 * remembers the ids it started and stops them in TearDown, before the sink goes away. Where a test
 * expects silence, it sleeps longer than the 300 ms throttle interval, so that a held-back
 * trailing event would have shown up too.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/events.h"
#include "fs_watch/internal/dir_watcher.h"
#include "fs_watch/watch_registry.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each event arrived.
class TimedSink : public EventSink {
  public:
    // Called on a watcher thread. The time is taken under the lock, so the stored times never run
    // backwards.
    void emit(std::string_view name, Json) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace_back(std::string(name), Clock::now());
        m_cv.notify_all();
    }
    // Returns a copy, so callers can compare times without holding the lock that emit needs.
    std::vector<Clock::time_point> times(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Clock::time_point> out;
        for (const auto& [n, t] : m_events) {
            if (n == name) out.push_back(t);
        }
        return out;
    }
    // True once at least `count` events of `name` have arrived, counting those from before the
    // call; false if the timeout passes first.
    bool wait_for(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (times(name).size() < count) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                // times() locks the same non-recursive mutex, so it has to be released first. The
                // recount also finds an event that came between the last count and the wait.
                lock.unlock();
                return times(name).size() >= count;
            }
        }
        return true;
    }
    // Waits until no event of `name` came for `quiet`, at most `limit`.
    void settle(const std::string& name, std::chrono::milliseconds quiet,
                std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            auto t = times(name);
            // No event at all counts as quiet too. The second sleep and recount catch an event
            // that was still due, so callers pass a `quiet` above 300 ms.
            if ((t.empty() || Clock::now() - t.back() >= quiet)) {
                std::this_thread::sleep_for(quiet);
                if (times(name).size() == t.size()) return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, Clock::time_point>> m_events;
};

// User plus system time of the whole process, so a spinning watcher thread shows up even while the
// test thread sleeps.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Watch : public ::testing::Test {
  protected:
    // The id is remembered only after a successful start. An id started twice is listed twice,
    // which is harmless because stopping an unknown id succeeds.
    void start(const fs::path& dir, const std::string& id) {
        auto started = start_watch_dir(dir.string(), id);
        ASSERT_TRUE(started.has_value()) << started.error();
        m_ids.push_back(id);
    }
    void TearDown() override {
        for (const auto& id : m_ids)
            EXPECT_TRUE(stop_watch_dir(id).has_value());
    }
    size_t count(const std::string& id) { return m_sink.times("fs-change:" + id).size(); }

    // Declared before m_scope, which points to it, so the sink is destroyed after the scope.
    TimedSink m_sink;
    ScopedEventSink m_scope{&m_sink};
    test::TempDir m_tmp;
    std::vector<std::string> m_ids;
};

TEST_F(Watch, EachKindOfChangeAmongTheEntriesPushes) {
    const struct {
        const char* what;
        // Plain function pointers suffice because the lambdas below capture nothing.
        void (*prepare)(const fs::path&);
        void (*change)(const fs::path&);
    } cases[] = {
        {"create", [](const fs::path&) {},
         [](const fs::path& d) { test::write_file(d / "f", "x"); }},
        {"write", [](const fs::path& d) { test::write_file(d / "f", "x"); },
         [](const fs::path& d) { std::ofstream(d / "f", std::ios::app) << "more"; }},
        {"chmod", [](const fs::path& d) { test::write_file(d / "f", "x"); },
         [](const fs::path& d) { ::chmod((d / "f").c_str(), 0600); }},
        {"rename", [](const fs::path& d) { test::write_file(d / "f", "x"); },
         [](const fs::path& d) { fs::rename(d / "f", d / "g"); }},
        {"delete", [](const fs::path& d) { test::write_file(d / "f", "x"); },
         [](const fs::path& d) { fs::remove(d / "f"); }},
        {"subdirectory", [](const fs::path&) {},
         [](const fs::path& d) { fs::create_directory(d / "sub"); }},
    };
    // A directory and id per case keep a late event of one case from satisfying the next.
    // `prepare` runs before the watch starts, so its own writes are not what pushes.
    for (const auto& c : cases) {
        const fs::path dir = m_tmp / c.what;
        fs::create_directory(dir);
        c.prepare(dir);
        start(dir, c.what);
        c.change(dir);
        EXPECT_TRUE(m_sink.wait_for(std::string("fs-change:") + c.what, 1, 3s)) << c.what;
    }
}

TEST_F(Watch, ReadsAndDeeperChangesPushNothing) {
    fs::create_directories(m_tmp / "sub");
    test::write_file(m_tmp / "f", "content");
    start(m_tmp.path(), "quiet");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(test::read_file(m_tmp / "f"), "content");
        test::write_file(m_tmp / "sub" / ("deep" + std::to_string(i)), "x");
        fs::remove(m_tmp / "sub" / ("deep" + std::to_string(i)));
    }
    // Twice the throttle interval, enough for an immediate and a trailing event to arrive.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(count("quiet"), 0u);
}

TEST_F(Watch, TwoIdsReplacingAndStopping) {
    fs::create_directories(m_tmp / "a");
    fs::create_directories(m_tmp / "b");
    start(m_tmp / "a", "one");
    start(m_tmp / "a", "two");
    test::write_file(m_tmp / "a/x", "");
    EXPECT_TRUE(m_sink.wait_for("fs-change:one", 1, 3s));
    EXPECT_TRUE(m_sink.wait_for("fs-change:two", 1, 3s));

    // "one" now watches b: a's changes no longer reach it.
    start(m_tmp / "b", "one");
    // Lets pending events arrive first, so that the count taken next is a stable baseline.
    m_sink.settle("fs-change:one", 400ms, 5s);
    const size_t before = count("one");
    test::write_file(m_tmp / "a/y", "");
    EXPECT_TRUE(m_sink.wait_for("fs-change:two", 2, 3s));
    EXPECT_EQ(count("one"), before);
    test::write_file(m_tmp / "b/z", "");
    EXPECT_TRUE(m_sink.wait_for("fs-change:one", before + 1, 3s));

    ASSERT_TRUE(stop_watch_dir("two").has_value());
    m_sink.settle("fs-change:two", 400ms, 5s);
    const size_t stopped = count("two");
    test::write_file(m_tmp / "a/w", "");
    // Longer than the throttle interval, so a trailing event of the stopped watch would be counted
    // as well.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("two"), stopped);
    EXPECT_TRUE(stop_watch_dir("never-started").has_value());
}

TEST_F(Watch, MissingPathFailsAndLeavesNoWatch) {
    const std::string missing = (m_tmp / "missing").string();
    auto started = start_watch_dir(missing, "missing");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "failed to watch " + missing + ": No path was found.");
    // Creating the path afterwards shows that the failed start neither retries nor leaves anything
    // waiting for it.
    fs::create_directory(missing);
    test::write_file(fs::path(missing) / "f", "");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count("missing"), 0u);
}

TEST_F(Watch, ABurstEndsWithATrailingEvent) {
    start(m_tmp.path(), "burst");
    test::write_file(m_tmp / "first", "");
    std::this_thread::sleep_for(50ms);
    test::write_file(m_tmp / "second", "");
    m_sink.settle("fs-change:burst", 700ms, 5s);
    auto times = m_sink.times("fs-change:burst");
    // The first file pushes at once. The second comes about 50 ms later, inside the interval, and
    // is held back until about 300 ms, which makes exactly two events.
    ASSERT_EQ(times.size(), 2u);
    // The 20 ms of slack covers the delay between the registry taking its time and the sink taking
    // its own.
    EXPECT_GE(times[1] - times[0], 280ms);
}

TEST_F(Watch, ManyCreationsAtMostOneEventPer300Ms) {
    start(m_tmp.path(), "many");
    for (int i = 0; i < 10000; ++i) {
        // The descriptor closes at the end of each pass, so the loop does not run into the limit
        // on open files.
        ScopedFd fd(::open((m_tmp / ("f" + std::to_string(i))).c_str(),
                           O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
    }
    const auto last_creation = Clock::now();
    m_sink.settle("fs-change:many", 700ms, 20s);
    auto times = m_sink.times("fs-change:many");
    ASSERT_FALSE(times.empty());
    // The final creation must be covered by a push after it, otherwise the front end would keep a
    // stale listing.
    EXPECT_GT(times.back(), last_creation);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 280ms) << i;
}

TEST_F(Watch, KernelQueueOverflowIsPushedAtOnce) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    size_t limit = 0;
    // The test has to create more files than the queue holds, so a very large limit would take too
    // long.
    if (!(limit_file >> limit) || limit > 200000) GTEST_SKIP() << "queue limit unknown or large";
    // Set before the watch starts, so nothing drains the queue while the files are created.
    fs_watch::hold_back_readers_for_tests(true);
    start(m_tmp.path(), "overflow");
    // Every creation queues at least one notification, so 100 files beyond the limit overflow the
    // queue.
    for (size_t i = 0; i < limit + 100; ++i) {
        ScopedFd fd(::open((m_tmp / ("f" + std::to_string(i))).c_str(),
                           O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
    }
    fs_watch::hold_back_readers_for_tests(false);
    m_sink.settle("fs-change:overflow", 700ms, 20s);
    auto times = m_sink.times("fs-change:overflow");
    // The first creation, the overflow right after it (not throttled), the trailing event.
    ASSERT_GE(times.size(), 3u);
    // A gap below the interval shows that the overflow notice bypassed the throttle.
    EXPECT_LT(times[1] - times[0], 280ms);
}

TEST_F(Watch, TheWatchedDirectoryItselfRemoved) {
    const fs::path dir = m_tmp / "gone";
    fs::create_directory(dir);
    start(dir, "gone");
    fs::remove(dir);
    EXPECT_TRUE(m_sink.wait_for("fs-change:gone", 1, 3s));
    m_sink.settle("fs-change:gone", 500ms, 5s);
    const size_t after = count("gone");
    // The watcher idles rather than spinning on its emptied queue.
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(500ms);
    // A spinning thread would use close to 0.5 s of CPU time during that sleep.
    EXPECT_LT(process_cpu_seconds() - cpu_before, 0.1);
    // The watch idles; stopping it still returns at once.
    const auto before_stop = Clock::now();
    ASSERT_TRUE(stop_watch_dir("gone").has_value());
    EXPECT_LT(Clock::now() - before_stop, 2s);
    // One immediate and one trailing event at most: the removal must not keep pushing.
    EXPECT_LE(after, 2u);
}

}  // namespace
}  // namespace vashel
