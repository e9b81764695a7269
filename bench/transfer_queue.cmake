# vashel-transfer-bench: transfer queue jobs (local, SFTP, S3) against cp, OpenSSH sftp -b and
# aws s3 cp in one run (see its header).
if(TARGET vashel_transfer AND TARGET vashel_test_support)
  add_executable(vashel-transfer-bench ${CMAKE_CURRENT_LIST_DIR}/transfer_queue_bench.cpp)
  vashel_apply_flags(vashel-transfer-bench)
  target_compile_definitions(vashel-transfer-bench PRIVATE
    VASHEL_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VASHEL_BENCH_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(vashel-transfer-bench PRIVATE vashel_transfer vashel_test_support)
endif()
