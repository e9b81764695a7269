# vashel-tunnel-bench: local and SOCKS5 forwards against OpenSSH's -L and -D (see its header).
if(TARGET vashel_tunnel AND TARGET vashel_test_support)
  add_executable(vashel-tunnel-bench ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp)
  vashel_apply_flags(vashel-tunnel-bench)
  target_compile_definitions(vashel-tunnel-bench PRIVATE
    VASHEL_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(vashel-tunnel-bench PRIVATE vashel_tunnel vashel_test_support)
endif()
