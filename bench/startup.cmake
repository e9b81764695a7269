# Start-up of vashel (window mode up to main's first work, --mcp) and vashel-invoke against
# another build. Run by hand: build/bench/vashel_bench_startup --base OTHER_BUILD [--rounds N]
add_executable(vashel_bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
vashel_apply_flags(vashel_bench_startup)
target_link_libraries(vashel_bench_startup PRIVATE vashel_test_support fmt::fmt)
