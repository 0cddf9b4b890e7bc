// Writing names and values into the statements sync_audit sends.
//
// Table lists come from the dump job and names and values from the servers,
// so any of them can hold any bytes.  Every name is written between
// backticks: which words a server reserves (keywords, charset introducers
// such as _latin1) differs between servers and versions, and a quoted name
// means the same to all of them.  Values are escaped for the connection they
// are sent on, or written as hex literals where a bare value is no number.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"

// Appends two hexadecimal digits per byte of `bytes` (upper case unless
// `lower_case`): the one writer of hex text for statements and log lines.
void AppendHexDigits(std::string& out, std::string_view bytes, bool lower_case = false);

// True for a plain name: ASCII letters, digits and underscores, not empty.
// Such a name (of a character set or collation) may stand bare in a
// statement without being taken for anything else.
bool IsPlainSqlName(std::string_view name);

// `name` between backticks, a backtick inside it doubled.
std::string QuoteSqlName(std::string_view name);

// The table reference of `db` and `table`: both names quoted.
std::string SqlTableRef(std::string_view db, std::string_view table);

// One piece of a table-list entry.
struct TableEntryPiece {
    std::string name;
    bool quoted;  // written between backticks: a name, never a pattern
};

// Splits a table-list entry ("db.table") at the dots outside backticks.  A
// piece written between backticks is the name inside them (a doubled
// backtick stands for one, a dot is part of the name); any other piece is
// taken as it reads.  Blanks around a piece are no part of it, and empty
// pieces are dropped, so an entry without backticks splits as it does at
// "." alone, less the blanks.  False when a backtick-quoted piece is not
// closed or is followed by more than blanks before the next dot.
bool SplitTableEntry(std::string_view entry, std::vector<TableEntryPiece>& pieces);

// The entry text that SplitTableEntry reads back as `db` and `table`: each
// name bare where it can stand bare, else between backticks.
std::string TableEntryText(std::string_view db, std::string_view table);

// True for a bare value that reads as a decimal number (sign, digits, an
// optional fraction and exponent), which is safe to write as it is.
bool IsPlainSqlNumber(std::string_view value);

// Appends `value` as a literal: between single quotes, escaped for `conn`,
// when `quoted`; else as it is when it is a plain number of a numeric type
// (for a FLOAT column, whose value is read as its exact double, a double
// literal: with an exponent), as 0x.. for a BIT value, and as a hex literal
// (X'..') otherwise.
void AppendSqlValue(MYSQL* conn, std::string& out, std::string_view value, int type,
                    bool quoted);

// The type of a column as the information schema names it: its DATA_TYPE
// (lower case) and, for a type of text, its CHARACTER_SET_NAME (empty for
// none).
struct SqlColumnType {
    std::string data_type;
    std::string charset;
};

// Appends `value`, the bytes a server stores for a column of `type`, as a
// literal that stands for those bytes whatever the session's character set:
// a text as a hex literal with the column's character set named
// (_gbk X'..'), a binary string as X'..', a BIT value as 0x.., a plain
// number as it is (a FLOAT or DOUBLE value, read as its exact double, as a
// double literal: with an exponent), and any other value (dates, times) as
// a quoted text escaped for `conn`.
void AppendSqlLiteral(MYSQL* conn, std::string& out, std::string_view value,
                      const SqlColumnType& type);

// Appends `value` escaped for `conn`, without quotes; true (and nothing
// appended) when the connection refuses to escape it.
bool AppendSqlEscaped(MYSQL* conn, std::string& out, std::string_view value);
