/*
 * Runs queued functions on two elastic pools and fires timers from one thread. submit() queues a
 * job and either wakes an idle worker or tries to start a thread; a worker takes jobs until it has
 * been idle for the keep-alive time. The timer thread, started by after(), waits for the earliest
 * due time and hands the function to the task pool, so a slow callback does not hold it up.
 * run_together() spreads a list over the blocking pool and the calling thread.
 */
#include "core/runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/thread.h"

namespace vashel {

// A pool whose threads start on demand (when no thread is idle) and leave after a while idle.
class ElasticPool {
  public:
    explicit ElasticPool(std::chrono::seconds keep_alive) : m_keep_alive(keep_alive) {}
    ~ElasticPool() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_cv.notify_all();
        // Worker threads are detached; at process exit nothing waits for them.
    }

    void submit(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // The size less one is the number of jobs queued before this one. With two idle workers
        // and one job already waiting, 2 > 1 and a wake is enough; with one idle worker, 1 > 1
        // fails and a thread is started. A worker that was notified but has not run yet still
        // counts as idle, hence the comparison with the queue.
        if (m_idle > m_jobs.size() - 1) {
            m_cv.notify_one();
            return;
        }
        ++m_threads;
        // Without a new thread the job waits for a worker that is already running.
        if (!start_thread("runtime", [this] { worker(); }).has_value()) --m_threads;
    }

  private:
    void worker() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_jobs.empty()) {
                ++m_idle;
                // The result is the predicate's last value, so a job that arrives just as the time
                // runs out is still taken.
                bool woke = m_cv.wait_for(lock, m_keep_alive,
                                          [&] { return !m_jobs.empty() || m_stopping; });
                --m_idle;
                if (!woke || m_stopping) {
                    --m_threads;
                    return;
                }
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // The job runs without the mutex; otherwise a job calling submit() on its own pool
            // would deadlock.
            lock.unlock();
            try {
                job();
            } catch (...) {
                log_line("vashel", "a runtime task failed");
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    size_t m_idle = 0;
    size_t m_threads = 0;
    bool m_stopping = false;
    std::chrono::seconds m_keep_alive;
};

// The mutex guards all the fields. `due` is sorted by time, so its first entry is the next to
// fire, and several timers may share one time.
struct Runtime::Timers {
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, std::function<void()>>>
        due;
    TimerId next_id = 1;
    bool started = false;
};

Runtime& Runtime::instance() {
    // Never destroyed: detached workers may still touch it while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

Runtime::Runtime()
    : m_tasks(std::make_unique<ElasticPool>(std::chrono::seconds(30))),
      m_blocking(std::make_unique<ElasticPool>(std::chrono::seconds(10))),
      m_timers(std::make_unique<Timers>()) {}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) {
    m_tasks->submit(std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> work) {
    m_blocking->submit(std::move(work));
}

void run_together(std::vector<std::function<void()>> jobs) {
    struct Shared {
        std::vector<std::function<void()>> jobs;
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::condition_variable cv;
        size_t ended = 0;
    };
    // Shared, as a pool thread may take its turn after the caller has returned (finding no job).
    auto shared = std::make_shared<Shared>();
    shared->jobs = std::move(jobs);
    const size_t count = shared->jobs.size();
    auto drain = [](Shared& s) {
        // The atomic increment gives an index to one thread only. With 3 jobs, the fetches 0, 1
        // and 2 run a job and any later fetch ends that thread's loop.
        for (size_t i = s.next++; i < s.jobs.size(); i = s.next++) {
            try {
                s.jobs[i]();
            } catch (...) {
                log_line("vashel", "a job run together failed");
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            // Counted under the mutex the caller waits with, so the last notification cannot fall
            // between its test and its sleep.
            if (++s.ended == s.jobs.size()) s.cv.notify_all();
        }
    };
    // Starts at 1 because the caller is a runner too: 4 jobs ask the pool for 3.
    for (size_t i = 1; i < count; ++i)
        Runtime::instance().spawn_blocking([shared, drain] { drain(*shared); });
    drain(*shared);
    std::unique_lock<std::mutex> lock(shared->mutex);
    // Jobs taken by pool threads may still be running here. An empty list passes at once, 0 being
    // equal to 0.
    shared->cv.wait(lock, [&] { return shared->ended == count; });
}

Runtime::TimerId Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_timers->mutex);
    TimerId id = m_timers->next_id++;
    m_timers->due.emplace(std::chrono::steady_clock::now() + delay,
                          std::make_pair(id, std::move(fn)));
    if (!m_timers->started) {
        m_timers->started = true;
        // The new thread blocks on the mutex held here, and so finds the timer already in the map.
        auto started = start_thread("runtime-timers", [this] {
            std::unique_lock<std::mutex> lock(m_timers->mutex);
            for (;;) {
                if (m_timers->due.empty()) {
                    m_timers->cv.wait(lock);
                    continue;
                }
                auto first = m_timers->due.begin();
                // A wake before the time may mean an earlier timer or a cancellation, so the first
                // entry is chosen afresh.
                if (m_timers->cv.wait_until(lock, first->first) == std::cv_status::no_timeout) {
                    continue;
                }
                // The wait released the mutex, so the entry may be gone or another may be first;
                // both are tested again.
                first = m_timers->due.begin();
                if (first == m_timers->due.end() ||
                    first->first > std::chrono::steady_clock::now()) {
                    continue;
                }
                auto fn = std::move(first->second.second);
                m_timers->due.erase(first);
                spawn(std::move(fn));
            }
        });
        // After a failed start the timer stays queued, and the next after() tries to start the
        // thread again.
        m_timers->started = started.has_value();
    }
    m_timers->cv.notify_all();
    return id;
}

void Runtime::cancel_timer(TimerId id) {
    std::lock_guard<std::mutex> lock(m_timers->mutex);
    // The map is sorted by time, so an id takes a linear search. An unknown id changes nothing,
    // and a function already handed to the pool still runs.
    for (auto it = m_timers->due.begin(); it != m_timers->due.end(); ++it) {
        if (it->second.first == id) {
            m_timers->due.erase(it);
            break;
        }
    }
    m_timers->cv.notify_all();
}

}  // namespace vashel
