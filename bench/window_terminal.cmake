# What the user sees: the real window against gnome-terminal and a bare WebKitGTK window, in a
# private X session. Run by hand: bench/window_terminal.sh build [--mib N] [--rounds N]
if(TARGET vashel_window_objects)
  pkg_check_modules(BENCH_WINDOW REQUIRED IMPORTED_TARGET x11 gtk+-3.0 webkit2gtk-4.1)
  add_executable(vashel_bench_bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
  vashel_apply_flags(vashel_bench_bare_webview)
  target_link_libraries(vashel_bench_bare_webview PRIVATE PkgConfig::BENCH_WINDOW)
  add_executable(vashel_bench_window_terminal ${CMAKE_CURRENT_LIST_DIR}/window_terminal.cpp)
  vashel_apply_flags(vashel_bench_window_terminal)
  target_link_libraries(vashel_bench_window_terminal PRIVATE PkgConfig::BENCH_WINDOW fmt::fmt)
endif()
