# vashel-git-history-bench: git_log pages, git_commit_stat and git_stage through the command
# path against the same git runs started directly, on a generated 100,000-commit history.
if(TARGET vashel_git AND TARGET vashel_test_support)
  add_executable(vashel-git-history-bench ${CMAKE_CURRENT_LIST_DIR}/git_history.cpp)
  vashel_apply_flags(vashel-git-history-bench)
  target_link_libraries(vashel-git-history-bench PRIVATE vashel_app vashel_test_support)
endif()
