/*
 * Lends out a bounded set of database connections, serving callers in order of arrival. Building a
 * pool opens the first connection up front; a caller then takes an idle one or opens another while
 * the count is under the limit. The handle it gets returns the connection on destruction, through
 * release(), which parks it in the idle list or closes it. One mutex guards the waiting queue, the
 * idle list and the open count, and it is let go while a connection is opened, checked or rolled
 * back. Changes that free a place wake the waiter at the head of the queue.
 */
#include <algorithm>
#include <thread>

#include "core/runtime.h"
#include "db/internal/db_pool.h"

namespace vashel::db {

PooledConnection::PooledConnection(std::shared_ptr<DbPoolCore> pool, DbConnection conn,
                                   std::chrono::steady_clock::time_point created)
    : m_pool(std::move(pool)), m_conn(std::move(conn)), m_created(created) {}

PooledConnection::~PooledConnection() {
    // After discard() m_conn is empty, so nothing is handed back and m_open is not lowered a
    // second time.
    if (m_pool && m_conn) m_pool->release(std::move(*m_conn), m_created);
}

// Closes the connection before taking the lock, then lowers m_open, which lets the head waiter
// open a new one. A second call finds m_conn empty and returns.
void PooledConnection::discard() {
    if (!m_conn) return;
    (void)m_conn->close();
    m_conn.reset();
    std::lock_guard<std::mutex> lock(m_pool->m_mutex);
    --m_pool->m_open;
    m_pool->wake_head();
}

// The caller must hold m_mutex. Waiters sleep on their own condition variables, so waking just the
// front one keeps the order of arrival.
void DbPoolCore::wake_head() {
    if (!m_queue.empty()) m_queue.front()->cv.notify_one();
}

DbPoolCore::DbPoolCore(DbConnectOptions options, DbPoolOptions pool_options)
    : m_driver(options_driver(options)),
      m_options(std::move(options)),
      m_pool_options(pool_options) {
    // With a limit of 0, `m_open < max_connections` could not hold and acquire() would wait until
    // its time-out.
    if (m_pool_options.max_connections == 0) m_pool_options.max_connections = 1;
}

DbPoolCore::~DbPoolCore() {
    for (Idle& idle : m_idle)
        (void)idle.conn.close();
    if (m_anchor) (void)m_anchor->close();
}

Expected<std::shared_ptr<DbPoolCore>> DbPoolCore::build(DbConnectOptions options,
                                                        DbPoolOptions pool_options) {
    auto pool = std::make_shared<DbPoolCore>(std::move(options), pool_options);
    const auto deadline = Clock::now() + pool->m_pool_options.acquire_timeout;
    const auto* sqlite = std::get_if<SqliteConnectOptions>(&pool->m_options);
    if (sqlite != nullptr && sqlite->memory) {
        // SQLite drops an in-memory database when its last connection closes. The anchor stays
        // open for the pool's life to hold the data, and m_open does not count it.
        VASHEL_ASSIGN_OR_RETURN(DbConnection anchor, DbConnection::open(pool->m_options));
        pool->m_anchor.emplace(std::move(anchor));
    }
    VASHEL_ASSIGN_OR_RETURN(DbConnection first, pool->connect_with_retry(deadline));
    const auto now = Clock::now();
    pool->m_open = 1;
    pool->m_idle.push_back(Idle{std::move(first), now, now});
    pool->schedule_reaper();
    return pool;
}

void DbPoolCore::schedule_reaper() {
    const auto limit = std::min(m_pool_options.idle_timeout, m_pool_options.max_lifetime);
    // A quarter of the shorter limit, but at least 20 ms: a limit of 100 ms gives a pass every 25
    // ms.
    const auto every = std::max(std::chrono::milliseconds(20), limit / 4);
    // A weak pointer, so that the pending timer does not keep a dropped pool alive; the chain ends
    // when the lock fails.
    std::weak_ptr<DbPoolCore> weak = weak_from_this();
    Runtime::instance().after(every, [weak] {
        auto pool = weak.lock();
        if (!pool) return;
        std::vector<DbConnection> expired;
        {
            std::lock_guard<std::mutex> lock(pool->m_mutex);
            expired = pool->take_expired(Clock::now());
            if (!expired.empty()) pool->wake_head();
        }
        for (DbConnection& c : expired)
            (void)c.close();
        pool->schedule_reaper();
    });
}

Expected<DbConnection> DbPoolCore::connect_with_retry(Clock::time_point deadline) {
    auto backoff = std::chrono::milliseconds(20);
    for (;;) {
        ConnectFailure failure;
        auto conn = DbConnection::open(m_options, &failure);
        if (conn.has_value()) return conn;
        const auto now = Clock::now();
        // Gives up when the next pause would reach the deadline, and returns the last error.
        // Pauses run 20, 40, 80 ms and so on up to 1000 ms.
        if (!failure.retryable || now + backoff >= deadline) return conn;
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
}

// The caller must hold m_mutex and close the returned connections itself; they are already off
// m_open.
std::vector<DbConnection> DbPoolCore::take_expired(Clock::time_point now) {
    std::vector<DbConnection> expired;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        if (now - it->idle_since >= m_pool_options.idle_timeout ||
            now - it->created >= m_pool_options.max_lifetime) {
            expired.push_back(std::move(it->conn));
            it = m_idle.erase(it);
            --m_open;
        } else {
            ++it;
        }
    }
    return expired;
}

Expected<PooledConnection> DbPoolCore::acquire() {
    const auto deadline = Clock::now() + m_pool_options.acquire_timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    Waiter self;
    // `self` lives on this stack frame, so each way out has to take it off the queue first.
    m_queue.push_back(&self);
    auto leave_queue = [&] {
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &self));
        wake_head();
    };
    for (;;) {
        std::vector<DbConnection> expired = take_expired(Clock::now());
        if (!expired.empty()) {
            lock.unlock();
            for (DbConnection& c : expired)
                (void)c.close();
            lock.lock();
            wake_head();
            continue;
        }
        const bool first = !m_queue.empty() && m_queue.front() == &self;
        if (first && !m_idle.empty()) {
            // Takes the connection returned last, so the ones at the front go unused and can reach
            // the idle limit.
            Idle idle = std::move(m_idle.back());
            m_idle.pop_back();
            leave_queue();
            lock.unlock();
            if (idle.conn.check().has_value()) {
                return PooledConnection(shared_from_this(), std::move(idle.conn), idle.created);
            }
            // Failed its check: dropped; open another in its place.
            (void)idle.conn.close();
            lock.lock();
            --m_open;
            // Back to the front, since this caller already had its turn when the idle connection
            // failed its check.
            m_queue.push_front(&self);
            continue;
        }
        if (first && m_open < m_pool_options.max_connections) {
            // Reserves the place before unlocking, so that callers running meanwhile cannot pass
            // the limit; a failed connect gives it back.
            ++m_open;
            leave_queue();
            lock.unlock();
            auto conn = connect_with_retry(deadline);
            if (!conn.has_value()) {
                std::lock_guard<std::mutex> relock(m_mutex);
                --m_open;
                wake_head();
                return unexpected(std::move(conn).error());
            }
            return PooledConnection(shared_from_this(), std::move(conn).value(), Clock::now());
        }
        if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            Clock::now() >= deadline) {
            leave_queue();
            return unexpected("pool timed out while waiting for an open connection");
        }
    }
}

void DbPoolCore::release(DbConnection conn, Clock::time_point created) {
    bool keep = true;
    if (conn.in_transaction()) {
        // Comes back clean: whatever was left open is rolled back, or the connection goes.
        keep = conn.command("ROLLBACK").has_value() && !conn.in_transaction();
    }
    const auto now = Clock::now();
    if (now - created >= m_pool_options.max_lifetime) keep = false;
    if (!keep) {
        (void)conn.close();
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_open;
        wake_head();
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // `created` is passed on unchanged, so the lifetime counts from the opening and not from the
    // latest return.
    m_idle.push_back(Idle{std::move(conn), created, now});
    wake_head();
}

size_t DbPoolCore::open_count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

size_t DbPoolCore::idle_count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
}

}  // namespace vashel::db
