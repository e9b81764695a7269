# vashel-s3-bench: s3_upload_file and s3_download_file against `aws s3 cp` (see its header).
if(TARGET vashel_s3 AND TARGET vashel_test_support)
  add_executable(vashel-s3-bench ${CMAKE_CURRENT_LIST_DIR}/s3_bench.cpp)
  vashel_apply_flags(vashel-s3-bench)
  target_compile_definitions(vashel-s3-bench PRIVATE
    VASHEL_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VASHEL_BENCH_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(vashel-s3-bench PRIVATE vashel_s3 vashel_test_support)
endif()
