// Logging for the rest of the code:
//
//     LOG_WARN << "retry " << attempt << " of table " << table_name;
//
// The record is built (and its arguments evaluated) only when the level is
// logged; it carries the source file, the plain function name and the line.
// Values: string literals (stored by address), const char*, std::string,
// char, integers, double.  Pass texts held in changing character arrays as
// pointers or std::string, never as arrays, so that they are copied.
// Start the module's logger first:
//     asynclog::initialize(asynclog::GuaranteedLogger(), dir, file_name, roll_mb);
#pragma once

#include "log/log_line.h"
#include "log/logger.h"

#define ASYNCLOG_RECORD(level)                                                    \
    ::asynclog::is_logged(level) &&                                               \
        ::asynclog::Handoff() == ::asynclog::LogLine(level, __FILE__, __func__, __LINE__)

#define LOG_INFO ASYNCLOG_RECORD(::asynclog::LogLevel::INFO)
#define LOG_WARN ASYNCLOG_RECORD(::asynclog::LogLevel::WARN)
#define LOG_CRIT ASYNCLOG_RECORD(::asynclog::LogLevel::CRIT)
