find_package(OpenSSL 3 REQUIRED)

vashel_library(vashel_sshkey
  ${CMAKE_CURRENT_SOURCE_DIR}/private_key_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sshkey_wire.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sshkey_bcrypt_pbkdf.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/openssh_key.cpp)
target_link_libraries(vashel_sshkey PUBLIC vashel_core OpenSSL::Crypto)

vashel_test(vashel_sshkey_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/private_key_text_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/openssh_key_test.cpp
  LIBS vashel_sshkey vashel_test_support)
