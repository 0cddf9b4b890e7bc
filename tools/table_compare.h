// Helpers of the table comparison that the tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"

// One value of a row: its bytes, or none for SQL NULL, which is a different
// value from any text (the four letters NULL included).
using SqlValue = std::optional<std::string_view>;

// Appends to `key_names` the COLUMN_NAME of every row of an index-statistics
// result whose NON_UNIQUE is "0", in the order received.  Returns true when
// a unique index has a key part without a column name (an expression): no
// column lookup can stand for that index.
bool CollectUniqueKeyColumns(tovrin::MysqlResult& result, std::vector<std::string>& key_names);

// `value` for a log line: SQL NULL as NULL, a text that is NULL between n
// pairs of single quotes (n >= 0) between n + 1 pairs, any other text as it
// is, with NUL bytes (which would end the logged text) written as \0.
std::string LoggableValue(SqlValue value);
