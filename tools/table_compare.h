// Helpers of the table comparison that the tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"

// Appends to `key_names` the COLUMN_NAME of every row of an index-statistics
// result whose NON_UNIQUE is "0", in the order received.  Returns true when
// a unique index has a key part without a column name (an expression): no
// column lookup can stand for that index.
bool CollectUniqueKeyColumns(tovrin::MysqlResult& result, std::vector<std::string>& key_names);

// `value` for a log line: NUL bytes, which would end the logged text, are
// written as \0.
std::string LoggableValue(std::string_view value);
