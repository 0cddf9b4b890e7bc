// Table comparison against real MariaDB servers: one source (fixture server
// 0) and two targets (servers 1 and 2).
#include "table_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "core_test_support.h"
#include "log_text.h"
#include "sync_globals.h"

namespace {

using core_test::Admin;
using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;
using core_test::Servers;

using Names = std::vector<std::string>;

class TableCompareTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        ASSERT_GE(Servers().ports.size(), 3u);
        src_db_param = core_test::ServerParam(0);
        dst_db_params = {core_test::ServerParam(1), core_test::ServerParam(2)};
    }


    // Runs `sql` on the source and both targets.
    static void OnAll(const std::string& sql) {
        for (unsigned i = 0; i < 3; ++i) Admin(i).Exec(sql);
    }

    // A fresh database of this name on all three servers.
    static void FreshDb(const std::string& db) {
        OnAll("DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
    }

    static void DropDb(const std::string& db) { OnAll("DROP DATABASE IF EXISTS `" + db + "`"); }

    // CompareData with its log lines.
    static bool Compare(const std::string& dt, std::vector<LogEntry>* lines) {
        LogCapture log("tc");
        bool failed = CompareData(dt);
        *lines = log.Finish();
        return failed;
    }
};

bool Contains(const Names& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(LoggableValue, TellsSqlNullFromTexts) {
    const std::pair<SqlValue, std::string> cases[] = {
        {std::nullopt, "NULL"},
        {std::string_view("NULL"), "'NULL'"},
        {std::string_view("'NULL'"), "''NULL''"},
        {std::string_view("null"), "null"},
        {std::string_view("'x'"), "'x'"},
        {std::string_view(""), ""},
        {std::string_view("a\0b", 3), "a\\0b"},
        // One line whatever the value holds, and no two values shown alike.
        {std::string_view("a\nb\r\tc"), "a\\nb\\r\\tc"},
        {std::string_view("a\\nb"), "a\\\\nb"},
        {std::string_view("\x01\x1b[31m\x7f"), "\\x01\\x1b[31m\\x7f"},
        {std::string_view("r\xC3\xA9sum\xC3\xA9"), "r\xC3\xA9sum\xC3\xA9"},
        {std::string_view("NULL\n"), "NULL\\n"},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(shown, LoggableValue(value));
}

TEST_F(TableCompareTest, EqualTablesPassAndExtraTargetRowsAreIgnored) {
    FreshDb("tc_equal");
    OnAll("CREATE TABLE tc_equal.t (id INT PRIMARY KEY, name VARCHAR(20), note TEXT,"
          " at DATETIME, amount DECIMAL(10,2), f DOUBLE);"
          "INSERT INTO tc_equal.t VALUES (1,'ann',NULL,'2024-01-02 03:04:05',1.50,0.25),"
          " (2,'bob','NULL',NULL,-3.00,NULL), (3,'',' x ','1999-12-31 23:59:59',0,1e20)");
    // Target rows that the source lacks are not looked at.
    Admin(1).Exec("INSERT INTO tc_equal.t VALUES (9,'extra',NULL,NULL,NULL,NULL)");
    std::vector<LogEntry> lines;
    EXPECT_FALSE(Compare("tc_equal.t", &lines));
    EXPECT_TRUE(Messages(lines, "CRIT").empty());
    DropDb("tc_equal");
}

// A TIMESTAMP is an instant, shown in the session's time zone, which each
// server takes from its own setting: a target in another zone holds the
// same instants under other texts.
TEST_F(TableCompareTest, TimestampsCompareAsInstantsWhateverTheServersZones) {
    FreshDb("tc_tz");
    OnAll("SET time_zone='+00:00'; CREATE TABLE tc_tz.t (at TIMESTAMP(3) NOT NULL PRIMARY KEY,"
          " t2 TIMESTAMP NULL, v INT);"
          "INSERT INTO tc_tz.t SELECT FROM_UNIXTIME(1600000000 + seq / 1000), "
          "FROM_UNIXTIME(1700000000 + seq), seq FROM tc_tz.seq_1_to_1100;"
          "CREATE TABLE tc_tz.nokey (t2 TIMESTAMP NULL, v INT);"
          "INSERT INTO tc_tz.nokey VALUES ('2024-03-01 10:00:00', 1), (NULL, 2)");
    // Connections opened from here on see server 2 in another zone.
    struct ZoneOfServer2 {
        ZoneOfServer2() { Admin(2).Exec("SET GLOBAL time_zone='+05:00'"); }
        ~ZoneOfServer2() { Admin(2).Exec("SET GLOBAL time_zone=DEFAULT"); }
    } zone;
    std::vector<LogEntry> lines;
    for (const char* table : {"tc_tz.t", "tc_tz.nokey"}) {
        EXPECT_FALSE(Compare(table, &lines)) << table;
        EXPECT_TRUE(Messages(lines, "CRIT").empty()) << table << ": " << Messages(lines, "CRIT")[0];
    }

    // An instant written five hours off shows the source's text in the
    // target's own zone, and is still a different instant.
    Admin(2).Exec("SET time_zone='+05:00'; UPDATE tc_tz.t SET t2='2023-11-14 22:13:21' WHERE v=1");
    EXPECT_TRUE(Compare("tc_tz.t", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ(" **** src value:2023-11-14 22:13:21 ,dst value:2023-11-14 17:13:21", crit[1]);
    DropDb("tc_tz");
}

TEST_F(TableCompareTest, RowMissingInSecondTargetNamesThatHost) {
    FreshDb("tc_missing");
    OnAll("CREATE TABLE tc_missing.t (id INT PRIMARY KEY, v VARCHAR(8));"
          "INSERT INTO tc_missing.t VALUES (1,'a'),(2,'b'),(3,'c')");
    Admin(2).Exec("DELETE FROM tc_missing.t WHERE id=2");
    std::vector<LogEntry> lines;
    EXPECT_TRUE(Compare("tc_missing.t", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(2u, crit.size());
    EXPECT_EQ("get dst " + core_test::HostText(2) + " db.tabletc_missing.t record too many by key",
              crit[0]);
    EXPECT_EQ("get db.table: tc_missing.t, sql:SELECT `id`,`v` FROM `tc_missing`.`t` WHERE `id`=2",
              crit[1]);
    EXPECT_EQ("CompareDataByKey", lines.back().function);
    DropDb("tc_missing");
}

TEST_F(TableCompareTest, FirstDifferingColumnInNameOrderIsReported) {
    FreshDb("tc_diff");
    // id is both the primary key and the only column of a unique index.
    OnAll("CREATE TABLE tc_diff.t (id INT PRIMARY KEY, c VARCHAR(8), b VARCHAR(8),"
          " UNIQUE KEY u (id));"
          "INSERT INTO tc_diff.t VALUES (1,'c1','b1'),(2,'c2','b2')");
    Admin(1).Exec("UPDATE tc_diff.t SET c='C2', b='B2' WHERE id=2");
    std::vector<LogEntry> lines;
    EXPECT_TRUE(Compare("tc_diff.t", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ("get dst " + core_test::HostText(1) + ", db.table: tc_diff.t ,column:b value umatch: ",
              crit[0]);
    EXPECT_EQ(" **** src value:b2 ,dst value:B2", crit[1]);
    EXPECT_EQ("get db.table: tc_diff.t, sql:SELECT `b`,`c`,`id` FROM `tc_diff`.`t` WHERE `id`=2 AND `id`=2",
              crit[2]);
    DropDb("tc_diff");
}

TEST_F(TableCompareTest, TablesWithoutKeyAreLookedUpByEveryColumn) {
    FreshDb("tc_nokey");
    OnAll("CREATE TABLE tc_nokey.t (a INT, b VARCHAR(8), c DATE);"
          "INSERT INTO tc_nokey.t VALUES (1,'x',NULL),(2,NULL,'2020-02-29');"
          "CREATE TABLE tc_nokey.dup (a INT, b VARCHAR(8));"
          "INSERT INTO tc_nokey.dup VALUES (1,'same'),(1,'same');"
          "CREATE TABLE tc_nokey.nulltext (a INT, b VARCHAR(8));"
          "INSERT INTO tc_nokey.nulltext VALUES (1,'NULL');"
          "CREATE TABLE tc_nokey.fl (f FLOAT, g FLOAT(7,3), d DOUBLE);"
          "INSERT INTO tc_nokey.fl VALUES (0.1,1.234,0.1),(-1.17549e-38,-0.5,1e-300),"
          "(3.40282e38,NULL,1/3)");
    std::vector<LogEntry> lines;
    EXPECT_FALSE(Compare("tc_nokey.t", &lines));
    Names info = Messages(lines, "INFO");
    EXPECT_TRUE(Contains(info, "db.table: tc_nokey.t do not have primary/unique key, so all column match"));
    EXPECT_TRUE(Contains(info, "=== db.table: tc_nokey.t count:2"));

    // Identical duplicates pass when each target holds them as often.
    EXPECT_FALSE(Compare("tc_nokey.dup", &lines));
    EXPECT_TRUE(Messages(lines, "CRIT").empty()) << Messages(lines, "CRIT").front();

    // The text NULL is looked up as a text, not with IS NULL.
    EXPECT_FALSE(Compare("tc_nokey.nulltext", &lines));
    EXPECT_TRUE(Messages(lines, "CRIT").empty());

    // FLOAT values are found again from the text the server printed.
    EXPECT_FALSE(Compare("tc_nokey.fl", &lines));
    EXPECT_TRUE(Messages(lines, "CRIT").empty()) << Messages(lines, "CRIT").front();
    DropDb("tc_nokey");
}

TEST_F(TableCompareTest, NullValuesByKey) {
    FreshDb("tc_null");
    OnAll("CREATE TABLE tc_null.t (id INT PRIMARY KEY, v VARCHAR(8));"
          "INSERT INTO tc_null.t VALUES (1,NULL),(2,'x');"
          "CREATE TABLE tc_null.u (k INT NULL, v INT, UNIQUE KEY (k));"
          "INSERT INTO tc_null.u VALUES (NULL,5),(1,6)");
    // Source NULL against target NULL: equal.
    std::vector<LogEntry> lines;
    EXPECT_FALSE(Compare("tc_null.t", &lines));

    // A NULL key is looked up with IS NULL.
    EXPECT_FALSE(Compare("tc_null.u", &lines));
    Admin(1).Exec("UPDATE tc_null.u SET v=7 WHERE k IS NULL");
    EXPECT_TRUE(Compare("tc_null.u", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ(" **** src value:5 ,dst value:7", crit[1]);
    EXPECT_EQ("get db.table: tc_null.u, sql:SELECT `k`,`v` FROM `tc_null`.`u` WHERE `k` IS NULL", crit[2]);
    DropDb("tc_null");
}

// SQL NULL and the four-letter text NULL are different values: in the
// lookup (by key and by every column) and in the column comparison,
// whichever of the source and the two targets holds which.
TEST_F(TableCompareTest, NullAndTheTextNullStayApart) {
    FreshDb("tc_nullcases");
    OnAll("CREATE TABLE tc_nullcases.k (id INT PRIMARY KEY, v VARCHAR(8));"
          "CREATE TABLE tc_nullcases.u (v VARCHAR(8) NULL, id INT, UNIQUE KEY (v));"
          "CREATE TABLE tc_nullcases.n (id INT, v VARCHAR(8))");
    // Values as SQL literals; equal literals are equal values.
    const std::pair<std::string, std::string> pairs[] = {
        {"NULL", "'NULL'"}, {"NULL", "NULL"}, {"'NULL'", "'NULL'"}, {"NULL", "''"}};
    for (const char* table : {"k", "u", "n"}) {
        const std::string dt = std::string("tc_nullcases.") + table;
        for (const auto& [a, b] : pairs) {
            // Source, first target, second target.
            const std::string placements[][3] = {{a, b, a}, {a, a, b}, {b, a, b}, {b, b, a}};
            for (const auto& values : placements) {
                for (unsigned i = 0; i < 3; ++i) {
                    Admin(i).Exec("DELETE FROM " + dt + "; INSERT INTO " + dt +
                                  " (id, v) VALUES (1, " + values[i] + ")");
                }
                std::vector<LogEntry> lines;
                EXPECT_EQ(a != b, Compare(dt, &lines))
                    << dt << ": " << values[0] << " / " << values[1] << " / " << values[2];
            }
        }
    }

    // A line that shows the values tells SQL NULL from the text.
    Admin(0).Exec("UPDATE tc_nullcases.k SET v=NULL");
    Admin(1).Exec("UPDATE tc_nullcases.k SET v='NULL'");
    Admin(2).Exec("UPDATE tc_nullcases.k SET v=NULL");
    std::vector<LogEntry> lines;
    EXPECT_TRUE(Compare("tc_nullcases.k", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ(" **** src value:NULL ,dst value:'NULL'", crit[1]);
    DropDb("tc_nullcases");
}

// Every name goes into the statements between backticks, whatever words
// the servers reserve; a table-list entry may quote its pieces itself, and
// blanks around a piece are no part of the name.
TEST_F(TableCompareTest, NamesThatNeedQuotingCompareAndAChangedRowIsFound) {
    FreshDb("portion");
    OnAll("CREATE TABLE `portion`.`order` (id INT PRIMARY KEY, `portion` INT, `_latin1` VARCHAR(8));"
          "INSERT INTO `portion`.`order` VALUES (1,1,'a'),(2,2,'b');"
          "CREATE TABLE `portion`.nokey (`portion` INT, `MASTER_DEMOTE_TO_SLAVE` INT, `_utf8mb4` INT);"
          "INSERT INTO `portion`.nokey VALUES (1,2,3),(3,4,5);"
          "CREATE TABLE `portion`.`_latin1` (`_latin1` INT PRIMARY KEY, v INT);"
          "INSERT INTO `portion`.`_latin1` VALUES (1,1),(2,2);"
          "CREATE TABLE `portion`.`a``b` (`a b` INT PRIMARY KEY, `c``d` VARCHAR(8));"
          "INSERT INTO `portion`.`a``b` VALUES (1,'x'),(2,'y');"
          "CREATE TABLE `portion`.`a b` (`x y` INT, `_binary` VARCHAR(8));"
          "INSERT INTO `portion`.`a b` VALUES (1,'x'),(2,'y')");
    struct Case {
        std::string dt;
        std::string change;  // made on the first target, then everywhere
        bool keyed;
    };
    const Case cases[] = {
        {"portion.order", "UPDATE `portion`.`order` SET `_latin1`='z' WHERE id=2", true},
        {"portion.nokey", "UPDATE `portion`.nokey SET `_utf8mb4`=9 WHERE `portion`=3", false},
        {"portion._latin1", "UPDATE `portion`.`_latin1` SET v=9 WHERE `_latin1`=2", true},
        {"portion.a`b", "UPDATE `portion`.`a``b` SET `c``d`='z' WHERE `a b`=2", true},
        {"portion.a b", "UPDATE `portion`.`a b` SET `_binary`='z' WHERE `x y`=2", false},
        {"`portion`.`a``b`", "UPDATE `portion`.`a``b` SET `c``d`='w' WHERE `a b`=1", true},
        {" `portion` . `order` ", "UPDATE `portion`.`order` SET `portion`=7 WHERE id=1", true},
        {" portion.order ", "UPDATE `portion`.`order` SET `portion`=8 WHERE id=1", true},
    };
    for (const Case& c : cases) {
        std::vector<LogEntry> lines;
        EXPECT_FALSE(Compare(c.dt, &lines)) << c.dt;
        EXPECT_TRUE(Messages(lines, "CRIT").empty()) << c.dt;
        const bool by_key = !Contains(
            Messages(lines, "INFO"),
            "db.table: " + c.dt + " do not have primary/unique key, so all column match");
        EXPECT_EQ(c.keyed, by_key) << c.dt;

        Admin(1).Exec(c.change);
        EXPECT_TRUE(Compare(c.dt, &lines)) << c.dt;
        Names crit = Messages(lines, "CRIT");
        ASSERT_FALSE(crit.empty()) << c.dt;
        EXPECT_EQ(0u, crit.back().find("get db.table: " + c.dt + ", sql:SELECT `")) << crit.back();
        EXPECT_NE(std::string::npos, crit.back().find(" FROM `portion`.`")) << crit.back();
        OnAll(c.change);
    }

    // The statement in the line shows the names as they were sent.
    Admin(1).Exec("UPDATE `portion`.`order` SET `portion`=0 WHERE id=2");
    std::vector<LogEntry> lines;
    EXPECT_TRUE(Compare("portion.order", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ("get db.table: portion.order, sql:SELECT `_latin1`,`id`,`portion` FROM"
              " `portion`.`order` WHERE `id`=2",
              crit[2]);
    DropDb("portion");
}

TEST_F(TableCompareTest, EmptySourcePassesWhateverTheTargetsHold) {
    FreshDb("tc_empty");
    OnAll("CREATE TABLE tc_empty.t (id INT PRIMARY KEY); CREATE TABLE tc_empty.n (v INT)");
    Admin(1).Exec("INSERT INTO tc_empty.t VALUES (1); INSERT INTO tc_empty.n VALUES (1)");
    std::vector<LogEntry> lines;
    EXPECT_FALSE(Compare("tc_empty.t", &lines));
    EXPECT_FALSE(Compare("tc_empty.n", &lines));
    EXPECT_TRUE(Contains(Messages(lines, "INFO"), "=== db.table: tc_empty.n count:0"));
    DropDb("tc_empty");
}

// Pages of 1000 rows: the last row of 1999, 2000 and 2001 rows is reached.
TEST_F(TableCompareTest, PagesCoverEveryRow) {
    FreshDb("tc_pages");
    for (int n : {1999, 2000, 2001}) {
        const std::string t = "tc_pages.t" + std::to_string(n);
        OnAll("CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(16));"
              "INSERT INTO " + t + " SELECT seq, CONCAT('v', seq) FROM tc_pages.seq_1_to_" +
              std::to_string(n));
        std::vector<LogEntry> lines;
        EXPECT_FALSE(Compare(t, &lines)) << n;

        Admin(2).Exec("UPDATE " + t + " SET v='changed' WHERE id=" + std::to_string(n));
        EXPECT_TRUE(Compare(t, &lines)) << n;
        Names crit = Messages(lines, "CRIT");
        ASSERT_EQ(3u, crit.size()) << n;
        EXPECT_EQ(" **** src value:v" + std::to_string(n) + " ,dst value:changed", crit[1]);
    }
    DropDb("tc_pages");
}

TEST_F(TableCompareTest, SourceColumnMissingInTarget) {
    FreshDb("tc_cols");
    OnAll("CREATE TABLE tc_cols.k (id INT PRIMARY KEY, v INT);"
          "INSERT INTO tc_cols.k VALUES (1,1);"
          "CREATE TABLE tc_cols.n (a INT, v INT); INSERT INTO tc_cols.n VALUES (1,1)");
    Admin(1).Exec("ALTER TABLE tc_cols.k DROP COLUMN v; ALTER TABLE tc_cols.n DROP COLUMN v");
    // By key: the target value reads NULL and differs.
    std::vector<LogEntry> lines;
    EXPECT_TRUE(Compare("tc_cols.k", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ(" **** src value:1 ,dst value:NULL", crit[1]);

    // By every column: the column reads NULL there too, so no target row
    // can hold the source's value.
    EXPECT_TRUE(Compare("tc_cols.n", &lines));
    crit = Messages(lines, "CRIT");
    ASSERT_EQ(2u, crit.size());
    EXPECT_EQ("get dst " + core_test::HostText(1) + " db.tabletc_cols.n record too many, num:0",
              crit[0]);
    EXPECT_EQ("get db.table: tc_cols.n, sql:SELECT `a` FROM `tc_cols`.`n` WHERE `a`=1 AND FALSE",
              crit[1]);
    DropDb("tc_cols");
}

TEST_F(TableCompareTest, HostileNamesAndValuesCompareCorrectlyAndRunNothingElse) {
    const std::string db = "tc_h'ost";
    FreshDb(db);
    FreshDb("tc_victim");
    OnAll("CREATE TABLE tc_victim.keep (i INT);"
          "CREATE TABLE `tc_h'ost`.`we'ird` (`order` INT PRIMARY KEY, `a b` VARCHAR(64),"
          " `x\"y` BLOB, bits BIT(16), g GEOMETRY, e ENUM('p','q'), s SET('r','t'));"
          "CREATE TABLE `tc_h'ost`.`no key` (`a b` VARCHAR(64), `x\"y` BLOB, bits BIT(16))");
    const std::string values =
        "(1, '''; DROP TABLE tc_victim.keep; --', X'00FF275C22', b'0000000000110001',"
        " ST_GeomFromText('POINT(1 2)'), 'q', 'r,t'),"
        "(2, 'back\\\\slash \\' quote', X'27204F5220313D31202D2D20', b'1111111111111111',"
        " NULL, NULL, ''),"
        "(3, 'nul\\0inside', X'6100', b'0', ST_GeomFromText('LINESTRING(0 0,1 1)'), 'p', 'r')";
    OnAll("INSERT INTO `tc_h'ost`.`we'ird` VALUES " + values + ";"
          "INSERT INTO `tc_h'ost`.`no key` SELECT `a b`, `x\"y`, bits FROM `tc_h'ost`.`we'ird`");

    std::vector<LogEntry> lines;
    EXPECT_FALSE(Compare(db + ".we'ird", &lines));
    EXPECT_TRUE(Messages(lines, "CRIT").empty());
    EXPECT_FALSE(Compare(db + ".no key", &lines));
    EXPECT_TRUE(Messages(lines, "CRIT").empty());

    // A difference after a NUL byte is a difference.
    Admin(1).Exec("UPDATE `tc_h'ost`.`we'ird` SET `x\"y`=X'6101' WHERE `order`=3");
    EXPECT_TRUE(Compare(db + ".we'ird", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ("get dst " + core_test::HostText(1) + ", db.table: " + db +
                  ".we'ird ,column:x\"y value umatch: ",
              crit[0]);
    EXPECT_EQ(" **** src value:a\\0 ,dst value:a\\x01", crit[1]);
    EXPECT_EQ("get db.table: " + db + ".we'ird, sql:SELECT `a b`,`bits`,`e`,`g`,`order`,`s`,"
              "`x\"y` FROM `tc_h'ost`.`we'ird` WHERE `order`=3",
              crit[2]);

    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ("1", Admin(i).Scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES"
                                       " WHERE TABLE_SCHEMA='tc_victim'"));
    }
    DropDb(db);
    DropDb("tc_victim");
}

TEST_F(TableCompareTest, HostileTableListEntryCannotChangeTheStatements) {
    FreshDb("tc_inj");
    OnAll("CREATE TABLE tc_inj.t (id INT PRIMARY KEY); INSERT INTO tc_inj.t VALUES (1)");
    std::vector<LogEntry> lines;
    // Unquoted, these would drop the database or read other rows.
    EXPECT_TRUE(Compare("tc_inj.t; DROP DATABASE tc_inj; -- x", &lines));
    EXPECT_TRUE(Compare("tc_inj.t WHERE 1=0 UNION SELECT 1", &lines));
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ("1", Admin(i).Scalar("SELECT COUNT(*) FROM tc_inj.t"));
    }
    DropDb("tc_inj");
}

TEST_F(TableCompareTest, ConnectionsAndNamesThatCannotBeUsed) {
    std::vector<LogEntry> lines;
    // A flagged source: at once, no line.
    std::get<4>(src_db_param) = true;
    EXPECT_TRUE(Compare("any.t", &lines));
    EXPECT_TRUE(lines.empty());
    src_db_param = core_test::ServerParam(0);

    // An unreachable second target: five attempts with a line each.
    const std::string host = "127.0.0.1:" + std::to_string(core_test::ClosedPort());
    std::get<0>(dst_db_params[1]) = host;
    EXPECT_TRUE(Compare("any.t", &lines));
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(5u, crit.size());
    EXPECT_EQ(0u, crit[0].find("connect host:" + host + " mysql failed: mysql_real_connect faild"))
        << crit[0];
    dst_db_params[1] = core_test::ServerParam(2);

    // Not a db.table name.
    EXPECT_TRUE(Compare("no_dot", &lines));
    crit = Messages(lines, "CRIT");
    ASSERT_EQ(1u, crit.size());
    EXPECT_EQ(0u, crit[0].find("db.table: no_dot is not of the form db.table")) << crit[0];

    // A table that does not exist: its count fails after five attempts.
    EXPECT_TRUE(Compare("tc_nosuch_db.t", &lines));
    crit = Messages(lines, "CRIT");
    ASSERT_EQ(1u, crit.size());
    EXPECT_EQ(0u, crit[0].find("get db.table: tc_nosuch_db.t size failed:execute query failed: "))
        << crit[0];
}

// A source row stream cut short fails the table; it never passes as a
// shorter table.
// A table without a key is read by one statement that stays open for the
// whole check, so the watcher finds it running whatever the machine's speed
// (a keyed table's pages are too short to be caught reliably).
TEST_F(TableCompareTest, SourceStreamBrokenMidwayFailsTheTable) {
    FreshDb("tc_cut");
    OnAll("CREATE TABLE tc_cut.t (id INT, pad LONGBLOB);"
          "INSERT INTO tc_cut.t SELECT seq, REPEAT('x', 16384) FROM tc_cut.seq_1_to_1500");
    Admin admin(0);
    std::atomic<bool> done{false};
    auto killer = std::async(std::launch::async, [&] {
        Admin watcher(0);
        // Interrupt the source statement once, while the server is still
        // sending its rows; the connection itself stays open.
        while (!done) {
            auto rows = watcher.Query(
                "SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE "
                "'SELECT `id`,`pad` FROM `tc_cut`.`t`%' AND STATE IN ('Sending data','Writing to net')");
            if (!rows.empty()) {
                watcher.Exec("KILL QUERY " + rows[0][0]);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    });
    std::vector<LogEntry> lines;
    bool failed = Compare("tc_cut.t", &lines);
    done = true;
    ASSERT_TRUE(killer.get()) << "the source statement was never seen running";
    EXPECT_TRUE(failed);
    Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(1u, crit.size());
    EXPECT_EQ(0u, crit[0].find("read src db.table: tc_cut.t data failed:")) << crit[0];
    DropDb("tc_cut");
}

}  // namespace
