// Our own connection pool: a maximum size and no minimum, a bounded acquire wait served in
// arrival order, idle and lifetime limits, a check round trip before a connection is reused, and
// connections that come back clean (an open transaction rolled back). Thread-safe; the pool
// lives as long as any handle or handed-out connection. No lock is held during network work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/expected.h"
#include "db/internal/db_connection.h"

namespace vashel::db {

struct DbPoolOptions {
    size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::milliseconds idle_timeout{600000};
    std::chrono::milliseconds max_lifetime{1800000};
};

class DbPoolCore;

// A connection handed out by a pool; goes back (or is closed) when destroyed.
class PooledConnection {
  public:
    PooledConnection(std::shared_ptr<DbPoolCore> pool, DbConnection conn,
                     std::chrono::steady_clock::time_point created);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept = default;
    ~PooledConnection();

    DbConnection& operator*() { return *m_conn; }
    DbConnection* operator->() { return &*m_conn; }
    // Closes the connection instead of returning it.
    void discard();

  private:
    std::shared_ptr<DbPoolCore> m_pool;
    std::optional<DbConnection> m_conn;
    std::chrono::steady_clock::time_point m_created;
};

class DbPoolCore : public std::enable_shared_from_this<DbPoolCore> {
  public:
    // Builds the pool and opens its first connection at once (retrying refused attempts within
    // the acquire time-out). The error is the library's text.
    static Expected<std::shared_ptr<DbPoolCore>> build(DbConnectOptions options,
                                                       DbPoolOptions pool_options);
    ~DbPoolCore();

    DbDriver driver() const { return m_driver; }
    // Waits at most the acquire time-out, in arrival order.
    Expected<PooledConnection> acquire();

    // For tests: connections open now, and idle among them.
    size_t open_count();
    size_t idle_count();

    DbPoolCore(DbConnectOptions options, DbPoolOptions pool_options);

  private:
    friend class PooledConnection;
    struct Idle {
        DbConnection conn;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point idle_since;
    };
    using Clock = std::chrono::steady_clock;

    Expected<DbConnection> connect_with_retry(Clock::time_point deadline);
    // Closes idle connections past their limits from time to time, while the pool lives.
    void schedule_reaper();
    void release(DbConnection conn, Clock::time_point created);
    // Removes idle connections past their limits (under the lock); they are closed by the caller.
    std::vector<DbConnection> take_expired(Clock::time_point now);

    DbDriver m_driver;
    DbConnectOptions m_options;
    DbPoolOptions m_pool_options;
    // One waiting acquire; only the head of the queue is woken when something changes.
    struct Waiter {
        std::condition_variable cv;
    };
    void wake_head();  // under m_mutex

    std::mutex m_mutex;
    std::deque<Idle> m_idle;
    size_t m_open = 0;
    std::deque<Waiter*> m_queue;
    // An in-memory SQLite database lives as long as one connection to it: this one.
    std::optional<DbConnection> m_anchor;
};

}  // namespace vashel::db
