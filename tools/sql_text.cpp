#include "sql_text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>

namespace {

// Words reserved by MariaDB or MySQL, upper case, sorted.  A name that is
// one of them has to be quoted; quoting a word that a given server does not
// reserve is harmless, so the list is the union of both.
const char* const kReservedWords[] = {
    "ACCESSIBLE", "ADD", "ALL", "ALTER", "ANALYZE", "AND", "AS", "ASC", "ASENSITIVE",
    "BEFORE", "BETWEEN", "BIGINT", "BINARY", "BLOB", "BODY", "BOTH", "BY", "CALL", "CASCADE",
    "CASE", "CHANGE", "CHAR", "CHARACTER", "CHECK", "COLLATE", "COLUMN", "CONDITION",
    "CONSTRAINT", "CONTINUE", "CONVERT", "CREATE", "CROSS", "CUBE", "CUME_DIST",
    "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
    "CURSOR", "DATABASE", "DATABASES", "DAY_HOUR", "DAY_MICROSECOND", "DAY_MINUTE",
    "DAY_SECOND", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DELAYED", "DELETE",
    "DELETE_DOMAIN_ID", "DENSE_RANK", "DESC", "DESCRIBE", "DETERMINISTIC", "DISTINCT",
    "DISTINCTROW", "DIV", "DOUBLE", "DO_DOMAIN_IDS", "DROP", "DUAL", "EACH", "ELSE", "ELSEIF",
    "ELSIF", "EMPTY", "ENCLOSED", "ESCAPED", "EXCEPT", "EXISTS", "EXIT", "EXPLAIN", "FALSE",
    "FETCH", "FIRST_VALUE", "FLOAT", "FLOAT4", "FLOAT8", "FOR", "FORCE", "FOREIGN", "FROM",
    "FULLTEXT", "FUNCTION", "GENERAL", "GENERATED", "GET", "GOTO", "GRANT", "GROUP",
    "GROUPING", "GROUPS", "HAVING", "HIGH_PRIORITY", "HOUR_MICROSECOND", "HOUR_MINUTE",
    "HOUR_SECOND", "IF", "IGNORE", "IGNORE_DOMAIN_IDS", "IGNORE_SERVER_IDS", "IN", "INDEX",
    "INFILE", "INNER", "INOUT", "INSENSITIVE", "INSERT", "INT", "INT1", "INT2", "INT3", "INT4",
    "INT8", "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IO_AFTER_GTIDS", "IO_BEFORE_GTIDS",
    "IS", "ITERATE", "JOIN", "JSON_TABLE", "KEY", "KEYS", "KILL", "LAG", "LAST_VALUE",
    "LATERAL", "LEAD", "LEADING", "LEAVE", "LEFT", "LIKE", "LIMIT", "LINEAR", "LINES", "LOAD",
    "LOCALTIME", "LOCALTIMESTAMP", "LOCK", "LONG", "LONGBLOB", "LONGTEXT", "LOOP",
    "LOW_PRIORITY", "MASTER_BIND", "MASTER_HEARTBEAT_PERIOD", "MASTER_SSL_VERIFY_SERVER_CERT",
    "MATCH", "MAXVALUE", "MEDIUMBLOB", "MEDIUMINT", "MEDIUMTEXT", "MIDDLEINT",
    "MINUTE_MICROSECOND", "MINUTE_SECOND", "MOD", "MODIFIES", "NATURAL", "NOT",
    "NO_WRITE_TO_BINLOG", "NTH_VALUE", "NTILE", "NULL", "NUMERIC", "OF", "OFFSET", "ON",
    "OPTIMIZE", "OPTIMIZER_COSTS", "OPTION", "OPTIONALLY", "OR", "ORDER", "OTHERS", "OUT",
    "OUTER", "OUTFILE", "OVER", "PACKAGE", "PAGE_CHECKSUM", "PARSE_VCOL_EXPR", "PARTITION",
    "PERCENT_RANK", "POSITION", "PRECISION", "PRIMARY", "PROCEDURE", "PURGE", "RAISE",
    "RANGE", "RANK", "READ", "READS", "READ_WRITE", "REAL", "RECURSIVE", "REFERENCES",
    "REF_SYSTEM_ID", "REGEXP", "RELEASE", "RENAME", "REPEAT", "REPLACE", "REQUIRE",
    "RESIGNAL", "RESTRICT", "RETURN", "RETURNING", "REVOKE", "RIGHT", "RLIKE", "ROW",
    "ROWNUM", "ROWS", "ROWTYPE", "ROW_NUMBER", "SCHEMA", "SCHEMAS", "SECOND_MICROSECOND",
    "SELECT", "SENSITIVE", "SEPARATOR", "SET", "SHOW", "SIGNAL", "SLOW", "SMALLINT",
    "SPATIAL", "SPECIFIC", "SQL", "SQLEXCEPTION", "SQLSTATE", "SQLWARNING", "SQL_BIG_RESULT",
    "SQL_CALC_FOUND_ROWS", "SQL_SMALL_RESULT", "SSL", "STARTING", "STATS_AUTO_RECALC",
    "STATS_PERSISTENT", "STATS_SAMPLE_PAGES", "STORED", "STRAIGHT_JOIN", "SYSTEM", "TABLE",
    "TERMINATED", "THEN", "TINYBLOB", "TINYINT", "TINYTEXT", "TO", "TRAILING", "TRIGGER",
    "TRUE", "UNDO", "UNION", "UNIQUE", "UNLOCK", "UNSIGNED", "UPDATE", "USAGE", "USE",
    "USING", "UTC_DATE", "UTC_TIME", "UTC_TIMESTAMP", "VALUES", "VARBINARY", "VARCHAR",
    "VARCHARACTER", "VARYING", "VIRTUAL", "WHEN", "WHERE", "WHILE", "WINDOW", "WITH", "WRITE",
    "XOR", "YEAR_MONTH", "ZEROFILL",
};

bool isReservedWord(std::string_view name) {
    if (name.size() > 40) return false;
    char upper[41];
    for (size_t i = 0; i < name.size(); ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    }
    upper[name.size()] = '\0';
    return std::binary_search(std::begin(kReservedWords), std::end(kReservedWords), upper,
                              [](const char* a, const char* b) { return strcmp(a, b) < 0; });
}

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// SQL white space that an unquoted statement skips around a name.
std::string_view trimSqlBlanks(std::string_view s) {
    const char* blanks = " \t\r\n";
    size_t start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos) return std::string_view();
    size_t end = s.find_last_not_of(blanks);
    return s.substr(start, end - start + 1);
}

