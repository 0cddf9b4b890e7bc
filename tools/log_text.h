// Texts and values as log lines show them: one line whatever they hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/loggable_text.h"

// One value of a row: its bytes, or none for SQL NULL, which is a different
// value from any text (the four letters NULL included).
using SqlValue = std::optional<std::string_view>;

// `text` for a log line, one line whatever it holds: a backslash is written
// as two, NUL, line feed, carriage return and tab as \0, \n, \r and \t, and
// every other control character and every byte that is not part of
// well-formed UTF-8 as \xHH (common/loggable_text.h; the plug-ins use the
// same).
using tovrin::LoggableText;

// `value` for a log line: SQL NULL as NULL, a text that is NULL between n
// pairs of single quotes (n >= 0) between n + 1 pairs, and every text with
// its bytes escaped as LoggableText does and its trailing blanks written as
// \x20, so that 'abc  ' does not read like 'abc'.
std::string LoggableValue(SqlValue value);
