# Event delivery into the page: 4 KiB text events from a native thread into page JavaScript
# that only counts them. Run by hand inside a private X session:
#   scripts/xvfb-session.sh build/bench/vashel_bench_event_delivery
include(${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake)
vashel_embed_assets(VASHEL_BENCH_EVENT_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/event_delivery_page
                    event_delivery_page_table)
add_executable(vashel_bench_event_delivery event_delivery.cpp ${VASHEL_BENCH_EVENT_PAGE})
vashel_apply_flags(vashel_bench_event_delivery)
target_link_libraries(vashel_bench_event_delivery PRIVATE vashel_window_objects vashel_manifest
                      Threads::Threads)
