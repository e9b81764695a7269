# vashel-ftp-bench: FTP downloads, uploads and listings against curl, on one vsftpd (see its
# header).
if(TARGET vashel_ftp AND TARGET vashel_test_support)
  add_executable(vashel-ftp-bench ${CMAKE_CURRENT_LIST_DIR}/ftp_bench.cpp)
  vashel_apply_flags(vashel-ftp-bench)
  target_compile_definitions(vashel-ftp-bench PRIVATE
    VASHEL_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VASHEL_BENCH_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(vashel-ftp-bench PRIVATE vashel_ftp vashel_test_support)
endif()
