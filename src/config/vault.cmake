# vashel_vault: vault sealing and opening, the vault session, secret lookup, the default master
# password and the master password remembered in the Secret Service.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

set(VASHEL_VAULT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/vault.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vault_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vault_keyring.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_token.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/internal/base64.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/internal/vault_yaml.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/internal/wipe.cpp)
if(TARGET vashel_config)
  list(APPEND VASHEL_VAULT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vault_lookup.cpp)
endif()
vashel_library(vashel_vault ${VASHEL_VAULT_SOURCES})
target_link_libraries(vashel_vault PUBLIC vashel_core vashel_config_paths vashel_secret
                      PRIVATE OpenSSL::Crypto PkgConfig::YAML PkgConfig::LIBSECRET)
if(TARGET vashel_config)
  target_link_libraries(vashel_vault PUBLIC vashel_config)
endif()
set(VASHEL_ACCOUNT_CONSOLE_URL "https://console.vashel.com" CACHE STRING
    "Web address of the account console (VASHEL_CONSOLE overrides it at run time)")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/device_token.cpp PROPERTIES
  COMPILE_DEFINITIONS "VASHEL_ACCOUNT_CONSOLE_URL=\"${VASHEL_ACCOUNT_CONSOLE_URL}\"")

vashel_test(vashel_vault_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vault_test.cpp
  LIBS vashel_vault vashel_test_support OpenSSL::Crypto)
