# Logger hand-over against spdlog's asynchronous logger, and the file
# writer against an append-mode std::ofstream baseline.
find_package(spdlog QUIET)
if(TARGET tovrin_log AND spdlog_FOUND)
  add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
  target_link_libraries(log_bench PRIVATE tovrin_log spdlog::spdlog benchmark::benchmark)
  target_compile_definitions(log_bench PRIVATE
    LOG_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/log_bench_files")
endif()
