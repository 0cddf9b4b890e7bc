#include "sql_text.h"

#include <utility>

namespace {

bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

void appendHexLiteral(std::string& out, std::string_view value) {
    out.append("X'");
    AppendHexDigits(out, value);
    out.push_back('\'');
}

// SQL white space, which an entry may hold around its names.
bool isSqlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Types whose values are raw bytes rather than the text of a number.
bool isByteValueType(int type) {
    return type == MYSQL_TYPE_BIT || type == MYSQL_TYPE_TINY_BLOB ||
           type == MYSQL_TYPE_MEDIUM_BLOB || type == MYSQL_TYPE_LONG_BLOB ||
           type == MYSQL_TYPE_GEOMETRY;
}

}  // namespace

void AppendHexDigits(std::string& out, std::string_view bytes, bool lower_case) {
    const char* digits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
}

bool IsPlainSqlName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        isAsciiDigit(static_cast<unsigned char>(c)) || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string QuoteSqlName(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('`');
    for (char c : name) {
        if (c == '`') out.push_back('`');
        out.push_back(c);
    }
    out.push_back('`');
    return out;
}

std::string SqlTableRef(std::string_view db, std::string_view table) {
    return QuoteSqlName(db) + "." + QuoteSqlName(table);
}

bool SplitTableEntry(std::string_view entry, std::vector<TableEntryPiece>& pieces) {
    pieces.clear();
    size_t i = 0;
    const size_t n = entry.size();
    while (i < n) {
        while (i < n && isSqlBlank(entry[i])) ++i;
        if (i < n && entry[i] == '`') {
            std::string name;
            for (++i;; ++i) {
                if (i >= n) return false;  // no closing backtick
                if (entry[i] != '`') {
                    name.push_back(entry[i]);
                } else if (i + 1 < n && entry[i + 1] == '`') {
                    name.push_back('`');
                    ++i;
                } else {
                    break;
                }
            }
            for (++i; i < n && isSqlBlank(entry[i]); ++i) {
            }
            if (i < n && entry[i] != '.') return false;
            pieces.push_back(TableEntryPiece{std::move(name), true});
        } else {
            size_t dot = entry.find('.', i);
            if (dot == std::string_view::npos) dot = n;
            size_t end = dot;
            while (end > i && isSqlBlank(entry[end - 1])) --end;
            if (end > i) pieces.push_back(TableEntryPiece{std::string(entry.substr(i, end - i)), false});
            i = dot;
        }
        ++i;  // past the dot
    }
    return true;
}

std::string TableEntryText(std::string_view db, std::string_view table) {
    auto piece = [](std::string_view name) {
        const bool bare = !name.empty() && name.find_first_of(".`") == std::string_view::npos &&
                          !isSqlBlank(name.front()) && !isSqlBlank(name.back());
        return bare ? std::string(name) : QuoteSqlName(name);
    };
    return piece(db) + "." + piece(table);
}

bool IsPlainSqlNumber(std::string_view value) {
    size_t i = 0;
    const size_t n = value.size();
    if (i < n && (value[i] == '+' || value[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && isAsciiDigit(static_cast<unsigned char>(value[i]))) ++i, ++digits;
    if (i < n && value[i] == '.') {
        ++i;
        while (i < n && isAsciiDigit(static_cast<unsigned char>(value[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (value[i] == 'e' || value[i] == 'E')) {
        ++i;
        if (i < n && (value[i] == '+' || value[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && isAsciiDigit(static_cast<unsigned char>(value[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == n;
}

bool AppendSqlEscaped(MYSQL* conn, std::string& out, std::string_view value) {
    size_t old_size = out.size();
    out.resize(old_size + value.size() * 2 + 1);
    unsigned long n = mysql_real_escape_string(conn, &out[old_size], value.data(),
                                               static_cast<unsigned long>(value.size()));
    if (n == static_cast<unsigned long>(-1)) {
        out.resize(old_size);
        return true;
    }
    out.resize(old_size + n);
    return false;
}

void AppendSqlValue(MYSQL* conn, std::string& out, std::string_view value, int type,
                    bool quoted) {
    if (quoted) {
        size_t old_size = out.size();
        out.push_back('\'');
        if (!AppendSqlEscaped(conn, out, value)) {
            out.push_back('\'');
            return;
        }
        // The connection could not escape it: the hex form carries the same
        // bytes and can never end the literal early.
        out.resize(old_size);
        appendHexLiteral(out, value);
        return;
    }
    // A bare value becomes part of the statement's syntax: only the text of a
    // number may stand there as it is.
    if (!isByteValueType(type) && IsPlainSqlNumber(value)) {
        out.append(value.data(), value.size());
        if (type == MYSQL_TYPE_FLOAT && value.find_first_of("eE") == std::string_view::npos) {
            // A FLOAT value is read as the double it widens to, printed with
            // the digits that read back into it.  With an exponent the
            // number is a double literal, compared as that double; without
            // one it would be a decimal, compared after a conversion.
            out.append("E0");
        }
        return;
    }
    if (type == MYSQL_TYPE_BIT && !value.empty()) {
        // A BIT column compares with numbers: 0x.. is read as one, while
        // X'..' would be a binary string that never equals the column.
        out.append("0x");
        AppendHexDigits(out, value);
        return;
    }
    appendHexLiteral(out, value);
}

namespace {

bool isNumericDataType(std::string_view t) {
    return t == "tinyint" || t == "smallint" || t == "mediumint" || t == "int" ||
           t == "bigint" || t == "decimal" || t == "float" || t == "double" || t == "year";
}

bool isBinaryDataType(std::string_view t) {
    return t == "binary" || t == "varbinary" || t == "tinyblob" || t == "blob" ||
           t == "mediumblob" || t == "longblob" || t == "geometry" || t == "point" ||
           t == "linestring" || t == "polygon" || t == "multipoint" ||
           t == "multilinestring" || t == "multipolygon" || t == "geometrycollection";
}

}  // namespace

void AppendSqlLiteral(MYSQL* conn, std::string& out, std::string_view value,
                      const SqlColumnType& type) {
    if (!type.charset.empty()) {
        // A text: its bytes in the column's own character set, never read
        // through the session's.
        if (type.charset != "binary" && IsPlainSqlName(type.charset)) {
            out.push_back('_');
            out.append(type.charset);
            out.push_back(' ');
        }
        appendHexLiteral(out, value);
        return;
    }
    if (type.data_type == "bit") {
        AppendSqlValue(conn, out, value, MYSQL_TYPE_BIT, false);
        return;
    }
    if (isNumericDataType(type.data_type) && IsPlainSqlNumber(value)) {
        out.append(value.data(), value.size());
        const bool real = type.data_type == "float" || type.data_type == "double";
        if (real && value.find_first_of("eE") == std::string_view::npos) out.append("E0");
        return;
    }
    if (isBinaryDataType(type.data_type) || isNumericDataType(type.data_type)) {
        appendHexLiteral(out, value);
        return;
    }
    AppendSqlValue(conn, out, value, MYSQL_TYPE_VAR_STRING, true);
}
