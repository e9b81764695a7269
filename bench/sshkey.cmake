# sshkey_bench: our key work against OpenSSH's ssh-keygen on the same machine in the same run.
find_package(benchmark REQUIRED)
add_executable(sshkey_bench ${CMAKE_CURRENT_LIST_DIR}/sshkey_bench.cpp)
vashel_apply_flags(sshkey_bench)
target_link_libraries(sshkey_bench PRIVATE vashel_sshkey benchmark::benchmark)
