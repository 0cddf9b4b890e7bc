#include "table_list.h"

#include <boost/regex.hpp>

#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/util.h"
#include "log/log.h"
#include "log_as.h"
#include "log_text.h"
#include "mysql_connect.h"
#include "sql_text.h"
#include "sync_globals.h"

namespace {

// Whether `expr` puts a quantifier right after another ("b{2}*", "a*+"):
// ECMAScript allows none (a lenient matcher read it as a repetition of the
// repetition, Boost.Regex as a possessive one or not at all), so such an
// expression is refused rather than given another meaning.  A "?" after a
// quantifier makes it lazy, which both read alike.
bool RepeatsARepetition(const std::string& expr) {
    bool after_quantifier = false;  // the last token was a quantifier
    bool lazy_allowed = false;      // ... and a "?" may still make it lazy
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        bool quantifier = c == '*' || c == '+' || c == '?';
        size_t end = i;
        if (c == '{') {
            size_t j = i + 1;
            while (j < expr.size() &&
                   (std::isdigit(static_cast<unsigned char>(expr[j])) || expr[j] == ',')) {
                ++j;
            }
            if (j < expr.size() && expr[j] == '}' && j > i + 1 &&
                std::isdigit(static_cast<unsigned char>(expr[i + 1]))) {
                quantifier = true;
                end = j;
            }
        }
        if (quantifier) {
            if (after_quantifier) {
                if (c != '?' || !lazy_allowed) return true;
                lazy_allowed = false;
            } else {
                after_quantifier = true;
                lazy_allowed = true;
            }
            i = end;
            continue;
        }
        after_quantifier = false;
        if (c == '\\') {
            ++i;  // the escaped character
        } else if (c == '[') {
            // To the end of the bracket expression: a "]" first is literal,
            // "[:...:]" holds a class name.
            size_t j = i + 1;
            if (j < expr.size() && expr[j] == '^') ++j;
            if (j < expr.size() && expr[j] == ']') ++j;
            while (j < expr.size() && expr[j] != ']') {
                if (expr[j] == '\\') {
                    ++j;
                } else if (expr[j] == '[' && j + 1 < expr.size() && expr[j + 1] == ':') {
                    const size_t close = expr.find(":]", j + 2);
                    if (close != std::string::npos) j = close + 1;
                }
                ++j;
            }
            i = j;
        } else if (c == '(' && i + 1 < expr.size() && expr[i + 1] == '?') {
            ++i;  // "(?:", "(?=", "(?!": the "?" is no quantifier
        }
    }
    return false;
}

// The longest expression taken: every name it is matched against is 64
// characters at most, and the matcher's bound (see below) then keeps a name's
// match within a few hundredths of a second.
constexpr size_t kMaxExpressionSize = 256;

// One side of a pattern entry.  "*" matches every name; another piece that
// holds "*" is an ECMAScript expression that must match the whole name
// (case-sensitive); a piece without "*", or one written between backticks,
// is a literal name.
//
// Expressions are matched by Boost.Regex, whose matcher gives up once a
// match has cost more steps than a bound that grows with the name and the
// expression (the square of the expression's size times the name's, at least 100000), where a
// backtracking matcher without a bound ("(a|a)*" against "aaa...c") would
// run for hours.
class NamePattern {
public:
    // Throws boost::regex_error for an expression that does not compile, so
    // that a bad entry is refused before anything is looked up.
    explicit NamePattern(const TableEntryPiece& piece)
        : text_(piece.name),
          is_pattern_(!piece.quoted && piece.name.find('*') != std::string::npos),
          matches_all_(is_pattern_ && piece.name == "*") {
        // "^" and "$" only at the ends of the name, as in ECMAScript, not at
        // line breaks inside it.
        if (is_pattern_ && !matches_all_) {
            // The matcher's bound grows with the square of the expression's
            // size: a long one could cost minutes per name within it.
            if (piece.name.size() > kMaxExpressionSize) {
                throw boost::regex_error("it is longer than " + std::to_string(kMaxExpressionSize) +
                                             " characters",
                                         boost::regex_constants::error_complexity, 0);
            }
            if (RepeatsARepetition(piece.name)) {
                throw boost::regex_error("a quantifier follows another quantifier, which "
                                         "ECMAScript does not allow",
                                         boost::regex_constants::error_badrepeat, 0);
            }
            expr_ = std::make_shared<const boost::regex>(
                piece.name, boost::regex::ECMAScript | boost::regex::no_mod_m);
        }
    }

    bool IsPattern() const { return is_pattern_; }
    const std::string& Text() const { return text_; }
    // Sets `matched`; true when the match ran past the matcher's bound.
    bool Matches(const std::string& name, bool& matched) const {
        matched = false;
        if (!is_pattern_) {
            matched = name == text_;
            return false;
        }
        if (matches_all_) {
            matched = true;
            return false;
        }
        try {
            matched = boost::regex_match(name, *expr_);
        } catch (const std::runtime_error&) {
            return true;
        }
        return false;
    }

private:
    std::string text_;
    bool is_pattern_;
    bool matches_all_;
    std::shared_ptr<const boost::regex> expr_;  // ECMAScript grammar
};

struct TablePattern {
    std::string entry;
    NamePattern db;
    NamePattern table;
};

// Logs that `entry` could not be matched against `name` within the bound.
void logUnbounded(const std::string& entry, const std::string& name) {
    LOG_CRIT << "table entry: " << LoggableText(entry) << " could not be matched against the name "
             << LoggableText(name) << ": the expression needs more steps than the matcher allows";
}

