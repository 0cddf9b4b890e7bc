# Rows verified per second by CompareData (100,000 and 1,000,000 rows, one
# source, two targets on loopback) beside a minimal C loop of the same pages
# and key lookups.
# Starts its own MariaDB servers; run it by hand: build/bench/compare_bench
if(TARGET sync_audit_core)
  add_executable(compare_bench ${CMAKE_CURRENT_SOURCE_DIR}/compare_bench.cpp)
  target_link_libraries(compare_bench PRIVATE sync_audit_core benchmark::benchmark)
  target_compile_definitions(compare_bench PRIVATE
    TOVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}" TOVRIN_SOURCE_DIR="${TOVRIN_SOURCE_DIR}")
endif()
