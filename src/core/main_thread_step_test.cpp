// The main-thread seam with a stand-in main thread that serves posted work from a queue: where a
// step runs, that its failure reaches the caller, and that work dropped unrun ends the wait.
#include "core/main_thread_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vashel {
namespace {

using namespace std::chrono_literals;

// The stand-in main loop: posted work runs on its thread in posting order; or is dropped.
struct FakeMainLoop {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool drop = false;
    bool stop = false;
};

FakeMainLoop& loop() {
    static FakeMainLoop instance;
    return instance;
}

void fake_post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(loop().mutex);
    if (loop().drop) return;  // destroyed unrun, as by a loop that has ended
    loop().work.push_back(std::move(work));
    loop().cv.notify_all();
}

class MainThreadStep : public ::testing::Test {
  protected:
    void SetUp() override {
        std::promise<void> installed;
        m_main = std::thread([&] {
            m_main_id = std::this_thread::get_id();
            set_main_thread_poster(fake_post);
            installed.set_value();
            std::unique_lock<std::mutex> lock(loop().mutex);
            // Bounded: the test ends the loop in TearDown.
            while (!loop().stop) {
                loop().cv.wait_for(lock, 100ms);
                while (!loop().work.empty()) {
                    auto next = std::move(loop().work.front());
                    loop().work.pop_front();
                    lock.unlock();
                    next();
                    lock.lock();
                }
            }
        });
        installed.get_future().wait();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(loop().mutex);
            loop().stop = true;
            loop().drop = false;
            loop().cv.notify_all();
        }
        m_main.join();
        loop().stop = false;
        set_main_thread_poster(nullptr);
    }

    std::thread m_main;
    std::thread::id m_main_id;
};

TEST_F(MainThreadStep, RunsOnTheMainThreadAndInlineThere) {
    std::thread::id ran_on;
    run_main_thread_step([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, m_main_id);

    // A step asked for from the main thread runs at once instead of waiting for itself.
    std::thread::id nested_on;
    run_main_thread_step(
        [&] { run_main_thread_step([&] { nested_on = std::this_thread::get_id(); }); });
    EXPECT_EQ(nested_on, m_main_id);
}

TEST_F(MainThreadStep, FailuresReachTheCaller) {
    EXPECT_THROW(run_main_thread_step([] { throw std::runtime_error("step failed"); }),
                 std::runtime_error);
    {
        std::lock_guard<std::mutex> lock(loop().mutex);
        loop().drop = true;
    }
    // Work the loop drops unrun ends the wait with an error, not a hang.
    EXPECT_THROW(run_main_thread_step([] {}), std::future_error);
}

TEST(MainThreadStepWithoutPoster, RunsOnTheCaller) {
    set_main_thread_poster(nullptr);
    std::thread::id ran_on;
    std::thread other([&] { run_main_thread_step([&] { ran_on = std::this_thread::get_id(); }); });
    const std::thread::id other_id = other.get_id();
    other.join();
    EXPECT_EQ(ran_on, other_id);
}

}  // namespace
}  // namespace vashel
