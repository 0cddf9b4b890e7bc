# TDengine sink: rows per second from Execute to the stand-in client (which
# only counts the statements), plain and super tables, and statement building
# alone beside formatting the same rows with snprintf into one buffer.
if(TARGET tovrin_tsdb_sink AND TARGET taos)
  add_executable(tsdb_sink_bench
    ${CMAKE_CURRENT_LIST_DIR}/tsdb_sink_bench.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/event_encoder.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/cdc_assert.cpp)
  target_include_directories(tsdb_sink_bench PRIVATE
    ${TOVRIN_INCLUDE_DIRS} ${TOVRIN_SOURCE_DIR}/tests ${TOVRIN_SOURCE_DIR}/platform/taos)
  target_link_libraries(tsdb_sink_bench PRIVATE tovrin_tsdb_sink tovrin_events taos
    benchmark::benchmark)
  target_compile_definitions(tsdb_sink_bench PRIVATE
    TSDB_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/tsdb_sink_bench_logs")
endif()
