# vashel-db-bench: connection tests, warm-pool hand-outs, a large free query and a large batch
# against psql, mariadb and sqlite3 on the throw-away servers (see its header).
if(TARGET vashel_db AND TARGET vashel_app AND TARGET vashel_test_support)
  add_executable(vashel-db-bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
  vashel_apply_flags(vashel-db-bench)
  target_link_libraries(vashel-db-bench PRIVATE vashel_app vashel_db vashel_test_support
                        GTest::gtest Threads::Threads)
endif()
