// The process-wide state of the database client: the 30-second settings cache, the pool
// registry, the registered connection inputs and the metadata cache, each behind its own lock
// (taken in that order where they nest, and never across I/O). Callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/expected.h"
#include "core/registry.h"
#include "db/db_types.h"
#include "db/internal/db_pool.h"

namespace vashel::db {

// A shared handle to one pool, tagged with its driver; the pool closes with its last copy.
struct DbPool {
    DbDriver driver = DbDriver::Postgres;
    std::shared_ptr<DbPoolCore> core;
};

// The effective settings (bounded), cached for 30 whole seconds.
DbClientSettings read_db_settings();
// The bounds applied to loaded settings.
DbClientSettings bound_db_settings(DbClientSettings settings);

using PoolMap = std::map<std::string, DbPool>;
using InputMap = std::map<std::string, DbConnectionInput>;
LockedRegistry<PoolMap>& pool_registry();
LockedRegistry<InputMap>& input_registry();

Expected<DbPool> db_get_or_create_pool(const std::string& config_id, const std::string& database,
                                       size_t max_connections);

// Options for every pool built from now on (tests shorten the time limits).
DbPoolOptions& pool_options_template();

// Bounds a network connect (the handshake included) by the acquire time-out of `pool`, in whole
// seconds and at least 2: the first connection of a pool and a connection test alike.
void bound_connect_time(DbConnectOptions& options, const DbPoolOptions& pool);

// The metadata cache: JSON texts fresh for 300 s, at most 512 entries.
std::optional<std::string> db_metadata_cache_get(const std::string& key);
void db_metadata_cache_put(const std::string& key, std::string value);
void db_metadata_cache_invalidate(const std::string& prefix);
void db_metadata_cache_poison_for_test();
void db_metadata_cache_clear_for_test();
size_t db_metadata_cache_size_for_test();
void db_settings_cache_clear_for_test();
// Replaces the wall clock (whole seconds) of both caches; an empty function restores it. Set it
// before other threads use the caches.
void set_db_clock_for_tests(std::function<uint64_t()> seconds);

// Connect options of an input for its driver, with the step's texts.
struct DriverOptions {
    DbDriver driver;
    DbConnectOptions options;
};
Expected<DriverOptions> driver_options(const DbConnectionInput& input, std::string_view nul_prefix);

}  // namespace vashel::db
