#include "log_text.h"

std::string LoggableValue(SqlValue value) {
    if (!value) return "NULL";
    // NULL between n pairs of quotes is shown between n + 1 pairs, so that no
    // text reads like SQL NULL or like another text.
    std::string_view inner = *value;
    while (inner.size() > 4 && inner.front() == '\'' && inner.back() == '\'') {
        inner = inner.substr(1, inner.size() - 2);
    }
    if (inner == "NULL") return "'" + std::string(*value) + "'";
    // Trailing blanks would not show at the end of a line, nor before the
    // text that follows the value.
    std::string_view text = *value;
    size_t blanks = 0;
    while (blanks < text.size() && text[text.size() - 1 - blanks] == ' ') ++blanks;
    std::string out = LoggableText(text.substr(0, text.size() - blanks));
    for (size_t i = 0; i < blanks; ++i) out += "\\x20";
    return out;
}

