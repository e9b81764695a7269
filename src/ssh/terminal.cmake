vashel_library(vashel_terminal
  ${CMAKE_CURRENT_SOURCE_DIR}/terminal_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pty.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/local_shell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_terminal_hooks.cpp)
target_link_libraries(vashel_terminal PUBLIC vashel_core vashel_config Threads::Threads)

vashel_test(vashel_terminal_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/terminal_test.cpp
  LIBS vashel_terminal vashel_test_support)
