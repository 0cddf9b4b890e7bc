// How a sink shows a database, table or column name in an error text or a
// log line.  Names come from the source database, where they may hold any
// byte; a NUL byte would end the C string of the text there, so the reader
// would see another name.
//
//   setErr("rows of %s are refused", PrintableName(db).c_str());
#pragma once

#include <cstddef>
#include <string>

namespace tovrin {

// `name` with each NUL byte written as the two characters \0.
inline std::string PrintableName(const char* name, size_t len) {
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        if (name[i] == '\0') {
            out += "\\0";
        } else {
            out += name[i];
        }
    }
    return out;
}

inline std::string PrintableName(const std::string& name) {
    return PrintableName(name.data(), name.size());
}

}  // namespace tovrin
