# vashel-sftp-bench: SFTP copies both ways against OpenSSH's sftp and scp (see its header).
if(TARGET vashel_transfer AND TARGET vashel_test_support)
  add_executable(vashel-sftp-bench ${CMAKE_CURRENT_LIST_DIR}/sftp_bench.cpp)
  vashel_apply_flags(vashel-sftp-bench)
  target_compile_definitions(vashel-sftp-bench PRIVATE
    VASHEL_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(vashel-sftp-bench PRIVATE vashel_transfer vashel_test_support)
endif()