// Appends db "." name for every name of `tables` that `pattern` matches.
// True when a name could not be matched (logged).
bool appendMatches(const TablePattern& entry, const std::string& db, const NamePattern& pattern,
                   const std::vector<std::string>& tables) {
    for (const std::string& table : tables) {
        bool matched = false;
        if (pattern.Matches(table, matched)) {
            logUnbounded(entry.entry, table);
            return true;
        }
        if (matched) compare_dts.push_back(TableEntryText(db, table));
    }
    return false;
}

}  // namespace

bool GetTablesByDb(tovrin::CMysqlConnPtr mysqlconn, const std::string& db,
                   std::vector<std::string>& tables) {
    MYSQL* handle = tovrin::ConnectedHandle(*mysqlconn);
    if (handle == nullptr) {
        LOG_CRIT << "get src db: " << LoggableText(db) << " tables failed: "
                 << LoggableText(mysqlconn->getErr());
        return true;
    }
    std::string stmt = "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA='";
    AppendSqlEscaped(handle, stmt, db);
    // MariaDB lists a system-versioned table under a type of its own; its
    // current rows are data like those of any other table.
    stmt += "' AND TABLE_TYPE IN ('BASE TABLE','SYSTEM VERSIONED')";

    tovrin::MysqlResult result;
    if (mysqlconn->sendStmtSafe(stmt, &result)) {
        LOG_CRIT << "get src db: " << LoggableText(db) << " tables failed: "
                 << LoggableText(mysqlconn->getErr());
        return true;
    }
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        const std::optional<std::string_view> table = result[i].ValueAt(0);
        if (table) tables.emplace_back(*table);
    }
    return false;
}

namespace {

// Appends the tables `pattern` names among the databases `dbs` to
// compare_dts.  True on failure (logged).
bool expandPattern(const tovrin::CMysqlConnPtr& conn, const TablePattern& pattern,
                   const std::vector<std::string>& dbs) {
    if (!pattern.db.IsPattern()) {
        std::vector<std::string> tables;
        if (GetTablesByDb(conn, pattern.db.Text(), tables)) return true;
        return appendMatches(pattern, pattern.db.Text(), pattern.table, tables);
    }
    for (const std::string& db : dbs) {
        bool matched = false;
        if (pattern.db.Matches(db, matched)) {
            logUnbounded(pattern.entry, db);
            return true;
        }
        if (!matched) continue;
        if (!pattern.table.IsPattern()) {
            compare_dts.push_back(TableEntryText(db, pattern.table.Text()));
            continue;
        }
        std::vector<std::string> tables;
        if (GetTablesByDb(conn, db, tables)) return true;
        if (appendMatches(pattern, db, pattern.table, tables)) return true;
    }
    return false;
}

// Says that the pattern `entry` named no table: the list compares fewer
// tables than the job meant, and a run without a line about it would read as
// a check of them all.
void warnMatchedNothing(const std::string& entry) {
    LOG_WARN << "table entry: " << LoggableText(entry)
             << " matched no table on the source, so it compares nothing (names are matched"
                " case-sensitively, and the source lists only the tables the audit account"
                " may see)";
}

// Reads each entry of `entries` as a pattern, so that an entry that cannot
// be expanded makes the whole list unusable before the source is contacted.
// True on failure (logged).
bool readPatterns(const std::vector<std::string>& entries, std::vector<TablePattern>& patterns) {
    for (const std::string& entry : entries) {
        std::vector<TableEntryPiece> dt_vec;
        if (!SplitTableEntry(entry, dt_vec) || dt_vec.size() != 2) {
            LOG_CRIT_AS("GetCompareDT")
                << "table entry: " << LoggableText(entry)
                << " is not of the form db.table, a pattern needs exactly one '.'";
            return true;
        }
        try {
            patterns.push_back(TablePattern{entry, NamePattern(dt_vec[0]), NamePattern(dt_vec[1])});
        } catch (const boost::regex_error& e) {
            LOG_CRIT_AS("GetCompareDT") << "table entry: " << LoggableText(entry)
                                        << " is not a valid regular expression: "
                                        << LoggableText(e.what());
            return true;
        }
    }
    return false;
}

// The databases the source lists.  True on failure (logged).
bool listDatabases(tovrin::CMysqlConn& conn, std::vector<std::string>& dbs) {
    tovrin::MysqlResult result;
    if (conn.sendStmtSafe("SHOW DATABASES", &result)) {
        LOG_CRIT_AS("GetCompareDT") << "get src db databases failed: "
                                    << LoggableText(conn.getErr());
        return true;
    }
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        const std::optional<std::string_view> db = result[i].ValueAt(0);
        if (db) dbs.emplace_back(*db);
    }
    return false;
}

}  // namespace

bool GetCompareDT() {
    // An entry without "*" names one table and is taken as it is.
    std::vector<std::string> entries = tovrin::Tokenize(std::get<3>(src_db_param), ",");
    std::vector<std::string> pattern_entries;
    for (std::string& entry : entries) {
        if (entry.find('*') == std::string::npos) {
            compare_dts.push_back(std::move(entry));
        } else {
            pattern_entries.push_back(std::move(entry));
        }
    }
    if (pattern_entries.empty()) return false;

    std::vector<TablePattern> patterns;
    if (readPatterns(pattern_entries, patterns)) return true;

    tovrin::CMysqlConnPtr conn = GetMysqlConn(src_db_param);
    if (!conn) return true;
    std::vector<std::string> dbs;
    if (listDatabases(*conn, dbs)) return true;

    for (const TablePattern& pattern : patterns) {
        const size_t listed = compare_dts.size();
        if (expandPattern(conn, pattern, dbs)) return true;
        if (compare_dts.size() == listed) warnMatchedNothing(pattern.entry);
    }
    return false;
}
