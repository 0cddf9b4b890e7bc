# sync_audit itself: the CDC host queries (a library, so that tests can call
# them in-process) and main with the compare threads.
tovrin_library(sync_audit_cdc
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cdc_query.cpp
  DEPS sync_audit_core tovrin_http tovrin_log tovrin_runtime
  LIBS RapidJSON::RapidJSON
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}
  ABIS default)

add_executable(sync_audit ${CMAKE_CURRENT_SOURCE_DIR}/sync_audit.cpp)
target_include_directories(sync_audit PRIVATE ${TOVRIN_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(sync_audit PRIVATE
  sync_audit_cdc sync_audit_core tovrin_http tovrin_log tovrin_runtime
  Boost::program_options PkgConfig::MARIADB Threads::Threads)
# The client-protocol additions travel inside sync_audit beside its MySQL
# client library.  Nothing in the program calls them, so the whole archive is
# linked in (a plain static link would drop every unreferenced object).
if(TARGET tovrin_mysql_client_ext)
  target_link_libraries(sync_audit PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,tovrin_mysql_client_ext>")
endif()
