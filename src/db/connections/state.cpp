/*
 * Holds the process-wide state of the database client and turns saved connection parameters into
 * open pools. Client settings are read from the config and kept for a short time, and metadata
 * answers sit in a bounded cache; both take their time from one replaceable clock. A pool request
 * looks in the pool registry first. On a miss it needs an input already registered under the
 * config id, from which it builds driver options and opens the pool. No registry lock is held
 * while connecting, so two callers may build the same pool, and the one registered first wins.
 */
#include <fmt/format.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include "db/internal/db_options.h"
#include "db/internal/db_state.h"

namespace vashel::db {

namespace {

// Empty until a test sets it, and then now_seconds() reads the system clock. No lock guards it, so
// it must be set while no other thread reads the time.
std::function<uint64_t()>& clock_source() {
    static std::function<uint64_t()> source;
    return source;
}

// Whole seconds since the Unix epoch; a clock before it reads 0.
uint64_t now_seconds() {
    if (clock_source()) return clock_source()();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

struct SettingsEntry {
    DbClientSettings settings;
    uint64_t read_at = 0;
};

LockedRegistry<std::optional<SettingsEntry>>& settings_cache() {
    // Allocated once and not freed, so the cache stays usable for threads that still run during
    // static destruction. The other registries here do the same.
    static auto* cache = new LockedRegistry<std::optional<SettingsEntry>>("settings lock failed");
    return *cache;
}

struct CacheEntry {
    std::string value;
    uint64_t fetched_at = 0;
};
using CacheMap = std::map<std::string, CacheEntry>;

LockedRegistry<CacheMap>& metadata_cache() {
    static auto* cache = new LockedRegistry<CacheMap>("metadata cache lock failed");
    return *cache;
}

constexpr uint64_t kMetadataFreshSeconds = 300;
constexpr size_t kMetadataMaxEntries = 512;

// Gives 0 when `then` lies ahead, as after the clock was set back. With now 100 and then 130 a
// plain unsigned subtraction would wrap to a huge age and expire the entry.
uint64_t age(uint64_t now, uint64_t then) {
    return now > then ? now - then : 0;
}

}  // namespace

// Clamps the pool size to 1..20 and the page size to 1..1000, so 0 becomes 1 and a pool size of 30
// becomes 20. The query time-out passes through unchanged.
DbClientSettings bound_db_settings(DbClientSettings s) {
    s.max_pool_size_per_connection =
        std::clamp<uint16_t>(s.max_pool_size_per_connection, uint16_t{1}, uint16_t{20});
    s.default_page_size = std::clamp<uint16_t>(s.default_page_size, uint16_t{1}, uint16_t{1000});
    return s;
}

DbClientSettings read_db_settings() {
    // Taken before the config is loaded, so the entry's age also covers the loading time.
    const uint64_t now = now_seconds();
    {
        bool poisoned = false;
        // The poisoned flag is not looked at: the entry is replaced as a whole, and a failed lock
        // must not stop settings from being read.
        auto guard = settings_cache().lock_even_if_poisoned(poisoned);
        if (*guard && age(now, (*guard)->read_at) <= 30) return (*guard)->settings;
    }
    DbClientSettings settings;
    auto loaded = load_config();
    if (loaded.has_value()) {
        settings = bound_db_settings(loaded->db_client_settings);
    } else {
        // A config that fails to load gives these values, and they are cached like loaded ones. A
        // repaired file is therefore noticed once the entry is more than 30 seconds old.
        settings.max_pool_size_per_connection = 5;
        settings.default_page_size = 100;
        settings.query_timeout_ms = 30000;
    }
    bool poisoned = false;
    auto guard = settings_cache().lock_even_if_poisoned(poisoned);
    *guard = SettingsEntry{settings, now};
    return settings;
}

void set_db_clock_for_tests(std::function<uint64_t()> seconds) {
    clock_source() = std::move(seconds);
}

void db_settings_cache_clear_for_test() {
    bool poisoned = false;
    auto guard = settings_cache().lock_even_if_poisoned(poisoned);
    guard->reset();
}

LockedRegistry<PoolMap>& pool_registry() {
    static auto* registry = new LockedRegistry<PoolMap>("pool lock failed");
    return *registry;
}

LockedRegistry<InputMap>& input_registry() {
    static auto* registry = new LockedRegistry<InputMap>("inputs lock failed");
    return *registry;
}

// Returned by reference without a lock. db_get_or_create_pool() copies it, so a change reaches
// pools built later and leaves existing ones alone.
DbPoolOptions& pool_options_template() {
    static DbPoolOptions options;
    return options;
}

// The client libraries take C strings, which would end at an embedded NUL and connect with a
// shortened value. For SQLite just the host is checked, since it holds the location.
Status check_connect_fields(const DbConnectionInput& input, DbDriver driver) {
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (driver == DbDriver::Sqlite) {
        if (has_nul(input.host)) return unexpected("location contains a NUL character");
        return {};
    }
    if (has_nul(input.host)) return unexpected("host contains a NUL character");
    if (has_nul(input.user)) return unexpected("user contains a NUL character");
    if (input.password && has_nul(*input.password))
        return unexpected("password contains a NUL character");
    if (input.database && has_nul(*input.database))
        return unexpected("database contains a NUL character");
    return {};
}

// Driver names must match exactly, so "Postgres" is refused. `nul_prefix` goes before the field
// errors of the two network drivers; SQLite errors have their own fixed prefix.
Expected<DriverOptions> driver_options(const DbConnectionInput& input,
                                       std::string_view nul_prefix) {
    DbDriver driver;
    if (input.driver == "postgres") {
        driver = DbDriver::Postgres;
    } else if (input.driver == "mysql") {
        driver = DbDriver::MySql;
    } else if (input.driver == "sqlite") {
        driver = DbDriver::Sqlite;
    } else {
        return unexpected(fmt::format("Unsupported database driver: {}", input.driver));
    }
    if (driver == DbDriver::Sqlite) {
        if (auto st = check_connect_fields(input, driver); !st.has_value()) {
            return unexpected(fmt::format("Invalid connection string: {}", st.error()));
        }
        auto options = sqlite_connect_options(input.host);
        if (!options.has_value()) {
            return unexpected(fmt::format("Invalid connection string: {}", options.error()));
        }
        return DriverOptions{driver, std::move(options).value()};
    }
    if (auto st = check_connect_fields(input, driver); !st.has_value()) {
        return unexpected(fmt::format("{}{}", nul_prefix, st.error()));
    }
    if (driver == DbDriver::Postgres) return DriverOptions{driver, pg_connect_options(input)};
    return DriverOptions{driver, mysql_connect_options(input)};
}

void bound_connect_time(DbConnectOptions& options, const DbPoolOptions& pool) {
    // The cast cuts to whole seconds: 2500 ms gives 2, and 500 ms gives 0, which is raised to 2.
    // The floor matters because libpq takes a connect_timeout of 0 as waiting without limit.
    const auto timeout_s = static_cast<unsigned>(std::max<int64_t>(
        2, std::chrono::duration_cast<std::chrono::seconds>(pool.acquire_timeout).count()));
    if (auto* pg = std::get_if<PgConnectOptions>(&options)) {
        pg->params.emplace_back("connect_timeout", std::to_string(timeout_s));
    } else if (auto* my = std::get_if<MySqlConnectOptions>(&options)) {
        my->connect_timeout_s = timeout_s;
    }
}

Expected<DbPool> db_get_or_create_pool(const std::string& config_id, const std::string& database,
                                       size_t max_connections) {
    const std::string key = config_id + "::" + database;
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, pool_registry().lock());
        // An existing pool is returned as it is; `max_connections` has an effect just when the
        // pool is created here.
        if (auto it = guard->find(key); it != guard->end()) return it->second;
    }
    DbConnectionInput input;
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, input_registry().lock());
        auto it = guard->find(config_id);
        if (it == guard->end()) return unexpected(fmt::format("not connected: {}", config_id));
        input = it->second;
    }
    // Changes the local copy, so one saved connection can serve pools for several databases.
    input.database = database;
    VASHEL_ASSIGN_OR_RETURN(DriverOptions built, driver_options(input, "Failed to create pool: "));
    DbPoolOptions options = pool_options_template();
    options.max_connections = max_connections;
    // The first connection must open within the acquire time-out.
    bound_connect_time(built.options, options);
    auto core = DbPoolCore::build(std::move(built.options), options);
    if (!core.has_value()) {
        return unexpected(fmt::format("Failed to create pool: {}", core.error()));
    }
    DbPool pool{built.driver, std::move(core).value()};
    DbPool registered;
    {
        auto guard = pool_registry().lock();
        if (!guard.has_value()) return unexpected(guard.error());  // the new pool closes here
        // emplace() keeps an entry that another caller registered in the meantime, and that one is
        // returned. The pool built here then closes at the end of the function, after the registry
        // lock is released.
        auto [it, inserted] = guard.value()->emplace(key, pool);
        registered = it->second;
    }
    return registered;
}

