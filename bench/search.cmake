# vashel-search-bench: search_text beside ripgrep, and the delay of the last watch event (see
# its header).
if(TARGET vashel_search AND TARGET vashel_fs_watch AND TARGET vashel_test_support)
  add_executable(vashel-search-bench ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp)
  vashel_apply_flags(vashel-search-bench)
  target_link_libraries(vashel-search-bench PRIVATE vashel_search vashel_fs_watch
                                                    vashel_test_support)
endif()
