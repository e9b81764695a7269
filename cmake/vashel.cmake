# Shared helpers for our own targets.

set(VASHEL_WARNINGS -Wall -Wextra -Werror)
set(VASHEL_SANITIZER_FLAGS)
if(VASHEL_SANITIZE)
  set(VASHEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)
endif()

# Position-independent code everywhere, executables too: their objects then reach the C and C++
# runtimes' data through the GOT instead of copy relocations, so the window part, loaded with its
# own libraries searched first (src/framework/window_loader.cpp), sees the same `stderr`,
# `environ` and `__libc_single_threaded` as the executable. No semantic interposition: nothing
# interposes our functions, and it keeps them inlinable.
set(VASHEL_CODE_FLAGS -fPIC -fno-semantic-interposition)

function(vashel_apply_flags target)
  target_compile_options(${target} PRIVATE ${VASHEL_WARNINGS} ${VASHEL_CODE_FLAGS}
                                           ${VASHEL_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${VASHEL_SANITIZER_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# vashel_library(name sources...)
function(vashel_library name)
  add_library(${name} STATIC ${ARGN})
  vashel_apply_flags(${name})
endfunction()

# vashel_test(name LABEL unit|integration SOURCES ... LIBS ... [TIMEOUT s] [ENV VAR=VALUE ...])
# One test binary is one CTest entry; it runs with its own working directory under the build tree.
function(vashel_test name)
  if(NOT VASHEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  vashel_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VASHEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VASHEL_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()

# vashel_own_library(name ENTRY symbol SOURCES ... [USES ...] [LIBS ...])
# A part of the program kept in a library of its own and loaded on first use
# (src/core/own_library.h): lib<name>.so, beside the programs and installed in lib/vashel, which
# exports `symbol` alone and finds the rest of the program (USES: only their headers here) in the
# executable, with the system libraries LIBS. <name>_linked is the same code for tests and
# benchmarks, linked in wherever a module that names it is linked into anything but a target
# that loads the libraries instead (the programs: the VASHEL_LOADS_OWN_LIBRARIES property).
function(vashel_own_library name)
  cmake_parse_arguments(L "" "ENTRY" "SOURCES;USES;LIBS" ${ARGN})
  add_library(${name}_objects OBJECT ${L_SOURCES})
  vashel_apply_flags(${name}_objects)
  set_target_properties(${name}_objects PROPERTIES VASHEL_LOADS_OWN_LIBRARIES ON)
  target_link_libraries(${name}_objects PRIVATE ${L_USES} ${L_LIBS})
  add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objects>)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${map} "{\n  global: ${L_ENTRY};\n  local: *;\n};\n")
  target_link_libraries(${name} PRIVATE ${L_LIBS})
  target_link_options(${name} PRIVATE ${VASHEL_SANITIZER_FLAGS} LINKER:--version-script=${map})
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY
                        ${PROJECT_BINARY_DIR}/src/app)
  install(TARGETS ${name} LIBRARY DESTINATION lib/vashel)
  add_library(${name}_linked STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name}_linked PUBLIC ${L_USES} ${L_LIBS})
  target_link_options(${name}_linked INTERFACE LINKER:--undefined=${L_ENTRY})
  set_property(GLOBAL APPEND PROPERTY VASHEL_OWN_LIBRARIES ${name})
endfunction()

# vashel_link_own_library(module name): <module>'s users get <name>_linked, unless they load
# lib<name>.so (the programs).
function(vashel_link_own_library module name)
  target_link_libraries(${module} INTERFACE
                        "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VASHEL_LOADS_OWN_LIBRARIES>>>:${name}_linked>")
endfunction()
