// A table-list entry ("db.table") split into its two names once, with the
// forms the log lines and the statements need.
#pragma once

#include <string>

struct TableName {
    std::string dt;  // the entry as listed, escaped for the log lines (LoggableText)
    std::string db;
    std::string table;
    std::string ref;  // both names quoted, for the statements
};

// Splits a "db.table" entry into its two names; false when it has not
// exactly two.
bool SplitTableName(const std::string& dt, TableName& name);
