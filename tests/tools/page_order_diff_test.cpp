// The key-order pages and key lookups checked against the server itself:
// tables of generated keys, one for every collation the server lists (in
// each character set it applies to), of a shape the seed picks (CHAR or
// VARCHAR, ascending or descending, alone or in a composite key), with
// values of ignored characters (U+200B, U+00AD, U+E0001), control bytes and
// trailing blanks, and many values that fill the column and compare equal
// (a blank or an ignored character at their end) to fall at page edges; and keys of other types and shapes (composite keys mixing
// character sets and directions, ENUM with values outside its definition,
// SET, FLOAT, HASH and NULL-able unique keys), read in pages of a few rows
// and a few hundred bytes.  The rows the pages hand on must be every row of
// the table exactly once, in the order of one ORDER BY scan of the table on
// its key; a table whose key cannot be paged must be read by the streamed
// statement, every row once.  Every row read must be found by a lookup by
// the table's lookup key (TableShape::key_names), written as the row check
// writes it.
//
// PAGE_DIFF_SEED and PAGE_DIFF_ROWS (rows generated per table) change the
// run; CI runs the fixed seed below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "core_test_support.h"
#include "mysql_connect.h"
#include "order_key.h"
#include "source_read.h"
#include "table_shape.h"

namespace {

using core_test::Admin;
using core_test::LogCapture;
using core_test::Messages;
using core_test::ServerParam;
using core_test::Servers;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::string Utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
}

// Characters that sit badly in a key: below the blank, the blank itself,
// letters equal under case-blind collations, above 0x7F, several bytes long.
const uint32_t kCodePoints[] = {0x00, 0x01, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 0x20, 0x20, 0x21,
                                '0', 'a', 'A', 'b', 'B', 'z', 0x7F, 0xA0, 0xE9, 0xC9,
                                0xDF, 0xE4, 0xFF, 0x100, 0x3B1, 0x42F, 0x44F, 0x4E2D, 0x65E5,
                                0xFFFD, 0x1F600, 0x200B, 0x200B, 0xAD, 0xAD, 0xE0001,
                                0xE0001};

class Generator {
public:
    explicit Generator(unsigned long seed) : rng_(static_cast<std::mt19937::result_type>(seed)) {}

    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // A text of up to `max_chars` characters written as a literal of
    // `charset`: mostly characters converted from utf8mb4 (those the
    // character set lacks become '?'), for a one-byte character set also
    // raw bytes.
    std::string Text(const std::string& charset, size_t max_chars, bool one_byte) {
        if (Pick(3) == 0) return Edge(charset, max_chars);
        const size_t n = Pick(max_chars + 1);
        if (one_byte && Pick(3) == 0) {
            std::string raw;
            for (size_t i = 0; i < n; ++i) {
                const size_t kind = Pick(4);
                raw.push_back(static_cast<char>(kind == 0   ? Pick(0x20)
                                                : kind == 1 ? 0x20
                                                : kind == 2 ? 0x61 + Pick(3)
                                                            : 0x80 + Pick(0x80)));
            }
            return "_" + charset + " X'" + Hex(raw) + "'";
        }
        std::string utf8;
        for (size_t i = 0; i < n; ++i) {
            utf8 += Utf8(kCodePoints[Pick(sizeof(kCodePoints) / sizeof(kCodePoints[0]))]);
        }
        if (n < max_chars && Pick(4) == 0) utf8 += " ";  // a trailing blank
        return "CONVERT(_utf8mb4 X'" + Hex(utf8) + "' USING " + charset + ")";
    }

