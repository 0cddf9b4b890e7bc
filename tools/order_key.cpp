#include "order_key.h"

#include <cstdlib>
#include <cstring>

#include "common/util.h"
#include "log_as.h"
#include "log_text.h"
#include "schema_rows.h"
#include "sql_text.h"
#include "table_columns.h"

namespace {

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

// A FLOAT or DOUBLE column with M and D: it may hold values with more
// decimals (stored before it had them, or carried so by a row event), while
// the index seeks a value rounded to D decimals, so that a seek after
// 1.235064 starts after 1.24 and passes over the rows between.
bool roundedSeek(const std::string& data_type, const std::string& column_type) {
    return (data_type == "float" || data_type == "double") &&
           column_type.find(',') != std::string::npos;
}

// Characters some collations compare as nothing, as UTF-8 in hex: a zero
// width space, a soft hyphen, a language tag, NUL, SOH and a tab.
const char* const kIgnorable[] = {"E2808B", "C2AD", "F3A08081", "00", "01", "09"};

// How the index of a part with these catalogue values orders and finds its
// values.
struct PartRule {
    bool paged = true;
    bool looked_up = true;
};

PartRule partRule(tovrin::SqlResRow& row, unsigned long max_sort_length,
                  const CollationTraitsMap& traits, bool* padded) {
    PartRule rule;
    const std::string data_type = valueOr(row, "PART_DATA_TYPE", "");
    const std::string column_type = valueOr(row, "PART_TYPE", "");
    const std::string octets = valueOr(row, "PART_OCTETS", "0");
    const bool descending = valueOr(row, "COLLATION", "A") == "D";
    // A NULL-able part may hold NULL in several rows; a prefix part does
    // not hold the order of the whole value; a HASH index holds none; an
    // IGNORED (invisible) index is not used to read the table.
    if (valueOr(row, "NULLABLE", "") == "YES" || !row.IsNull("SUB_PART") ||
        valueOr(row, "INDEX_TYPE", "BTREE") != "BTREE" ||
        valueOr(row, "IGNORED", "NO") == "YES" || valueOr(row, "IS_VISIBLE", "YES") == "NO" ||
        isLongType(data_type) || !listable(data_type, column_type) ||
        roundedSeek(data_type, column_type) ||
        (data_type != "enum" && data_type != "set" &&
         std::strtoull(octets.c_str(), nullptr, 10) > max_sort_length)) {
        rule.paged = false;
    }
    if (row.IsNull("PART_COLLATION")) return rule;
    const auto found = traits.find(std::string(row.GetValue("PART_COLLATION")));
    if (found == traits.end()) {
        rule.paged = false;
        return rule;
    }
    const CollationTraits& collation = found->second;
    const bool is_char = data_type == "char";
    if (padded != nullptr) *padded = is_char && collation.no_pad;
    // A CHAR column of a NO PAD collation that ignores characters: its index
    // tells apart values that differ only in them ('\0\t' and '\t\0'),
    // which every condition takes for equal, so no condition can seek
    // between them, and a lookup may end at the wrong one.
    if (is_char && collation.no_pad && collation.ignores) {
        rule.paged = false;
        rule.looked_up = false;
    }
    // A CHAR column of a collation that ignores characters, in a character
    // set of a fixed two or four bytes a character: a range through the
    // index after a value that fills the column and ends in an ignored
    // character passes over the rows of the value without it (after
    // 'a' + U+200B in a CHAR(2), `k > X OR (k = X AND n > 0)` misses
    // ('a', 2)).
    if (is_char && collation.fixed_wide && collation.ignores) rule.paged = false;
    // A descending text part of a collation that ignores characters: a range
    // read through the index passes over a value of only ignored characters
    // (U+200B after '', with `c < '' OR (c = '' AND n > 64)`).
    if (descending && collation.ignores) rule.paged = false;
    return rule;
}

struct IndexParts {
    UniqueIndex index;
    std::map<int, OrderKeyPart> parts;      // by position in the index
    std::map<int, std::string> definitions;  // each part's type and collation
};

}  // namespace

bool ReadCollationTraits(tovrin::CMysqlConn& conn, const TableName& name,
                         const TableColumns& columns, CollationTraitsMap& traits,
                         const char* function) {
    std::map<std::string, std::string> charsets;  // collation -> its character set
    for (const TableColumn& column : columns.columns) {
        if (IsPlainSqlName(column.collation) && IsPlainSqlName(column.type.charset)) {
            charsets[column.collation] = column.type.charset;
        }
    }
    traits.clear();
    if (charsets.empty()) return false;
    std::string stmt = "SELECT ";
    for (const auto& [collation, charset] : charsets) {
        auto text = [&](const std::string& utf8_hex) {
            return "CONVERT(_utf8mb4 X'" + utf8_hex + "' USING " + charset + ") COLLATE " +
                   collation;
        };
        if (stmt.size() > 7) stmt += ",";
        stmt += text("61") + "<>" + text("6120") + ",(";
        for (size_t i = 0; i < sizeof(kIgnorable) / sizeof(kIgnorable[0]); ++i) {
            stmt += std::string(i == 0 ? "" : " OR ") + text(kIgnorable[i]) + "=" + text("");
        }
        // 'a' and U+1F600 (or the '?' a set without it makes of it) in the
        // same number of bytes, more than one.
        const std::string one = "OCTET_LENGTH(" + text("61") + ")";
        stmt += ")," + one + ">1 AND " + one + "=OCTET_LENGTH(" + text("F09F9880") + ")";
    }
    tovrin::MysqlResult result;
    if (conn.sendStmtSafe(stmt, &result) || result.GetRowsNum() != 1) {
        LOG_CRIT_AS(function) << "get table: " << LoggableText(name.table)
                              << " collations failed:" << LoggableText(conn.getErr());
        return true;
    }
    size_t at = 0;
    for (const auto& entry : charsets) {
        CollationTraits& collation = traits[entry.first];
        collation.no_pad = std::strcmp(result[0][at++], "1") == 0;
        collation.ignores = std::strcmp(result[0][at++], "1") == 0;
        collation.fixed_wide = std::strcmp(result[0][at++], "1") == 0;
    }
    return false;
}

