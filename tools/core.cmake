# Verification core of sync_audit: the program's globals, the table list
# discovery and the table comparison, as a library that the program and the
# tests link.  Its headers are found from tools/.
tovrin_library(sync_audit_core
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_globals.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sql_text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/table_list.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/table_compare.cpp
  DEPS tovrin_mysql_conn tovrin_runtime tovrin_log
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}
  ABIS default)