    // A text from a few short starts ('', 'a', 'A', 'aa') followed by one of
    // a few endings (a blank, an ignored character, a blank and an ignored
    // character, ...), most often filling the column: many rows whose keys
    // compare equal under collations that ignore characters, or that differ
    // only in a trailing blank, so that page edges fall between them.
    std::string Edge(const std::string& charset, size_t max_chars) {
        static const uint32_t kIgnored[] = {0x200B, 0xAD, 0xE0001, 0x00, 0x09};
        std::vector<uint32_t> ending;
        switch (Pick(6)) {
            case 0: break;
            case 1: ending = {0x20}; break;
            case 2: ending = {kIgnored[Pick(5)]}; break;
            case 3: ending = {0x20, kIgnored[Pick(5)]}; break;
            case 4: ending = {kIgnored[Pick(5)], kIgnored[Pick(5)]}; break;
            default: ending = {0x20, 0x20, kIgnored[Pick(5)]}; break;
        }
        if (ending.size() > max_chars) ending.resize(max_chars);
        const size_t room = max_chars - ending.size();
        const size_t start = std::min<size_t>(room, Pick(2) == 0 ? room : Pick(3));
        std::string utf8;
        for (size_t i = 0; i < start; ++i) utf8 += Pick(4) == 0 ? "A" : "a";
        for (uint32_t cp : ending) utf8 += Utf8(cp);
        return "CONVERT(_utf8mb4 X'" + Hex(utf8) + "' USING " + charset + ")";
    }

    std::string Number(const std::vector<std::string>& pool) { return pool[Pick(pool.size())]; }

private:
    std::mt19937 rng_;
};

// A table to generate: its key columns, keys, and a maker of one row's key
// values.
struct KeySet {
    std::string name;
    std::string columns;
    std::string engine;
    // The table must be read in key-order pages (kPaged) or streamed
    // (kStreamed); kEither: as the key's collation decides.
    enum { kStreamed, kPaged, kEither } paged;
    std::string order;  // the ORDER BY of the reference scan
    std::function<std::string(Generator&)> values;
};

struct Tally {
    unsigned key_sets = 0;
    unsigned paged = 0;
    unsigned long rows = 0;
    unsigned pages = 0;
};

