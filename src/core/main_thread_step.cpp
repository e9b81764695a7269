/*
 * Hands a step to the installed poster and blocks on a future until it has run or been dropped, or
 * calls it directly when there is no poster or the caller is the main thread.
 */
#include "core/main_thread_step.h"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace vashel {

namespace {

std::atomic<MainThreadPoster> g_poster{nullptr};
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void set_main_thread_poster(MainThreadPoster poster) {
    // Stored first, so a thread that sees the poster also sees this id.
    g_main_thread.store(std::this_thread::get_id());
    g_poster.store(poster);
}

void run_main_thread_step(const std::function<void()>& step) {
    const MainThreadPoster poster = g_poster.load();
    if (poster == nullptr || std::this_thread::get_id() == g_main_thread.load()) {
        step();
        return;
    }
    // Only the posted work holds the promise: work dropped unrun breaks it instead of hanging.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Capturing `step` by reference holds because the caller waits in get() until the work has run
    // or been destroyed.
    poster([done = std::move(done), &step] {
        try {
            step();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace vashel
