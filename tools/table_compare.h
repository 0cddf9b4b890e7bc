// Helpers of the table comparison that the tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"
#include "log_text.h"

// Appends to `key_names` the COLUMN_NAME of every row of an index-statistics
// result whose NON_UNIQUE is "0", in the order received.  Returns true when
// a unique index has a key part without a column name (an expression): no
// column lookup can stand for that index.
bool CollectUniqueKeyColumns(tovrin::MysqlResult& result, std::vector<std::string>& key_names);

// The columns, in index order, of the unique index the source is read in
// the order of: the primary key, else the unique index with the fewest
// columns (the first by name among equals) whose parts are all NOT NULL
// columns.  Empty when no unique index qualifies; the source is then read
// in the table's own order.  `result` holds index-statistics rows with
// NON_UNIQUE, COLUMN_NAME, INDEX_NAME, SEQ_IN_INDEX and NULLABLE.
std::vector<std::string> ChooseOrderKey(tovrin::MysqlResult& result);
