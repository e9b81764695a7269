/*
 * Posted calls are queued per key under one mutex, and the first call on an idle queue borrows a
 * pool thread, which drains that queue until it is empty. General calls share one lasting queue,
 * while session queues are made on demand in a map and erased when they run dry. Counts of posted
 * and finished general calls keep the order between queues: a session call is held until the
 * finished count reaches the posted count it was stamped with. One condition variable announces
 * both that progress and the end of a drain, which shut-down waits for.
 */
#include "app/command_executors.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"

namespace vashel {

namespace {

struct Call {
    std::function<void()> work;
    // With 3 general calls posted so far, a session call gets 3 and starts once m_general_finished
    // is at least 3.
    uint64_t after_general = 0;  // general calls that must have finished first
};

struct Serial {
    std::deque<Call> calls;
    bool draining = false;  // a pool thread is running this executor's calls
};

class Executors {
  public:
    static Executors& instance() {
        // Never destroyed: pool threads may still finish a call while the process exits.
        static Executors* executors = new Executors();
        return *executors;
    }

    bool post(const ExecutorKey& key, std::function<void()> work) {
        Serial* serial = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return false;
            const bool general = key.kind == ExecutorKind::General;
            // Map nodes keep their address while other keys come and go, so this pointer outlives
            // the lock; only the queue's own drain erases the entry.
            serial = general ? &m_general : &m_sessions[{key.kind, key.id}];
            serial->calls.push_back(Call{std::move(work), general ? 0 : m_general_posted});
            if (general) ++m_general_posted;
            // The running drain checks the queue again under the lock before it ends, so it will
            // find this call. A second drain would let two calls overlap.
            if (serial->draining) return true;
            serial->draining = true;
            ++m_draining;
        }
        Runtime::instance().spawn_blocking([this, key, serial] { drain(key, serial); });
        return true;
    }

    uint64_t general_mark() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_general_posted;
    }

    void wait_general(uint64_t mark) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_general_finished >= mark; });
    }

    void shut_down(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.wait_for(lock, bound, [&] { return m_draining == 0; });
    }

  private:
    using SessionKey = std::pair<ExecutorKind, std::string>;

    // Runs the executor's calls until none is left; a session executor then leaves the map.
    void drain(const ExecutorKey& key, Serial* serial) {
        const bool general = key.kind == ExecutorKind::General;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!serial->calls.empty()) {
            Call call = std::move(serial->calls.front());
            serial->calls.pop_front();
            // Waiting releases the mutex, so posts go on. General calls carry 0 and pass at once;
            // otherwise they could wait for themselves.
            m_changed.wait(lock, [&] { return m_general_finished >= call.after_general; });
            lock.unlock();
            run(call.work);
            // Captured objects are destroyed while the mutex is free, since a destructor that
            // posts would lock it again.
            call.work = nullptr;
            lock.lock();
            if (general) {
                ++m_general_finished;
                m_changed.notify_all();
            }
        }
        serial->draining = false;
        // The same lock hold saw the queue empty, so no post can slip in between. `serial` dangles
        // from here on.
        if (!general) m_sessions.erase({key.kind, key.id});
        --m_draining;
        m_changed.notify_all();
    }

    static void run(const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            // A body's failures are its reply; nothing may end the executor.
            log_line("vashel", "a command call failed outside its body");
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Serial m_general;
    std::map<SessionKey, Serial> m_sessions;
    uint64_t m_general_posted = 0;
    uint64_t m_general_finished = 0;
    size_t m_draining = 0;
    bool m_stopping = false;
};

}  // namespace

bool post_to_executor(const ExecutorKey& key, std::function<void()> work) {
    return Executors::instance().post(key, std::move(work));
}

uint64_t general_executor_mark() {
    return Executors::instance().general_mark();
}

void wait_for_general_executor(uint64_t mark) {
    Executors::instance().wait_general(mark);
}

void shut_down_executors(std::chrono::milliseconds bound) {
    Executors::instance().shut_down(bound);
}

}  // namespace vashel
