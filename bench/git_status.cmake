# vashel-git-status-bench: git_status and git_diff through the command path against the same
# git runs started directly, on a generated 50,000-file working copy (see its header).
if(TARGET vashel_git AND TARGET vashel_test_support)
  add_executable(vashel-git-status-bench ${CMAKE_CURRENT_LIST_DIR}/git_status.cpp)
  vashel_apply_flags(vashel-git-status-bench)
  target_link_libraries(vashel-git-status-bench PRIVATE vashel_app vashel_test_support)
endif()
