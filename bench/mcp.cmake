# vashel-mcp-bench: run_command through `vashel --mcp` against OpenSSH's `ssh host CMD`, and
# tools/list round trips over stdio and the local socket (see its header).
if(TARGET vashel_mcp AND TARGET vashel AND TARGET vashel_test_support)
  add_executable(vashel-mcp-bench ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.cpp)
  vashel_apply_flags(vashel-mcp-bench)
  target_compile_definitions(vashel-mcp-bench PRIVATE
    VASHEL_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VASHEL_BENCH_EXE="$<TARGET_FILE:vashel>")
  target_link_libraries(vashel-mcp-bench PRIVATE vashel_mcp vashel_test_support)
  add_dependencies(vashel-mcp-bench vashel)
endif()
