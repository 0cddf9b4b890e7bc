// Building the TDengine sink's statements.  The building steps themselves are
// members of CEventTd (tsdb_sink.h: getDmlDbTable, packInsertSql,
// packDeleteSql and their helpers), defined in tsdb_statement.cpp; this
// header holds the text rules they share.
//
// Statement forms (one row each):
//   INSERT INTO <db>.<table> (<columns>) VALUES  (<values>) ;
//   INSERT INTO <db>.<sub-table> USING <db>.<super> (<tags>) TAGS (<tag values>)
//       (<other columns>) VALUES  (<other values>) ;
//   DELETE FROM <db>.<table> WHERE <col> = <value> AND <col> IS NULL ...;
#pragma once

#include <cstddef>
#include <string>

#include "block_util.h"

namespace tovrin {

// Position of the first value of `row` (of `col_num` columns) that holds a
// NUL byte, or -1.  The client takes statements as C strings, so such a
// value would reach the server cut short.
int NulValueColumn(NameStrList* row, size_t col_num);

// A tag value as it appears in a sub-table name: without the enclosing
// single quotes of an SQL text literal.
std::string UnquoteTagValue(const std::string& v);

}  // namespace tovrin
