#include "order_key.h"

#include <map>

#include "common/util.h"
#include "log_as.h"
#include "log_text.h"
#include "sql_text.h"
#include "table_shape.h"

namespace {

struct Part {
    std::string column;
    bool descending = false;
    std::string definition;  // type and collation
};

struct UniqueIndex {
    bool usable = true;
    std::map<int, Part> parts;  // by position in the index
};

// A value of `row`, or `absent` when the rows have no such column or hold
// NULL in it.
std::string valueOr(tovrin::SqlResRow& row, const char* name, const char* absent) {
    if (row.IsNull(name)) return absent;
    return std::string(row.GetValue(name));
}

bool isLongType(const std::string& data_type) {
    // Kept in an index only by a prefix or a hash of the value.
    return data_type.find("text") != std::string::npos ||
           data_type.find("blob") != std::string::npos || data_type == "json" ||
           data_type == "geometry" || data_type == "point" || data_type == "linestring" ||
           data_type == "polygon" || data_type.rfind("multi", 0) == 0 ||
           data_type == "geometrycollection";
}

// Whether the server can seek after a value of this part through the index
// at the cost of one range per value listed.
bool listable(const std::string& data_type, const std::string& column_type) {
    const unsigned members = CountEnumMembers(column_type);
    if (data_type == "enum") return members <= kListedKeyValues;
    if (data_type == "set") return members < 32 && (1ul << members) <= kListedKeyValues;
    return true;
}

// A CHAR column of a NO PAD Unicode collation: its index tells apart values
// that differ only in characters the collation ignores ('\0\t' and '\t\0'),
// which every condition takes for equal, so no condition can seek between
// them.
// The same was seen of tis620_thai_ci CHAR keys (generated keys of
// page_order_diff_test).
bool unsoughtChar(const std::string& data_type, const std::string& collation) {
    if (data_type != "char") return false;
    return (collation.find("nopad") != std::string::npos &&
            collation.find("unicode") != std::string::npos) ||
           collation.rfind("tis620_thai", 0) == 0;
}

// A FLOAT or DOUBLE column with M and D: it may hold values with more
// decimals (stored before it had them, or carried so by a row event), while
// the index seeks a value rounded to D decimals, so that a seek after
// 1.235064 starts after 1.24 and passes over the rows between.
bool roundedSeek(const std::string& data_type, const std::string& column_type) {
    return (data_type == "float" || data_type == "double") &&
           column_type.find(',') != std::string::npos;
}

}  // namespace

OrderKey ChooseOrderKey(tovrin::MysqlResult& result, unsigned long max_sort_length,
                        const std::set<std::string>& skipped) {
    std::map<std::string, UniqueIndex> indexes;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.GetValue("NON_UNIQUE") != "0") continue;
        UniqueIndex& index = indexes[std::string(row.GetValue("INDEX_NAME"))];
        if (row.IsNull("COLUMN_NAME")) {
            index.usable = false;  // an expression: no column to order by
            continue;
        }
        const std::string data_type = valueOr(row, "PART_DATA_TYPE", "");
        const std::string column_type = valueOr(row, "PART_TYPE", "");
        const std::string octets = valueOr(row, "PART_OCTETS", "0");
        const std::string collation = valueOr(row, "PART_COLLATION", "");
        // A NULL-able part may hold NULL in several rows; a prefix part does
        // not hold the order of the whole value; a HASH index holds none; an
        // IGNORED (invisible) index is not used to read the table.
        if (valueOr(row, "NULLABLE", "") == "YES" || !row.IsNull("SUB_PART") ||
            valueOr(row, "INDEX_TYPE", "BTREE") != "BTREE" ||
            valueOr(row, "IGNORED", "NO") == "YES" || valueOr(row, "IS_VISIBLE", "YES") == "NO" ||
            isLongType(data_type) || !listable(data_type, column_type) ||
            unsoughtChar(data_type, collation) || roundedSeek(data_type, column_type) ||
            (data_type != "enum" && data_type != "set" &&
             std::strtoull(octets.c_str(), nullptr, 10) > max_sort_length)) {
            index.usable = false;
        }
        const int seq = tovrin::LeadingInt(std::string(row.GetValue("SEQ_IN_INDEX")));
        Part& part = index.parts[seq];
        part.column = std::string(row.GetValue("COLUMN_NAME"));
        part.descending = valueOr(row, "COLLATION", "A") == "D";
        part.definition = column_type;
        if (!row.IsNull("PART_COLLATION")) {
            part.definition += " COLLATE " + std::string(row.GetValue("PART_COLLATION"));
        }
    }
    const std::pair<const std::string, UniqueIndex>* chosen = nullptr;
    auto primary = indexes.find("PRIMARY");
    if (primary != indexes.end() && primary->second.usable) {
        chosen = &*primary;
    } else {
        for (const auto& entry : indexes) {
            if (!entry.second.usable) continue;
            if (chosen == nullptr || entry.second.parts.size() < chosen->second.parts.size()) {
                chosen = &entry;
            }
        }
    }
    OrderKey key;
    if (chosen == nullptr) return key;
    key.index = chosen->first;
    key.definition = QuoteSqlName(key.index);
    for (const auto& [seq, part] : chosen->second.parts) {
        if (skipped.count(part.column) != 0) continue;
        key.parts.push_back(OrderKeyPart{part.column, part.descending});
        key.definition += " " + QuoteSqlName(part.column) + (part.descending ? " DESC " : " ") +
                          part.definition;
    }
    if (key.parts.empty()) key.definition.clear();
    return key;
}

