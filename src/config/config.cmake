find_package(PkgConfig REQUIRED)
pkg_check_modules(VASHEL_YAML REQUIRED IMPORTED_TARGET yaml-0.1)

vashel_library(vashel_config
  ${CMAKE_CURRENT_SOURCE_DIR}/config_document.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/config_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/yaml_tree.cpp)
target_link_libraries(vashel_config PUBLIC vashel_config_paths vashel_core PRIVATE PkgConfig::VASHEL_YAML)

vashel_test(vashel_config_document_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_document_test.cpp
  LIBS vashel_config vashel_test_support)

vashel_test(vashel_config_store_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_store_test.cpp
  LIBS vashel_config vashel_test_support)
