// Table list discovery: the job's table list, with every "db.table" pattern
// expanded against the source server, becomes compare_dts.
#include <memory>
// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s automaton
// (std::function moves); the pragma covers the header's own locations.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "common/util.h"
#include "log/log.h"
#include "log_text.h"
#include "sql_text.h"
#include "sync_audit.h"
#include "table_compare.h"

namespace {

// One side of a pattern entry.  "*" matches every name; another piece that
// holds "*" is an ECMAScript expression that must match the whole name
// (case-sensitive); a piece without "*", or one written between backticks,
// is a literal name.
class NamePattern {
public:
    // Throws std::regex_error for an expression that does not compile, so
    // that a bad entry is refused before anything is looked up.
    explicit NamePattern(const TableEntryPiece& piece)
        : text_(piece.name),
          is_pattern_(!piece.quoted && piece.name.find('*') != std::string::npos),
          matches_all_(is_pattern_ && piece.name == "*") {
        if (is_pattern_ && !matches_all_) expr_ = std::make_shared<const std::regex>(piece.name);
    }

    bool IsPattern() const { return is_pattern_; }
    const std::string& Text() const { return text_; }
    // May throw std::regex_error when the matcher gives up on a name.
    bool Matches(const std::string& name) const {
        if (!is_pattern_) return name == text_;
        return matches_all_ || std::regex_match(name, *expr_);
    }

private:
    std::string text_;
    bool is_pattern_;
    bool matches_all_;
    std::shared_ptr<const std::regex> expr_;  // ECMAScript grammar, no other flag
};

struct TablePattern {
    std::string entry;
    NamePattern db;
    NamePattern table;
};

// Appends db "." name for every name of `tables` that `pattern` matches.
void appendMatches(const std::string& db, const NamePattern& pattern,
                   const std::vector<std::string>& tables) {
    for (const std::string& table : tables) {
        if (pattern.Matches(table)) compare_dts.push_back(TableEntryText(db, table));
    }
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
        tables.emplace_back(result[i].GetValue("TABLE_NAME"));
    }
    return false;
}

bool GetCompareDT() {
    std::vector<std::string> dump_vec = tovrin::Tokenize(std::get<3>(src_db_param), ",");
    std::vector<std::string> analy_dt;
    for (const std::string& entry : dump_vec) {
        if (entry.find('*') == std::string::npos) {
            compare_dts.push_back(entry);
        } else {
            analy_dt.push_back(entry);
        }
    }
    if (analy_dt.empty()) return false;

    // Every pattern is checked before the source is contacted: an entry that
    // cannot be expanded makes the whole list unusable.
    std::vector<TablePattern> patterns;
    for (const std::string& entry : analy_dt) {
        std::vector<TableEntryPiece> dt_vec;
        if (!SplitTableEntry(entry, dt_vec) || dt_vec.size() != 2) {
            LOG_CRIT << "table entry: " << LoggableText(entry)
                     << " is not of the form db.table, a pattern needs exactly one '.'";
            return true;
        }
        try {
            patterns.push_back(TablePattern{entry, NamePattern(dt_vec[0]), NamePattern(dt_vec[1])});
        } catch (const std::regex_error& e) {
            LOG_CRIT << "table entry: " << LoggableText(entry)
                     << " is not a valid regular expression: " << e.what();
            return true;
        }
    }

    tovrin::CMysqlConnPtr conn = GetMysqlConn(src_db_param);
    if (!conn) return true;

    tovrin::MysqlResult result;
    if (conn->sendStmtSafe("SHOW DATABASES", &result)) {
        LOG_CRIT << "get src db databases failed: " << LoggableText(conn->getErr());
        return true;
    }
    std::vector<std::string> dbs;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        dbs.emplace_back(result[i].GetValue("Database"));
    }

    for (const TablePattern& pattern : patterns) {
        try {
            if (!pattern.db.IsPattern()) {
                std::vector<std::string> tables;
                if (GetTablesByDb(conn, pattern.db.Text(), tables)) return true;
                appendMatches(pattern.db.Text(), pattern.table, tables);
                continue;
            }
            for (const std::string& db : dbs) {
                if (!pattern.db.Matches(db)) continue;
                if (!pattern.table.IsPattern()) {
                    compare_dts.push_back(TableEntryText(db, pattern.table.Text()));
                    continue;
                }
                std::vector<std::string> tables;
                if (GetTablesByDb(conn, db, tables)) return true;
                appendMatches(db, pattern.table, tables);
            }
        } catch (const std::regex_error& e) {
            LOG_CRIT << "table entry: " << LoggableText(pattern.entry) << " could not be matched: "
                     << e.what();
            return true;
        }
    }
    return false;
}
