// The database registries' broken-lock texts: a guarded section that fails marks its registry,
// and the commands then answer its text. The marks last for the process, so the cases run in
// order: inputs first, then the pool registry; the metadata cache only stops caching.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/commands/command_test_support.h"
#include "db/internal/db_state.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::call_command;

template <typename Registry>
void fail_inside(Registry& registry) {
    try {
        auto guard = registry.lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

Json sqlite_args(const std::string& id, const std::filesystem::path& file) {
    return Json{{"id", id},  {"name", "lite"}, {"driver", "sqlite"}, {"host", file.string()},
                {"port", 0}, {"user", ""}};
}

std::string error_of(const Reply& r) {
    EXPECT_FALSE(r.ok) << r.value.dump();
    return r.value.get<std::string>();
}

class DbPoisoned : public ::testing::Test {
  protected:
    test::PrivateConfigDirs m_dirs;
};

TEST_F(DbPoisoned, BrokenInputsLock) {
    ASSERT_TRUE(call_command("db_connect", sqlite_args("a", m_dirs.root() / "a.db")).ok);
    fail_inside(db::input_registry());
    EXPECT_EQ(error_of(call_command("db_connect", sqlite_args("b", m_dirs.root() / "b.db"))),
              "inputs lock failed");
    EXPECT_EQ(error_of(call_command("db_list_databases", {{"configId", "a"}})),
              "inputs lock failed");
    // A registered pool is still found: the inputs are not needed for it.
    EXPECT_TRUE(call_command("db_list_schemas", {{"configId", "a"}, {"database", ""}}).ok);
    EXPECT_EQ(error_of(call_command("db_disconnect", {{"configId", "a"}})), "inputs lock failed");
    // The pools of step one stay removed.
    EXPECT_EQ(error_of(call_command("db_list_schemas", {{"configId", "a"}, {"database", ""}})),
              "inputs lock failed");
}

TEST_F(DbPoisoned, BrokenPoolLockAndMetadataCache) {
    fail_inside(db::pool_registry());
    EXPECT_EQ(error_of(call_command("db_disconnect", {{"configId", "a"}})), "pool lock failed");
    EXPECT_EQ(error_of(call_command("db_list_objects",
                                    {{"configId", "a"}, {"database", ""}, {"schema", "main"}})),
              "pool lock failed");
    db::db_metadata_cache_poison_for_test();
    db::db_metadata_cache_put("k", "[]");
    EXPECT_FALSE(db::db_metadata_cache_get("k").has_value());
}

}  // namespace
}  // namespace vashel
