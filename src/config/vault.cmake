# vashel_vault: vault sealing and opening, the vault session, secret lookup, the default master
# password and the master password remembered in the Secret Service.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

set(VASHEL_VAULT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/vault.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vault_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vault_lookup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vault_keyring.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_token.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/internal/base64.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/internal/vault_yaml.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wipe.cpp)
vashel_library(vashel_vault ${VASHEL_VAULT_SOURCES})
target_link_libraries(vashel_vault PUBLIC vashel_core vashel_config_paths vashel_config vashel_secret
                      PRIVATE OpenSSL::Crypto PkgConfig::YAML PkgConfig::LIBSECRET)
set(VASHEL_ACCOUNT_CONSOLE_URL "https://console.vashel.com" CACHE STRING
    "Web address of the account console (VASHEL_CONSOLE overrides it at run time)")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/device_token.cpp PROPERTIES
  COMPILE_DEFINITIONS "VASHEL_ACCOUNT_CONSOLE_URL=\"${VASHEL_ACCOUNT_CONSOLE_URL}\"")

vashel_test(vashel_vault_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vault_test.cpp
  LIBS vashel_vault vashel_test_support OpenSSL::Crypto)

# The Secret Service tests run inside scripts/secret-service.sh (private bus, unlocked keyring).
if(VASHEL_BUILD_TESTS)
  add_executable(vashel_secret_store_integration_test
    ${CMAKE_CURRENT_SOURCE_DIR}/secret_store_integration_test.cpp)
  vashel_apply_flags(vashel_secret_store_integration_test)
  target_link_libraries(vashel_secret_store_integration_test PRIVATE vashel_vault vashel_secret
                        vashel_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME vashel_secret_store_integration_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/secret-service.sh
            $<TARGET_FILE:vashel_secret_store_integration_test>)
  set_tests_properties(vashel_secret_store_integration_test PROPERTIES LABELS integration
    TIMEOUT 300
    ENVIRONMENT "VASHEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VASHEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
