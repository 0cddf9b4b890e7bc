# End-to-end wall time of sync_audit with 1, 2, 4 and 8 compare threads.
# Starts its own MariaDB servers and fake CDC host; run it by hand:
#   build/bench/sync_audit_bench
if(TARGET sync_audit)
  add_executable(sync_audit_bench ${CMAKE_CURRENT_SOURCE_DIR}/sync_audit_bench.cpp)
  target_include_directories(sync_audit_bench PRIVATE ${TOVRIN_SOURCE_DIR}/tests)
  target_link_libraries(sync_audit_bench PRIVATE benchmark::benchmark PkgConfig::MARIADB Threads::Threads)
  target_compile_definitions(sync_audit_bench PRIVATE
    SYNC_AUDIT_PATH="$<TARGET_FILE:sync_audit>"
    TOVRIN_SOURCE_DIR="${TOVRIN_SOURCE_DIR}"
    TOVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(sync_audit_bench sync_audit)
endif()
