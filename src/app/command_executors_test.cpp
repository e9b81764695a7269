// The serial executors of the synchronous commands: order within one executor, executors that
// do not wait for each other, the rule that a session's call waits for the general calls posted
// before it, and shut-down (in a child process, since it is for good).
#include "app/command_executors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vashel {
namespace {

using namespace std::chrono_literals;

// A flag that calls wait on (each wait bounded) until the test raises it.
class Signal {
  public:
    // Notifies under the lock: a waiter may destroy the signal as soon as it wakes.
    void raise() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_raised = true;
        m_cv.notify_all();
    }
    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return m_raised; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_raised = false;
};

// Counts finished calls; waits (bounded) for a number of them.
class Countdown {
  public:
    void done() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done;
        m_cv.notify_all();
    }
    bool wait_for(int count, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return m_done >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_done = 0;
};

TEST(CommandExecutors, CallsOnOneExecutorRunOneAtATimeInPostingOrder) {
    const ExecutorKey keys[] = {{ExecutorKind::General, ""},
                                {ExecutorKind::Terminal, "order"},
                                {ExecutorKind::Sftp, "order"},
                                {ExecutorKind::Ftp, "order"}};
    constexpr int kCalls = 300;
    for (const ExecutorKey& key : keys) {
        SCOPED_TRACE(static_cast<int>(key.kind));
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::vector<int> order;
        Countdown finished;
        for (int i = 0; i < kCalls; ++i) {
            ASSERT_TRUE(post_to_executor(key, [&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                if (i % 50 == 0) std::this_thread::sleep_for(5ms);
                order.push_back(i);
                running.fetch_sub(1);
                finished.done();
            }));
        }
        ASSERT_TRUE(finished.wait_for(kCalls, 20s));
        EXPECT_FALSE(overlapped.load());
        ASSERT_EQ(order.size(), size_t(kCalls));
        for (int i = 0; i < kCalls; ++i)
            ASSERT_EQ(order[i], i);
    }
}

// One id under several kinds is several executors; a blocked call holds up only its own.
TEST(CommandExecutors, ABlockedCallHoldsUpOnlyItsOwnExecutor) {
    Signal release;
    Signal blocked_started;
    ASSERT_TRUE(post_to_executor({ExecutorKind::Terminal, "a"}, [&] {
        blocked_started.raise();
        release.wait(20s);
    }));
    ASSERT_TRUE(blocked_started.wait(10s));
    std::atomic<bool> queued_behind_ran{false};
    Countdown behind;
    ASSERT_TRUE(post_to_executor({ExecutorKind::Terminal, "a"}, [&] {
        queued_behind_ran = true;
        behind.done();
    }));
    const ExecutorKey others[] = {{ExecutorKind::Terminal, "b"},
                                  {ExecutorKind::Sftp, "a"},
                                  {ExecutorKind::Ftp, "a"},
                                  {ExecutorKind::General, ""}};
    Countdown answered;
    for (const ExecutorKey& key : others)
        ASSERT_TRUE(post_to_executor(key, [&] { answered.done(); }));
    EXPECT_TRUE(answered.wait_for(4, 10s)) << "another executor waited for the blocked call";
    EXPECT_FALSE(queued_behind_ran.load());
    release.raise();
    EXPECT_TRUE(behind.wait_for(1, 10s));
}

TEST(CommandExecutors, SessionCallsWaitForEarlierGeneralCalls) {
    std::mutex log_mutex;
    std::vector<std::string> log;
    auto note = [&](std::string entry) {
        std::lock_guard<std::mutex> lock(log_mutex);
        log.push_back(std::move(entry));
    };
    Signal release;
    Countdown finished;
    // Posted before the general call: not held by it.
    ASSERT_TRUE(post_to_executor({ExecutorKind::Sftp, "early"}, [&] {
        note("early session call");
        finished.done();
    }));
    ASSERT_TRUE(post_to_executor({ExecutorKind::General, ""}, [&] {
        release.wait(20s);
        note("general call");
        finished.done();
    }));
    const uint64_t mark = general_executor_mark();
    ASSERT_TRUE(post_to_executor({ExecutorKind::Terminal, "late"}, [&] {
        note("late session call");
        finished.done();
    }));
    std::thread task([&] {
        wait_for_general_executor(mark);
        note("task after mark");
        finished.done();
    });
    EXPECT_TRUE(finished.wait_for(1, 10s));
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        EXPECT_EQ(log, std::vector<std::string>{"early session call"});
    }
    release.raise();
    EXPECT_TRUE(finished.wait_for(4, 10s));
    task.join();
    std::lock_guard<std::mutex> lock(log_mutex);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "general call");
}

// Shut-down lets queued calls finish, waits no longer than its bound for a stuck one, and
// refuses later calls. Exit codes name the failed check.
TEST(CommandExecutorsDeathTest, ShutDownFinishesQueuedCallsWithinItsBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> saved{false};
            Signal never;
            (void)post_to_executor({ExecutorKind::General, ""}, [&] {
                std::this_thread::sleep_for(200ms);
                saved = true;
            });
            (void)post_to_executor({ExecutorKind::Ftp, "stuck"}, [&] { never.wait(30s); });
            const auto started = std::chrono::steady_clock::now();
            shut_down_executors(1500ms);
            const auto took = std::chrono::steady_clock::now() - started;
            if (!saved.load()) std::_Exit(2);
            if (took < 1s || took > 10s) std::_Exit(3);
            if (post_to_executor({ExecutorKind::General, ""}, [] {})) std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vashel
