# MongoDB sink: rows per second packed into bulk operations, beside the bare
# JSON-to-BSON conversion of the same documents.
if(TARGET tovrin_doc_sink)
  add_executable(doc_sink_bench ${CMAKE_CURRENT_SOURCE_DIR}/doc_sink_bench.cpp)
  target_link_libraries(doc_sink_bench PRIVATE tovrin_doc_sink benchmark::benchmark)
endif()
