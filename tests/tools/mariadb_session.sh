#!/usr/bin/env bash
# Starts or stops three MariaDB servers of their own whose session defaults
# differ from what a client asks for, for the tests that show every session of
# sync_audit sets its own character set and autocommit:
#   mariadb_session.sh start DIR   # servers started with
#                                  # --skip-character-set-client-handshake and
#                                  # utf8mb3 as their character set, and a user
#                                  # `plain` (no SUPER: init_connect runs for
#                                  # it) with the password of root
#   mariadb_session.sh stop DIR
# The tests change init_connect and autocommit on these servers as they need;
# no other test uses them.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
servers_sh="$(dirname "$0")/../fixtures/mariadb.sh"

if [ "$cmd" = stop ]; then
  exec bash "$servers_sh" stop "$dir"
fi
MARIADB_EXTRA_ARGS="--skip-character-set-client-handshake --character-set-server=utf8mb3
  --collation-server=utf8mb3_general_ci" bash "$servers_sh" start "$dir" 3
password=$(sed -n 's/^MARIADB_PASSWORD=//p' "$dir/servers.env")
for i in 0 1 2; do
  mariadb --no-defaults -uroot -S "$dir/sock$i" <<SQL
CREATE OR REPLACE USER 'plain'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
GRANT SELECT ON *.* TO 'plain'@'127.0.0.1';
SQL
done
echo "servers ignore the client's character set; user plain has no SUPER"
