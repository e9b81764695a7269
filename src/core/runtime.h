// The shared asynchronous runtime, created on first use and kept for the process: a task pool,
// a blocking pool that grows as needed (some work blocks for minutes), and timers.
// Every member is callable from any thread. Exceptions never escape a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/expected.h"

namespace vashel {

class ElasticPool;

class Runtime {
  public:
    static Runtime& instance();

    // Runs a task (an asynchronous command's body) on the task pool.
    void spawn(std::function<void()> task);

    // Runs blocking work on the blocking pool; a new thread starts when none is idle.
    void spawn_blocking(std::function<void()> work);

    using TimerId = uint64_t;
    // Runs `fn` on the task pool once `delay` has passed, unless cancelled first.
    TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
    void cancel_timer(TimerId id);

    ~Runtime();

  private:
    Runtime();
    struct Timers;
    std::unique_ptr<ElasticPool> m_tasks;
    std::unique_ptr<ElasticPool> m_blocking;
    std::unique_ptr<Timers> m_timers;
};

// Runs the jobs at once, on the calling thread and on the blocking pool, and returns when all
// have ended; a job the pool has not started by the time the caller is free runs on the caller.
// A job that throws is logged and counts as ended.
void run_together(std::vector<std::function<void()>> jobs);

// Runs `work` on the blocking pool and waits for it. When it throws, answers
// `panic_format` filled with the exception's text ("upload task panicked: {}").
template <typename F>
auto run_blocking(std::string panic_format, F work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto failure = std::make_shared<std::string>();
    Runtime::instance().spawn_blocking([promise, failure, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        } catch (const std::exception& e) {
            *failure = e.what();
            promise->set_exception(std::current_exception());
        } catch (...) {
            *failure = "unknown failure";
            promise->set_exception(std::current_exception());
        }
    });
    try {
        return future.get();
    } catch (...) {
        if constexpr (std::is_void_v<R>) {
            return;
        } else {
            return R(unexpected(fmt::format(fmt::runtime(panic_format), *failure)));
        }
    }
}

}  // namespace vashel
