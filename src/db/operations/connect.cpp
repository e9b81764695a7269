/*
 * Tests, opens and drops database connections, replacing the password with a vault secret when the
 * input names one. A test opens and closes a single connection and registers nothing. Connecting
 * stores the input in the shared input registry and then asks for a pool by id. Disconnecting
 * locks the pool registry and then the input registry, takes out what belongs to the id, and lets
 * the pools go after both locks are released.
 */
#include <fmt/format.h>

#include "core/runtime.h"
#include "db/db.h"
#include "db/internal/db_state.h"
#include "vault/vault.h"

namespace vashel {

using namespace db;

namespace {

constexpr const char* kPanic = "database task panicked: {}";

// A present vault id (even an empty one) names the password; the caller's is then ignored.
Status resolve_password(DbConnectionInput& input) {
    if (!input.vault_id) return {};
    VASHEL_ASSIGN_OR_RETURN(std::string secret, vault_get_secret(*input.vault_id));
    input.password = std::move(secret);
    return {};
}

}  // namespace

Expected<std::string> db_test_connection(DbConnectionInput input) {
    return run_blocking(kPanic, [input = std::move(input)]() mutable -> Expected<std::string> {
        VASHEL_TRY(resolve_password(input));
        // The options are built from the input as it stands, so the password has to be resolved
        // before this.
        VASHEL_ASSIGN_OR_RETURN(DriverOptions built, driver_options(input, "Connection failed: "));
        // A server that accepts and never answers fails as a pool's first connection does.
        bound_connect_time(built.options, pool_options_template());
        if (auto* sqlite = std::get_if<SqliteConnectOptions>(&built.options)) {
            VASHEL_ASSIGN_OR_RETURN(*sqlite, sqlite_existing_only(std::move(*sqlite)));
        }
        auto conn = DbConnection::open(built.options);
        if (!conn.has_value()) {
            return unexpected(fmt::format("Connection failed: {}", conn.error()));
        }
        // A failed close fails the test too, so "ok" means that both steps succeeded.
        if (auto closed = conn->close(); !closed.has_value()) {
            return unexpected(fmt::format("Close failed: {}", closed.error()));
        }
        return std::string("ok");
    });
}

Expected<Json> db_connect(DbConnectionInput input) {
    return run_blocking(kPanic, [input = std::move(input)]() mutable -> Expected<Json> {
        VASHEL_TRY(resolve_password(input));
        const DbClientSettings settings = read_db_settings();
        {
            // The input is registered first because the pool call receives only the id, the
            // database and the size. The stored copy carries the resolved password and replaces an
            // earlier one with the same id. The inner block releases the lock before the pool is
            // requested.
            VASHEL_ASSIGN_OR_RETURN(auto guard, input_registry().lock());
            (*guard)[input.id] = input;
        }
        VASHEL_ASSIGN_OR_RETURN(DbPool pool,
                                db_get_or_create_pool(input.id, input.database.value_or(""),
                                                      settings.max_pool_size_per_connection));
        (void)pool;
        Json meta = Json::object();
        meta["id"] = input.id;
        meta["name"] = input.name;
        meta["driver"] = input.driver;
        meta["host"] = input.host;
        meta["port"] = input.port;
        meta["user"] = input.user;
        // A missing database is reported as JSON null, although the pool was requested with an
        // empty name.
        meta["database"] = input.database ? Json(*input.database) : Json();
        meta["connected"] = true;
        return meta;
    });
}

Status db_disconnect(const std::string& config_id) {
    std::vector<DbPool> removed;
    {
        VASHEL_ASSIGN_OR_RETURN(auto pools, pool_registry().lock());
        // The separator belongs to the prefix: id "a" then matches "a::main" but not "ab::main".
        const std::string prefix = config_id + "::";
        for (auto it = pools->begin(); it != pools->end();) {
            if (it->first.compare(0, prefix.size(), prefix) == 0) {
                removed.push_back(std::move(it->second));
                it = pools->erase(it);
            } else {
                ++it;
            }
        }
        VASHEL_ASSIGN_OR_RETURN(auto inputs, input_registry().lock());
        inputs->erase(config_id);
        db_metadata_cache_invalidate(config_id);
    }
    // The removed pools close here, outside the locks, unless a running command still holds one.
    if (!removed.empty()) {
        (void)run_blocking(kPanic, [removed = std::move(removed)]() mutable -> Expected<int> {
            // Clearing here makes the destructors run inside the blocking task.
            removed.clear();
            return 0;
        });
    }
    return {};
}

}  // namespace vashel
