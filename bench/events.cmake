# Block reader alone (one thread) beside memcpy of the same bytes, and the
# parse handle with 1, 2 and 4 workers on lists of 1,000,000 events.
if(TARGET tovrin_events)
  add_executable(events_bench
    ${CMAKE_CURRENT_SOURCE_DIR}/events_bench.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/event_encoder.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/cdc_assert.cpp)
  target_include_directories(events_bench PRIVATE ${TOVRIN_INCLUDE_DIRS} ${TOVRIN_SOURCE_DIR}/tests)
  target_link_libraries(events_bench PRIVATE tovrin_events benchmark::benchmark)
endif()
