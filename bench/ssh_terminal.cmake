# SSH terminal throughput and connect time against the private sshd of scripts/sshd-test.sh,
# with OpenSSH's client as the peer. Run build/bench/vashel_ssh_terminal_bench by hand (root).
if(TARGET vashel_ssh AND TARGET vashel_app AND TARGET vashel_test_support)
  add_executable(vashel_ssh_terminal_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_terminal.cpp)
  vashel_apply_flags(vashel_ssh_terminal_bench)
  target_link_libraries(vashel_ssh_terminal_bench PRIVATE vashel_app vashel_test_support)
endif()
