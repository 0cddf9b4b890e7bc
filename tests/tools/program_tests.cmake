# sync_audit's CDC host queries (in-process, against the fake CDC host) and
# the program end to end (as a process, against the fake CDC host and the
# MariaDB servers of the `mariadb` fixture).
if(TARGET sync_audit)
  tovrin_test(cdc_query_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cdc_query_test.cpp
    DEPS sync_audit_cdc
    LIBS RapidJSON::RapidJSON
    LABELS tsan TIMEOUT 300)

  tovrin_test(sync_audit_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_audit_test.cpp
    DEPS sync_audit_core
    LIBS RapidJSON::RapidJSON PkgConfig::MARIADB
    FIXTURES mariadb
    LABELS tsan TIMEOUT 600)
  target_compile_definitions(sync_audit_test PRIVATE SYNC_AUDIT_PATH="$<TARGET_FILE:sync_audit>")
  add_dependencies(sync_audit_test sync_audit)
endif()
