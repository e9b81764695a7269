# vashel_ssh: libssh2 wrappers, shared SSH helpers, SSH terminal records and registries, the
# active-sessions file, the SSH log and the SFTP session map. libssh2 is the 1.11 series (cmake/libssh2.cmake).
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

vashel_library(vashel_ssh
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_helpers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_connect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_records.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_registries.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sftp_sessions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/active_sessions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_core_hooks.cpp)
target_link_libraries(vashel_ssh
  PUBLIC vashel_core vashel_terminal vashel_config_paths vashel_config vashel_secret vashel_sshkey
         vashel_libssh2 Threads::Threads
  PRIVATE OpenSSL::Crypto)

vashel_test(vashel_ssh_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ssh_records_test.cpp
  LIBS vashel_ssh vashel_test_support)

vashel_test(vashel_ssh_integration_test LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ssh_connect_integration_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/active_sessions_integration_test.cpp
  LIBS vashel_ssh vashel_test_support
  TIMEOUT 600)

# SSH terminals: the connect sequence with its host-key prompts and the session worker.
target_sources(vashel_ssh PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_terminal_connect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_terminal_worker.cpp)
target_link_libraries(vashel_ssh PUBLIC vashel_vault vashel_audit)

vashel_test(vashel_ssh_terminal_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ssh_terminal_connect_test.cpp
  LIBS vashel_ssh vashel_test_support)