bool ReadOrderKey(tovrin::CMysqlConn& conn, const TableName& name,
                  const std::set<std::string>& skipped, OrderKey& key, const char* function) {
    MYSQL* handle = tovrin::ConnectedHandle(conn);
    bool failed = handle == nullptr;
    tovrin::MysqlResult result;
    if (!failed) {
        // s.* rather than a list: IGNORED is MariaDB's, IS_VISIBLE MySQL's.
        // Each view is named by constants, so that each reads only this
        // table's definition, not every table's on the server; the parts
        // without a column (expressions) come from a second branch.
        auto names = [&](const char* view) {
            std::string out = std::string(view) + ".TABLE_SCHEMA='";
            failed = AppendSqlEscaped(handle, out, name.db) || failed;
            out += std::string("' AND ") + view + ".TABLE_NAME='";
            failed = AppendSqlEscaped(handle, out, name.table) || failed;
            return out + "'";
        };
        const std::string statistics = names("s");
        std::string stmt =
            "SELECT s.*,c.DATA_TYPE AS PART_DATA_TYPE,c.COLUMN_TYPE AS PART_TYPE,"
            "c.COLLATION_NAME AS PART_COLLATION,c.CHARACTER_OCTET_LENGTH AS PART_OCTETS,"
            "@@max_sort_length AS MAX_SORT_LENGTH FROM INFORMATION_SCHEMA.STATISTICS s"
            " JOIN INFORMATION_SCHEMA.COLUMNS c ON c.COLUMN_NAME=s.COLUMN_NAME WHERE "
            "s.NON_UNIQUE=0 AND " + statistics + " AND " + names("c") +
            " UNION ALL SELECT s.*,NULL,NULL,NULL,NULL,@@max_sort_length FROM"
            " INFORMATION_SCHEMA.STATISTICS s WHERE s.NON_UNIQUE=0 AND s.COLUMN_NAME IS NULL AND " +
            statistics;
        failed = failed || conn.sendStmtSafe(stmt, &result);
    }
    if (failed) {
        LOG_CRIT_AS(function) << "get table: " << LoggableText(name.table)
                              << " primary/unique key column failed:"
                              << LoggableText(conn.getErr());
        return true;
    }
    unsigned long max_sort_length = ~0ul;
    if (result.GetRowsNum() > 0 && !result[0].IsNull("MAX_SORT_LENGTH")) {
        max_sort_length = std::strtoul(
            std::string(result[0].GetValue("MAX_SORT_LENGTH")).c_str(), nullptr, 10);
    }
    key = ChooseOrderKey(result, max_sort_length, skipped);
    return false;
}
