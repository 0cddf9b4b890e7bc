# Block reader beside the flat walk of the same fields, heap bytes per slot,
# and the parse handle on lists of 1,000,000 events; built once per string
# ABI.  The timed cases (events_bench_cases.cpp) are compiled with the ABI of
# the decoder they link; the Google Benchmark side always with the default
# ABI, as Debian's libbenchmark is, and the two share no standard-library type.
if(TARGET tovrin_events)
  add_library(events_bench_cases STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/events_bench_cases.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/event_encoder.cpp)
  target_include_directories(events_bench_cases PRIVATE ${TOVRIN_SOURCE_DIR}/tests)
  target_link_libraries(events_bench_cases PUBLIC tovrin_events)

  # The program plays the host, so it carries the host's assertion routine
  # (no string crosses it).
  add_executable(events_bench ${CMAKE_CURRENT_SOURCE_DIR}/events_bench.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/cdc_assert.cpp)
  target_link_libraries(events_bench PRIVATE events_bench_cases benchmark::benchmark)
endif()

if(TARGET tovrin_events_oldabi)
  add_library(events_bench_cases_oldabi STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/events_bench_cases.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/event_encoder.cpp)
  target_include_directories(events_bench_cases_oldabi PRIVATE
    ${TOVRIN_INCLUDE_DIRS} ${TOVRIN_SOURCE_DIR}/tests)
  target_compile_definitions(events_bench_cases_oldabi PRIVATE ${TOVRIN_OLD_ABI_DEFS})
  # PRIVATE: the old-ABI definition must not reach the benchmark side.
  target_link_libraries(events_bench_cases_oldabi PRIVATE tovrin_events_oldabi)

  # Default ABI here: only the cases library sees the old one.
  add_executable(events_bench_oldabi ${CMAKE_CURRENT_SOURCE_DIR}/events_bench.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/cdc_assert.cpp)
  target_include_directories(events_bench_oldabi PRIVATE ${TOVRIN_INCLUDE_DIRS})
  target_link_libraries(events_bench_oldabi PRIVATE
    events_bench_cases_oldabi benchmark::benchmark)
endif()
