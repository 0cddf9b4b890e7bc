#!/usr/bin/env bash
# Starts or stops two MariaDB servers of their own whose defaults cut results
# and statements short, for the tests that show every session of sync_audit
# reads whole results:
#   mariadb_limits.sh start DIR   # then SET GLOBAL sql_select_limit=20,
#                                 # max_statement_time=1 on both, and
#                                 # PAD_CHAR_TO_FULL_LENGTH on server 1
#                                 # (sql_mode)
#   mariadb_limits.sh stop DIR
# The servers themselves are started and stopped by mariadb.sh; DIR/servers.env
# tells the tests where they are.  No other test uses them, so the changed
# defaults disturb nobody.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
servers_sh="$(dirname "$0")/../fixtures/mariadb.sh"

if [ "$cmd" = stop ]; then
  exec bash "$servers_sh" stop "$dir"
fi
bash "$servers_sh" start "$dir" 2
for i in 0 1; do
  mariadb --no-defaults -uroot -S "$dir/sock$i" \
    -e "SET GLOBAL sql_select_limit=20, GLOBAL max_statement_time=1"
done
# Server 1 alone sends CHAR values padded with blanks to the column's length.
mariadb --no-defaults -uroot -S "$dir/sock1" \
  -e "SET GLOBAL sql_mode=CONCAT(@@GLOBAL.sql_mode, ',PAD_CHAR_TO_FULL_LENGTH')"
echo "sql_select_limit=20 and max_statement_time=1 are the servers' defaults"
echo "server 1 pads CHAR values to their full length"
