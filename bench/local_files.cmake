# vashel-local-files-bench: the local listing and copies against ls -l, cp and cp -r (see its
# header).
if(TARGET vashel_transfer AND TARGET vashel_test_support)
  add_executable(vashel-local-files-bench ${CMAKE_CURRENT_LIST_DIR}/local_files_bench.cpp)
  vashel_apply_flags(vashel-local-files-bench)
  target_link_libraries(vashel-local-files-bench PRIVATE vashel_transfer vashel_test_support)
endif()
