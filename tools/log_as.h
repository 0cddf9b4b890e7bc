// LOG_AS(level, "Function") << ...: a line attributed to the named function
// rather than to the one that writes it, so that the steps of a comparison
// report under the name of the comparison they belong to.
#pragma once

#include "log/log.h"

#define LOG_AS(level, function)                              \
    ::asynclog::is_logged(::asynclog::LogLevel::level) &&    \
        ::asynclog::Handoff() ==                             \
            ::asynclog::LogLine(::asynclog::LogLevel::level, __FILE__, function, __LINE__)
#define LOG_CRIT_AS(function) LOG_AS(CRIT, function)