// Creates and fills `db`.t of `set`, reads it with SourceRead and compares.
void CheckKeySet(Admin& admin, tovrin::CMysqlConn& conn, const std::string& db, const KeySet& set,
                 Generator& gen, unsigned long rows, Tally& tally) {
    SCOPED_TRACE(set.name);
    const std::string table = "`" + db + "`.`t`";
    admin.Exec("CREATE OR REPLACE TABLE " + table + " (" + set.columns +
               ", id INT NOT NULL, filler VARCHAR(300) NOT NULL) ENGINE=" + set.engine);
    std::string insert = "SET STATEMENT sql_mode='' FOR INSERT IGNORE INTO " + table + " VALUES ";
    for (unsigned long i = 0; i < rows; ++i) {
        if (i > 0) insert += ",";
        insert += "(" + set.values(gen) + "," + std::to_string(i) + ",REPEAT('f'," +
                  std::to_string(gen.Pick(300)) + "))";
    }
    admin.Exec(insert);

    TableName name;
    ASSERT_TRUE(SplitTableName(db + ".t", name));
    TableShape shape;
    LogCapture log("page_diff");
    ASSERT_FALSE(ReadTableShape(conn, name, shape, "diff"));
    const bool paged = !shape.order_key.empty();
    if (set.paged != KeySet::kEither) {
        ASSERT_EQ(set.paged == KeySet::kPaged, paged) << "the key chosen: " << shape.order_key.index;
    }
    const int id_pos = shape.PositionOf("id");
    ASSERT_GE(id_pos, 0);

    // Pages of 2 to 9 rows and of 200 to 3000 bytes: some cut by bytes.
    const unsigned page_rows = 2 + static_cast<unsigned>(gen.Pick(8));
    const size_t page_bytes = 200 + gen.Pick(2800);
    SourceRead read(name, shape, conn, CompareTexts{"diff", "select src ", "read src "},
                    page_rows, page_bytes);
    std::vector<std::string> seen;
    // Lookups of the rows read, as the row check writes them: one branch
    // per row, which names the row it looks up.
    std::vector<int> key_pos;
    for (const std::string& key : shape.key_names) key_pos.push_back(shape.PositionOf(key));
    std::string lookups;
    MYSQL* handle = tovrin::ConnectedHandle(conn);
    ASSERT_NE(nullptr, handle);
    auto visit = [&](const SourceRow& row) {
        seen.emplace_back(row.Value(static_cast<size_t>(id_pos)).value_or("NULL"));
        if (key_pos.empty()) return SourceRead::Step::kNext;
        lookups += std::string(lookups.empty() ? "" : " UNION ALL ") + "SELECT " + seen.back() +
                   ",id FROM " + table + " WHERE ";
        for (size_t i = 0; i < key_pos.size(); ++i) {
            const TableColumn& column = shape.columns[static_cast<size_t>(key_pos[i])];
            const SqlValue held = row.Value(static_cast<size_t>(key_pos[i]));
            lookups += i == 0 ? "" : " AND ";
            if (!held) {
                lookups += column.sql_name + " IS NULL";
                continue;
            }
            const std::string value(*held);
            if (value.empty() && column.is_enum && !column.is_set && column.defines_empty) {
                // An invalid ENUM value reads as '' like the defined one.
                lookups += "(" + column.sql_name + "+0=0 OR " + column.sql_name + "='')";
                continue;
            }
            lookups += column.sql_name + "=";
            AppendSqlLiteral(handle, lookups, value, column.type);
        }
        return SourceRead::Step::kNext;
    };
    const SourceRead::Result result =
        paged ? read.ReadPages(visit)
                  : read.ReadStream(visit, 60, []() -> tovrin::CMysqlConn* { return nullptr; });
    const std::vector<std::string> crit = Messages(log.Finish(), "CRIT");
    ASSERT_EQ(SourceRead::Result::kDone, result) << (crit.empty() ? "" : crit.front());

    std::vector<std::string> expected;
    for (auto& row : admin.Query("SELECT id FROM " + table + " ORDER BY " + set.order)) {
        expected.push_back(row[0]);
    }
    if (!paged) {
        std::sort(expected.begin(), expected.end());
        std::sort(seen.begin(), seen.end());
    }
    if (seen != expected) {
        // Name the first row out of place, with its key as the server holds it.
        size_t at = 0;
        while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) ++at;
        ADD_FAILURE() << set.name << ": " << seen.size() << " rows read, " << expected.size()
                      << " in the table; first difference at " << at << " (page rows "
                      << page_rows << ", bytes " << page_bytes << ")";
    }
    // Every row is among the rows its lookup finds.
    std::set<std::string> found;
    if (!lookups.empty()) {
        for (auto& row : admin.Query(lookups)) {
            if (row[0] == row[1]) found.insert(row[0]);
        }
    }
    unsigned missed = 0;
    std::string first_missed;
    for (const std::string& id : seen) {
        if (key_pos.empty() || found.count(id) != 0) continue;
        if (missed++ == 0) first_missed = id;
    }
    if (missed > 0) {
        ADD_FAILURE() << set.name << ": " << missed << " of " << seen.size()
                      << " rows not found by their lookup key; the first: id " << first_missed;
    }
    tally.paged += paged ? 1 : 0;
    tally.key_sets += 1;
    tally.rows += expected.size();
    tally.pages += read.Pages();
}