// A failed lock counts as a miss. An entry stays fresh up to an age of 300 seconds inclusive; an
// older one is erased when it is asked for.
std::optional<std::string> db_metadata_cache_get(const std::string& key) {
    auto guard = metadata_cache().lock();
    if (!guard.has_value()) return std::nullopt;
    CacheMap& map = *guard.value();
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    if (age(now_seconds(), it->second.fetched_at) <= kMetadataFreshSeconds) {
        return it->second.value;
    }
    map.erase(it);
    return std::nullopt;
}

void db_metadata_cache_put(const std::string& key, std::string value) {
    auto guard = metadata_cache().lock();
    if (!guard.has_value()) return;
    CacheMap& map = *guard.value();
    const uint64_t now = now_seconds();
    for (auto it = map.begin(); it != map.end();) {
        it =
            age(now, it->second.fetched_at) > kMetadataFreshSeconds ? map.erase(it) : std::next(it);
    }
    // Reached after the expired entries are gone. If 512 are still left, the one with the lowest
    // time goes; among equal times the strict comparison keeps the first in key order.
    if (map.size() >= kMetadataMaxEntries) {
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->second.fetched_at < oldest->second.fetched_at) oldest = it;
        }
        map.erase(oldest);
    }
    map[key] = CacheEntry{std::move(value), now};
}

// The prefix is compared as plain text, so "c1" also drops keys that start with "c10". An empty
// prefix matches every key.
void db_metadata_cache_invalidate(const std::string& prefix) {
    auto guard = metadata_cache().lock();
    if (!guard.has_value()) return;
    CacheMap& map = *guard.value();
    for (auto it = map.begin(); it != map.end();) {
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? map.erase(it) : std::next(it);
    }
}

void db_metadata_cache_poison_for_test() {
    metadata_cache().poison_for_test();
}

void db_metadata_cache_clear_for_test() {
    auto guard = metadata_cache().lock();
    if (guard.has_value()) guard.value()->clear();
}

size_t db_metadata_cache_size_for_test() {
    auto guard = metadata_cache().lock();
    return guard.has_value() ? guard.value()->size() : 0;
}

}  // namespace vashel::db
