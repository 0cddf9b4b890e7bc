# Verification core (table list discovery and table comparison) against the
# MariaDB servers of the `mariadb` fixture.
tovrin_test(sql_text_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sql_text_test.cpp
  DEPS sync_audit_core)
tovrin_test(table_list_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/table_list_test.cpp
  DEPS sync_audit_core
  FIXTURES mariadb
  TIMEOUT 300)
tovrin_test(table_compare_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/table_compare_test.cpp
  DEPS sync_audit_core
  FIXTURES mariadb
  TIMEOUT 600)
tovrin_test(table_compare_paging_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/table_compare_paging_test.cpp
  DEPS sync_audit_core
  FIXTURES mariadb
  LABELS tsan
  TIMEOUT 600)
tovrin_test(compare_parallel_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/compare_parallel_test.cpp
  DEPS sync_audit_core
  FIXTURES mariadb
  LABELS tsan
  TIMEOUT 600)
