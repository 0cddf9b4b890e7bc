# Event record, block reader and parse handle (default ABI; the plug-in side
# is exercised through tests/host).  The test programs play the CDC host, so
# they carry its assertion routine.
set(_events_test_support
  ${CMAKE_CURRENT_SOURCE_DIR}/host/event_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/host/cdc_assert.cpp)

tovrin_test(json_event_type_test SOURCES json_event_type_test.cpp DEPS tovrin_events)
tovrin_test(block_util_test
  SOURCES block_util_test.cpp ${_events_test_support}
  DEPS tovrin_events tovrin_runtime)
tovrin_test(parse_handle_test
  SOURCES parse_handle_test.cpp ${_events_test_support}
  DEPS tovrin_events LABELS tsan TIMEOUT 600)
tovrin_test(block_util_alloc_test
  SOURCES block_util_alloc_test.cpp ${_events_test_support}
  DEPS tovrin_events LABELS tsan)
