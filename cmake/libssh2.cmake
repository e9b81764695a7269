# libssh2 1.11, built from Debian 13's source package into .deps/libssh2 by
# scripts/setup.d/libssh2.sh and linked statically: target vashel_libssh2.
set(VASHEL_LIBSSH2_PREFIX ${PROJECT_SOURCE_DIR}/.deps/libssh2
    CACHE PATH "Where scripts/setup.d/libssh2.sh installed libssh2")
if(NOT EXISTS ${VASHEL_LIBSSH2_PREFIX}/lib/libssh2.a)
  message(FATAL_ERROR "libssh2 is not built in ${VASHEL_LIBSSH2_PREFIX}: run scripts/setup.sh")
endif()
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
add_library(vashel_libssh2 INTERFACE)
target_include_directories(vashel_libssh2 SYSTEM BEFORE INTERFACE ${VASHEL_LIBSSH2_PREFIX}/include)
target_link_libraries(vashel_libssh2 INTERFACE ${VASHEL_LIBSSH2_PREFIX}/lib/libssh2.a
                      OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
