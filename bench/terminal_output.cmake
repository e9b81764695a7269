# Terminal output throughput: the local shell's output path against a bare pseudo-terminal
# reader. Run build/bench/vashel_terminal_output_bench by hand.
if(TARGET vashel_terminal)
  add_executable(vashel_terminal_output_bench ${CMAKE_CURRENT_LIST_DIR}/terminal_output.cpp)
  vashel_apply_flags(vashel_terminal_output_bench)
  target_link_libraries(vashel_terminal_output_bench PRIVATE vashel_terminal)
endif()
