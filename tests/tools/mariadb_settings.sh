#!/usr/bin/env bash
# Starts or stops three MariaDB servers of their own for the tests that
# change server-wide settings (sql_mode, time zone, autocommit, init_connect):
#   mariadb_settings.sh start DIR
#   mariadb_settings.sh stop DIR
# A user `plain` (no SUPER: init_connect runs for it) gets root's password.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
servers_sh="$(dirname "$0")/../fixtures/mariadb.sh"

if [ "$cmd" = stop ]; then
  exec bash "$servers_sh" stop "$dir"
fi
bash "$servers_sh" start "$dir" 3
password=$(sed -n 's/^MARIADB_PASSWORD=//p' "$dir/servers.env")
for i in 0 1 2; do
  mariadb --no-defaults -uroot -S "$dir/sock$i" <<SQL
CREATE OR REPLACE USER 'plain'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
GRANT SELECT, PROCESS ON *.* TO 'plain'@'127.0.0.1';
SQL
done
