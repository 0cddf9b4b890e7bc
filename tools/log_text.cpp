#include "log_text.h"

#include "sql_text.h"

std::string LoggableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += "\\x";
                    AppendHexDigits(out, std::string_view(&c, 1), true);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::string LoggableValue(SqlValue value) {
    if (!value) return "NULL";
    // NULL between n pairs of quotes is shown between n + 1 pairs, so that no
    // text reads like SQL NULL or like another text.
    std::string_view inner = *value;
    while (inner.size() > 4 && inner.front() == '\'' && inner.back() == '\'') {
        inner = inner.substr(1, inner.size() - 2);
    }
    if (inner == "NULL") return "'" + std::string(*value) + "'";
    return LoggableText(*value);
}

