vashel_library(vashel_config_paths ${CMAKE_CURRENT_SOURCE_DIR}/paths.cpp)
target_link_libraries(vashel_config_paths PUBLIC vashel_core)
