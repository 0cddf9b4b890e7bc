# Both sinks end to end through the test host, each beside a baseline build
# of itself that waits for slots in fixed 20 ms steps (the same sources, the
# first pause set to the longest).  The MongoDB sink runs against the
# wire-protocol stand-in, which the benchmark starts and stops itself.
if(TARGET tsdb_sink AND TARGET doc_sink AND TARGET tovrin_test_host_oldabi AND TOVRIN_TAOS_STANDIN)
  tovrin_plugin(tsdb_sink_fixed_pause
    SOURCES ${TOVRIN_TSDB_SINK_SOURCES}
    DEPS tovrin_events tovrin_runtime tovrin_log
    LIBS tovrin_taos_client RapidJSON::RapidJSON)
  tovrin_plugin(doc_sink_fixed_pause
    SOURCES ${TOVRIN_SOURCE_DIR}/src/plugin/doc_sink/doc_sink.cpp
    DEPS tovrin_events tovrin_runtime tovrin_log
    LIBS mongo::mongoc_shared RapidJSON::RapidJSON)
  foreach(_t tsdb_sink_fixed_pause doc_sink_fixed_pause)
    target_compile_definitions(${_t} PRIVATE TOVRIN_SLOT_WAIT_FIRST_PAUSE_US=20000)
  endforeach()

  # The driver runs the host with the plug-ins' ABI; the benchmark itself
  # uses Debian's Google Benchmark (default ABI), so the host's compile
  # settings must not reach it (hence PRIVATE).
  add_library(sink_e2e_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/sink_e2e_driver.cpp)
  target_include_directories(sink_e2e_driver PRIVATE ${TOVRIN_SOURCE_DIR}/tests)
  target_link_libraries(sink_e2e_driver PRIVATE tovrin_test_host_oldabi)

  # The host's assertion routine, exported for the plug-ins to bind to.
  add_executable(sink_e2e_bench ${CMAKE_CURRENT_LIST_DIR}/sink_e2e_bench.cpp
    ${TOVRIN_SOURCE_DIR}/tests/host/cdc_assert.cpp)
  target_link_options(sink_e2e_bench PRIVATE -rdynamic)
  target_include_directories(sink_e2e_bench PRIVATE ${TOVRIN_INCLUDE_DIRS}
    ${TOVRIN_SOURCE_DIR}/platform/taos)
  target_link_libraries(sink_e2e_bench PRIVATE sink_e2e_driver taos benchmark::benchmark
    ${CMAKE_DL_LIBS})
  target_compile_definitions(sink_e2e_bench PRIVATE
    SINK_E2E_DIR="${CMAKE_CURRENT_BINARY_DIR}/sink_e2e_bench_logs"
    MONGO_STUB_PY="${TOVRIN_SOURCE_DIR}/tests/fixtures/mongo_stub.py"
    TSDB_SINK_SO="$<TARGET_FILE:tsdb_sink>"
    TSDB_SINK_FIXED_PAUSE_SO="$<TARGET_FILE:tsdb_sink_fixed_pause>"
    DOC_SINK_SO="$<TARGET_FILE:doc_sink>"
    DOC_SINK_FIXED_PAUSE_SO="$<TARGET_FILE:doc_sink_fixed_pause>")
  add_dependencies(sink_e2e_bench tsdb_sink tsdb_sink_fixed_pause doc_sink doc_sink_fixed_pause)
endif()
