pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
vashel_library(vashel_secret ${CMAKE_CURRENT_SOURCE_DIR}/secret_store.cpp)
target_link_libraries(vashel_secret PUBLIC vashel_core PRIVATE PkgConfig::LIBSECRET)
