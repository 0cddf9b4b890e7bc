// Error-text base class and the CDC error-code texts.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/loggable_text.h"

namespace tovrin {

// Keeps an object's last error text so that operations can fail with a plain
// bool and leave the reason for the caller.  Not thread-safe: an object is
// used by one thread at a time.
class ErrorBase {
public:
    ErrorBase() { memset(errbuf_, 0, sizeof(errbuf_)); }
    virtual ~ErrorBase() {}

    // printf-style; keeps at most 4094 bytes.  A longer text is cut so
    // that it ends on a whole UTF-8 character and a whole escape of the log
    // escaper (LoggableCutLength).  Returns the formatter's result (the full
    // length, or negative on a format error).
    int setErr(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(errbuf_, sizeof(errbuf_) - 1, fmt, ap);
        va_end(ap);
        if (n > static_cast<int>(sizeof(errbuf_) - 2)) {
            const size_t kept = strlen(errbuf_);
            errbuf_[LoggableCutLength(errbuf_, kept, kept)] = '\0';
        }
        return n;
    }

    char* getErr() { return errbuf_; }

private:
    char errbuf_[4096];
};

// Text of a CDC error code: "Ok" for 0, the table's text for 80001..80016,
// "Undefined Error code message" otherwise.  Never null.
const char* getErrcodeStr(int err_code);

extern const char* g_error_str[17];

}  // namespace tovrin
