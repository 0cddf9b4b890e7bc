# MySQL access layer against the MariaDB servers of the `mariadb` fixture.
tovrin_test(mysql_conn_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mysql_conn_test.cpp
  DEPS tovrin_mysql_conn tovrin_log
  FIXTURES mariadb
  LABELS tsan
  TIMEOUT 300)
