// Writing names and values into the statements sync_audit sends.
//
// Table lists come from the dump job and names and values from the servers,
// so any of them can hold any bytes.  Names are written bare when they read
// as plain identifiers (so ordinary statements keep their familiar text) and
// between backticks otherwise; values are escaped for the connection they
// are sent on, or written as hex literals where a bare value is no number.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "common/mysql_conn.h"

// True for a name that needs no quoting: a letter or "_" first, then
// letters, digits, "_" or "$", and not a reserved word.
bool IsPlainSqlName(std::string_view name);

// `name` as is when plain, else between backticks with backticks doubled.
std::string QuoteSqlName(std::string_view name);

// The table reference of `db` and `table`.  Blanks around either piece are
// left out, as an unquoted statement would ignore them.
std::string SqlTableRef(std::string_view db, std::string_view table);

// True for the column type codes whose values are written between single
// quotes; the others are written bare.
bool IsQuotedSqlType(int type);

// True for a bare value that reads as a decimal number (sign, digits, an
// optional fraction and exponent), which is safe to write as it is.
bool IsPlainSqlNumber(std::string_view value);

// Appends `value` as a literal: between single quotes, escaped for `conn`,
// when `quoted`; else as it is when it is a plain number of a numeric type,
// as 0x.. for a BIT value, and as a hex literal (X'..') otherwise.
void AppendSqlValue(MYSQL* conn, std::string& out, std::string_view value, int type,
                    bool quoted);

// Appends `value` escaped for `conn`, without quotes; true (and nothing
// appended) when the connection refuses to escape it.
bool AppendSqlEscaped(MYSQL* conn, std::string& out, std::string_view value);

// The client handle of `conn`, connecting it first when it is not connected
// (values are escaped for the connection they are sent on), with up to
// tovrin::stmt_retries attempts one second apart, as the retrying statement
// call makes.  Null when the connection cannot be made; the reason is in
// conn.getErr().
MYSQL* ConnectedHandle(tovrin::CMysqlConn& conn);