void appendHexLiteral(std::string& out, std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    out.append("X'");
    for (unsigned char c : value) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
    out.push_back('\'');
}

// Types whose values are raw bytes rather than the text of a number.
bool isByteValueType(int type) {
    return type == MYSQL_TYPE_BIT || type == MYSQL_TYPE_TINY_BLOB ||
           type == MYSQL_TYPE_MEDIUM_BLOB || type == MYSQL_TYPE_LONG_BLOB ||
           type == MYSQL_TYPE_GEOMETRY;
}

}  // namespace

bool IsPlainSqlName(std::string_view name) {
    if (name.empty()) return false;
    unsigned char first = static_cast<unsigned char>(name[0]);
    if (!isAsciiLetter(first) && first != '_') return false;
    for (unsigned char c : name) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '$') return false;
    }
    return !isReservedWord(name);
}

std::string QuoteSqlName(std::string_view name) {
    if (IsPlainSqlName(name)) return std::string(name);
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
    return QuoteSqlName(trimSqlBlanks(db)) + "." + QuoteSqlName(trimSqlBlanks(table));
}

bool IsQuotedSqlType(int type) {
    switch (type) {
        case 7:    // MYSQL_TYPE_TIMESTAMP
        case 10:   // MYSQL_TYPE_DATE
        case 11:   // MYSQL_TYPE_TIME
        case 12:   // MYSQL_TYPE_DATETIME
        case 14:   // MYSQL_TYPE_NEWDATE
        case 15:   // MYSQL_TYPE_VARCHAR
        case 17:   // MYSQL_TYPE_TIMESTAMP2
        case 18:   // MYSQL_TYPE_DATETIME2
        case 19:   // MYSQL_TYPE_TIME2
        case 245:  // MYSQL_TYPE_JSON
        case 252:  // MYSQL_TYPE_BLOB
        case 253:  // MYSQL_TYPE_VAR_STRING
        case 254:  // MYSQL_TYPE_STRING
            return true;
        default:
            return false;
    }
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
        return;
    }
    if (type == MYSQL_TYPE_BIT && !value.empty()) {
        // A BIT column compares with numbers: 0x.. is read as one, while
        // X'..' would be a binary string that never equals the column.
        static const char kHex[] = "0123456789ABCDEF";
        out.append("0x");
        for (unsigned char c : value) {
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
        return;
    }
    appendHexLiteral(out, value);
}

MYSQL* ConnectedHandle(tovrin::CMysqlConn& conn) {
    // A connection that cannot be opened gets the attempts and pauses the
    // retrying statement call would have given it, so that escaping first
    // never makes a statement give up sooner than it would have alone.
    for (int attempt = 0; attempt < tovrin::stmt_retries; ++attempt) {
        if (conn.GetRawMysql() != nullptr || !conn.connect()) return conn.GetRawMysql();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return nullptr;
}