TEST(PageOrderDiffTest, PagesVisitEveryRowOnceInTheServersOrder) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    const unsigned long seed = EnvNumber("PAGE_DIFF_SEED", 20261214);
    const unsigned long rows = EnvNumber("PAGE_DIFF_ROWS", 30);
    Generator gen(seed);
    Admin admin(0);
    const std::string db = "page_diff";
    admin.Exec("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db);
    tovrin::CMysqlConnPtr conn = GetMysqlConn(ServerParam(0));
    ASSERT_TRUE(conn);

    // Every collation in every character set it applies to.
    std::vector<std::pair<std::string, std::string>> collations;  // name, character set
    std::map<std::string, unsigned> max_length;
    for (auto& row : admin.Query("SHOW CHARACTER SET")) {
        max_length[row[0]] = static_cast<unsigned>(std::stoul(row[3]));
    }
    for (auto& row : admin.Query("SELECT FULL_COLLATION_NAME, CHARACTER_SET_NAME FROM"
                                 " INFORMATION_SCHEMA.COLLATION_CHARACTER_SET_APPLICABILITY"
                                 " WHERE CHARACTER_SET_NAME<>'binary' ORDER BY 1")) {
        collations.emplace_back(row[0], row[1]);
    }

    Tally tally;
    for (const auto& [collation, charset] : collations) {
        const bool one_byte = max_length[charset] == 1;
        const std::string type = "CHARACTER SET " + charset + " COLLATE " + collation;
        const KeySet sets[] = {
            {"CHAR " + collation, "k CHAR(5) " + type + " NOT NULL PRIMARY KEY", "InnoDB",
             KeySet::kEither, "k", [&](Generator& g) { return g.Text(charset, 5, one_byte); }},
            {"CHAR descending " + collation,
             "k CHAR(3) " + type + " NOT NULL, n TINYINT NOT NULL, PRIMARY KEY (k DESC, n)",
             "InnoDB", KeySet::kEither, "k DESC, n",
             [&](Generator& g) {
                 return g.Text(charset, 3, one_byte) + "," + std::to_string(g.Pick(3));
             }},
            // Many rows of each edge text, told apart by n.
            {"CHAR ascending " + collation,
             "k CHAR(3) " + type + " NOT NULL, n TINYINT NOT NULL, PRIMARY KEY (k, n)", "InnoDB",
             KeySet::kEither, "k, n",
             [&](Generator& g) {
                 return (g.Pick(3) == 0 ? g.Text(charset, 3, one_byte) : g.Edge(charset, 3)) +
                        "," + std::to_string(g.Pick(12));
             }},
            {"VARCHAR " + collation, "k VARCHAR(5) " + type + " NOT NULL, UNIQUE KEY (k)", "InnoDB",
             KeySet::kPaged, "k", [&](Generator& g) { return g.Text(charset, 5, one_byte); }},
            // Parts of another character set and a descending part after it.
            {"composite " + collation,
             "c CHAR(2) " + type + " NOT NULL, v VARCHAR(3) " + type + " NOT NULL,"
             " m CHAR(1) CHARACTER SET ucs2 COLLATE ucs2_nopad_bin NOT NULL, i TINYINT NOT NULL,"
             " PRIMARY KEY (c, v DESC, m, i)",
             "InnoDB", KeySet::kEither, "c, v DESC, m, i",
             [&](Generator& g) {
                 return g.Text(charset, 2, one_byte) + "," + g.Text(charset, 3, one_byte) + "," +
                        g.Text("ucs2", 1, false) + "," + std::to_string(g.Pick(3));
             }},
        };
        // One shape per collation, as the seed picks.
        CheckKeySet(admin, *conn, db, sets[gen.Pick(sizeof(sets) / sizeof(sets[0]))], gen, rows,
                    tally);
        if (HasFatalFailure()) return;
    }

    // Keys of other types and shapes.
    const std::vector<std::string> floats = {"-0e0", "0", "1.1", "-1.1", "1.401298464324817e-45",
                                             "3.4028234663852886e38", "-3.4028234663852886e38",
                                             "0.1", "100.1", "1e-30", "7", "-7.5"};
    const std::vector<std::string> enums = {"'z'", "''", "'a'", "'m'", "'bogus'", "'A'", "3", "0"};
    const KeySet others[] = {
        {"ENUM defining '' with invalid values, and an INT",
         "e ENUM('z','','a','m') NOT NULL, n TINYINT NOT NULL, PRIMARY KEY (e, n)", "InnoDB", KeySet::kPaged,
         "e, n", [&](Generator& g) { return g.Number(enums) + "," + std::to_string(g.Pick(8)); }},
        {"ENUM descending", "e ENUM('z','','a','m') NOT NULL, n TINYINT NOT NULL,"
         " PRIMARY KEY (e DESC, n)", "InnoDB", KeySet::kPaged, "e DESC, n",
         [&](Generator& g) { return g.Number(enums) + "," + std::to_string(g.Pick(8)); }},
        {"SET of 12 members", "s SET('m','l','k','j','i','h','g','f','e','d','c','b') NOT NULL"
         " PRIMARY KEY", "InnoDB", KeySet::kPaged, "s",
         [&](Generator& g) { return std::to_string(g.Pick(4096)); }},
        {"FLOAT", "f FLOAT NOT NULL PRIMARY KEY", "InnoDB", KeySet::kPaged, "f",
         [&](Generator& g) { return g.Number(floats) + "+" + std::to_string(g.Pick(4)) + "e-3"; }},
        {"DOUBLE descending and DATETIME(6)",
         "d DOUBLE NOT NULL, t DATETIME(6) NOT NULL, PRIMARY KEY (d DESC, t)", "InnoDB", KeySet::kPaged,
         "d DESC, t",
         [&](Generator& g) {
             return g.Number(floats) + ",'2024-01-01' + INTERVAL " + std::to_string(g.Pick(5)) +
                    " MICROSECOND";
         }},
        {"MyISAM CHAR NO PAD descending",
         "k CHAR(4) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL, PRIMARY KEY (k DESC)",
         "MyISAM", KeySet::kPaged, "k DESC", [&](Generator& g) { return g.Text("latin1", 4, true); }},
        {"MEMORY HASH primary key beside a BTREE unique key",
         "h INT NOT NULL PRIMARY KEY, k CHAR(4) CHARACTER SET utf8mb4 COLLATE"
         " utf8mb4_nopad_bin NOT NULL, UNIQUE KEY USING BTREE (k)",
         "MEMORY", KeySet::kPaged, "k",
         [&](Generator& g) {
             return std::to_string(g.Pick(100000)) + "," + g.Text("utf8mb4", 4, false);
         }},
        {"MEMORY HASH primary key alone", "h INT NOT NULL PRIMARY KEY", "MEMORY", KeySet::kStreamed, "h",
         [&](Generator& g) { return std::to_string(g.Pick(100000)); }},
        {"TEXT unique key kept as a hash", "t TEXT NOT NULL, UNIQUE KEY (t)", "InnoDB", KeySet::kStreamed, "t",
         [&](Generator& g) { return "CONCAT(REPEAT('x', 1100), " + g.Text("utf8mb4", 3, false) + ")"; }},
        {"long VARCHAR unique key kept as a hash",
         "v VARCHAR(1200) CHARACTER SET utf8mb4 NOT NULL, UNIQUE KEY (v)", "InnoDB", KeySet::kStreamed, "v",
         [&](Generator& g) { return "CONCAT(REPEAT('x', 1030), " + g.Text("utf8mb4", 3, false) + ")"; }},
        {"NULL-able unique key beside a NOT NULL composite one",
         "u CHAR(3) NULL, a TINYINT NOT NULL, b CHAR(2) CHARACTER SET utf16 COLLATE"
         " utf16_nopad_bin NOT NULL, UNIQUE KEY (u), UNIQUE KEY (a, b)",
         "InnoDB", KeySet::kPaged, "a, b",
         [&](Generator& g) {
             return (g.Pick(2) ? std::string("NULL") : g.Text("latin1", 3, true)) + "," +
                    std::to_string(g.Pick(5)) + "," + g.Text("utf16", 2, false);
         }},
        {"NULL-able unique key only", "u CHAR(3) NULL, UNIQUE KEY (u)", "InnoDB", KeySet::kStreamed, "u",
         [&](Generator& g) {
             return g.Pick(2) ? std::string("NULL") : g.Text("latin1", 3, true);
         }},
    };
    for (const KeySet& set : others) {
        CheckKeySet(admin, *conn, db, set, gen, rows, tally);
        if (HasFatalFailure()) return;
    }
    admin.Exec("DROP DATABASE " + db);
    std::printf("seed %lu: %u key sets (%u paged), %lu rows, %u pages\n", seed, tally.key_sets,
                tally.paged, tally.rows, tally.pages);
}

}  // namespace
