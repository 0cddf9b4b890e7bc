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

// The columns, in index order, of the unique index along which the source
// scan of a keyed table pages: the primary key, else the unique index with
// the fewest columns (the first by name among equals) whose parts are all
// NOT NULL columns.  Empty when no unique index qualifies; the scan then
// pages by offset.  `result` holds index-statistics rows with NON_UNIQUE,
// COLUMN_NAME, INDEX_NAME, SEQ_IN_INDEX and NULLABLE.
std::vector<std::string> ChoosePageKey(tovrin::MysqlResult& result);

// CompareDataByKey with the source read in the order of `page_key` (see
// ChoosePageKey), each page after the last key of the page before; with an
// empty `page_key`, by offset.  The overload without it pages by offset.
bool CompareDataByKey(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                      std::vector<std::string> key_names, const std::vector<std::string>& page_key,
                      const std::vector<tovrin::CMysqlConnPtr>& dst_conns);

// `value` for a log line: SQL NULL as NULL, a text that is NULL between n
// pairs of single quotes (n >= 0) between n + 1 pairs, any other text as it
// is, with NUL bytes (which would end the logged text) written as \0.
std::string LoggableValue(SqlValue value);
