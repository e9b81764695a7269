/*
 * Starts threads whose body is wrapped to set the name and catch exceptions, and counts the CPUs
 * open to the process.
 */
#include "core/thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/log.h"

namespace vashel {

namespace {

std::function<void()> guarded(std::string name, std::function<void()> body) {
    return [name = std::move(name), body = std::move(body)]() mutable {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (const std::exception& e) {
            log_line("vashel", fmt::format("thread {} failed: {}", name, e.what()));
        } catch (...) {
            log_line("vashel", fmt::format("thread {} failed", name));
        }
    };
}

}  // namespace

Expected<std::thread> start_joinable_thread(std::string name, std::function<void()> body) {
    try {
        // The std::thread constructor reports a failed start by throwing, which becomes the error
        // value here.
        return std::thread(guarded(std::move(name), std::move(body)));
    } catch (const std::system_error& e) {
        return unexpected(error_code_text(e.code()));
    } catch (const std::exception& e) {
        return unexpected(e.what());
    }
}

size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
    }
    // hardware_concurrency() may return 0 when the count is unknown.
    return static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()));
}

Status start_thread(std::string name, std::function<void()> body) {
    VASHEL_ASSIGN_OR_RETURN(auto thread, start_joinable_thread(std::move(name), std::move(body)));
    // Destroying a std::thread that is still joinable would terminate the process.
    thread.detach();
    return {};
}

}  // namespace vashel
