# notes_bench: reindex and search of generated notes folders against the sqlite3 shell loading
# the same texts into an FTS5 table (the floor for an index of this shape), in the same run.
find_package(SQLite3 REQUIRED)
add_executable(notes_bench ${CMAKE_CURRENT_LIST_DIR}/notes_bench.cpp)
vashel_apply_flags(notes_bench)
target_link_libraries(notes_bench PRIVATE vashel_notes SQLite::SQLite3)