std::vector<UniqueIndex> ReadUniqueIndexes(tovrin::MysqlResult& result,
                                           unsigned long max_sort_length,
                                           const CollationTraitsMap& traits,
                                           const std::set<std::string>& skipped, OrderKey* key) {
    std::map<std::string, IndexParts> indexes;
    std::vector<std::string> listed;  // the index names in the order received
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.GetValue("NON_UNIQUE") != "0") continue;
        const std::string index_name(row.GetValue("INDEX_NAME"));
        if (indexes.count(index_name) == 0) listed.push_back(index_name);
        IndexParts& index = indexes[index_name];
        index.index.name = index_name;
        if (row.IsNull("COLUMN_NAME")) {
            // An expression: no column to order by or look up by.
            index.index.has_expression = true;
            index.index.paged = false;
            continue;
        }
        OrderKeyPart part;
        const PartRule rule = partRule(row, max_sort_length, traits, &part.padded);
        index.index.paged = index.index.paged && rule.paged;
        index.index.looked_up = index.index.looked_up && rule.looked_up;
        const int seq = tovrin::LeadingInt(std::string(row.GetValue("SEQ_IN_INDEX")));
        part.column = std::string(row.GetValue("COLUMN_NAME"));
        part.descending = valueOr(row, "COLLATION", "A") == "D";
        std::string definition = valueOr(row, "PART_TYPE", "");
        if (!row.IsNull("PART_COLLATION")) {
            definition += " COLLATE " + std::string(row.GetValue("PART_COLLATION"));
        }
        index.parts[seq] = std::move(part);
        index.definitions[seq] = std::move(definition);
    }
    std::vector<UniqueIndex> out;
    const IndexParts* chosen = nullptr;
    for (const std::string& index_name : listed) {
        IndexParts& index = indexes[index_name];
        for (const auto& [seq, part] : index.parts) index.index.columns.push_back(part.column);
        out.push_back(index.index);
        if (!index.index.paged) continue;
        if (index_name == "PRIMARY" || chosen == nullptr ||
            (chosen->index.name != "PRIMARY" &&
             (index.parts.size() < chosen->parts.size() ||
              (index.parts.size() == chosen->parts.size() && index_name < chosen->index.name)))) {
            chosen = &index;
        }
    }
    if (key == nullptr) return out;
    *key = OrderKey();
    if (chosen == nullptr) return out;
    key->index = chosen->index.name;
    key->definition = QuoteSqlName(key->index);
    for (const auto& [seq, part] : chosen->parts) {
        if (skipped.count(part.column) != 0) continue;
        key->parts.push_back(part);
        key->definition += " " + QuoteSqlName(part.column) + (part.descending ? " DESC " : " ") +
                           chosen->definitions.at(seq);
    }
    if (key->parts.empty()) key->definition.clear();
    return out;
}

OrderKey ChooseOrderKey(tovrin::MysqlResult& result, unsigned long max_sort_length,
                        const std::set<std::string>& skipped, const CollationTraitsMap& traits) {
    OrderKey key;
    ReadUniqueIndexes(result, max_sort_length, traits, skipped, &key);
    return key;
}

bool ReadIndexRows(tovrin::CMysqlConn& conn, const TableName& name, tovrin::MysqlResult& result,
                   unsigned long& max_sort_length, const char* function) {
    // s.* rather than a list: IGNORED is MariaDB's, IS_VISIBLE MySQL's.  The
    // parts without a column (expressions) come from a second branch.
    if (ReadSchemaStatement(
            conn,
            "SELECT s.*,c.DATA_TYPE AS PART_DATA_TYPE,c.COLUMN_TYPE AS PART_TYPE,"
            "c.COLLATION_NAME AS PART_COLLATION,c.CHARACTER_OCTET_LENGTH AS PART_OCTETS,"
            "@@max_sort_length AS MAX_SORT_LENGTH FROM INFORMATION_SCHEMA.STATISTICS s"
            " JOIN INFORMATION_SCHEMA.COLUMNS c ON c.COLUMN_NAME=s.COLUMN_NAME WHERE"
            " s.NON_UNIQUE=0 AND {s} AND {c}"
            " UNION ALL SELECT s.*,NULL,NULL,NULL,NULL,@@max_sort_length FROM"
            " INFORMATION_SCHEMA.STATISTICS s WHERE s.NON_UNIQUE=0 AND s.COLUMN_NAME IS NULL"
            " AND {s}",
            name, " primary/unique key column failed:", function, result)) {
        return true;
    }
    max_sort_length = ~0ul;
    if (result.GetRowsNum() > 0 && !result[0].IsNull("MAX_SORT_LENGTH")) {
        max_sort_length = std::strtoul(
            std::string(result[0].GetValue("MAX_SORT_LENGTH")).c_str(), nullptr, 10);
    }
    return false;
}

bool ReadOrderKey(tovrin::CMysqlConn& conn, const TableName& name,
                  const std::set<std::string>& skipped, const CollationTraitsMap& traits,
                  OrderKey& key, const char* function) {
    tovrin::MysqlResult result;
    unsigned long max_sort_length = 0;
    if (ReadIndexRows(conn, name, result, max_sort_length, function)) return true;
    key = ChooseOrderKey(result, max_sort_length, skipped, traits);
    return false;
}
