# MySQL access layer of the verification program (default ABI only).
tovrin_library(tovrin_mysql_conn
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mysql_conn.cpp
  DEPS tovrin_runtime tovrin_log tovrin_cdc_error
  LIBS PkgConfig::MARIADB Threads::Threads
  ABIS default)
