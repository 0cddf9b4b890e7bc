/*
 * Builds a TableName from a "db.table" entry by way of SplitTableEntry.
 */
#include "table_name.h"

#include <vector>

#include "log_text.h"
#include "sql_text.h"

bool SplitTableName(const std::string& dt, TableName& name) {
    std::vector<TableEntryPiece> pieces;
    // On false, `name` is left untouched.
    if (!SplitTableEntry(dt, pieces) || pieces.size() != 2) return false;
    name.dt = LoggableText(dt);
    name.db = std::move(pieces[0].name);
    name.table = std::move(pieces[1].name);
    name.ref = SqlTableRef(name.db, name.table);
    return true;
}
