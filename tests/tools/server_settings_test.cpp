// Server-wide settings a user may have on the source or a target: sql_mode
// flags that change how statements are read, and a time zone that differs
// between servers.  The cases run on servers of their own (the
// `mariadb_settings` fixture) since they change global settings, one after the
// other in one test.  Each case makes a keyed table of several pages and a
// key-less one, equal everywhere (the check must pass), then changes a row on
// target 1 (the check must find it).
#include <gtest/gtest.h>

#include <stdexcept>

#include "core_test_support.h"
#include "fixtures/mariadb_sql.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;

using Names = std::vector<std::string>;

const MariaDbServers& SettingsServers() {
    static const MariaDbServers servers = LoadMariaDbServers("mariadb_settings");
    return servers;
}

void Exec(unsigned i, const std::string& sql) {
    const MariaDbServers& s = SettingsServers();
    const std::string error = RunSqlOnServer(s.host, s.user, s.password, s.ports.at(i), sql);
    if (!error.empty()) throw std::runtime_error(error + " in: " + sql.substr(0, 300));
}

void UseServers() {
    const MariaDbServers& s = SettingsServers();
    auto param = [&](unsigned i) {
        return SqlParam(s.host + ":" + std::to_string(s.ports.at(i)), "plain", s.password, "",
                        false);
    };
    src_db_param = param(0);
    dst_db_params = {param(1), param(2)};
}

bool Compare(const std::string& dt, Names* crit) {
    LogCapture log("tss");
    const bool failed = CompareData(dt);
    *crit = Messages(log.Finish(), "CRIT");
    return failed;
}

struct SettingCase {
    const char* name;
    const char* settings[3];  // global settings of source, target 1, target 2
};

const SettingCase kSettingCases[] = {
    {"ansi_quotes_no_backslash_pad_char",
     {"SET GLOBAL sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES,PAD_CHAR_TO_FULL_LENGTH'",
      "SET GLOBAL sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES,PAD_CHAR_TO_FULL_LENGTH'",
      "SET GLOBAL sql_mode='PAD_CHAR_TO_FULL_LENGTH'"}},
    {"empty_string_is_null",
     {"SET GLOBAL sql_mode='EMPTY_STRING_IS_NULL'", "SET GLOBAL sql_mode='EMPTY_STRING_IS_NULL'",
      ""}},
    {"oracle_mode",
     {"SET GLOBAL sql_mode='ORACLE'", "SET GLOBAL sql_mode='ORACLE'", ""}},
    // The servers store the same TIMESTAMP values (seconds since the epoch)
    // but start their sessions in different time zones.
    {"time_zone_differs",
     {"SET GLOBAL time_zone='+00:00'", "SET GLOBAL time_zone='+03:00'",
      "SET GLOBAL time_zone='-07:00'"}},
    {"autocommit_off_init_connect_latin1",
     {"SET GLOBAL autocommit=0, GLOBAL init_connect='SET NAMES latin1'",
      "SET GLOBAL autocommit=0, GLOBAL init_connect='SET NAMES latin1'", ""}},
};

const char* const kTables[] = {
    // keyed: several pages, a CHAR key holding quotes, backslashes, blanks.
    "CREATE TABLE t (k CHAR(12) NOT NULL PRIMARY KEY, ts TIMESTAMP(3) NULL, e VARCHAR(8),"
    " id INT NOT NULL, v VARCHAR(16))",
    // key-less, read by one statement.
    "CREATE TABLE t (k CHAR(12) NOT NULL, ts TIMESTAMP(3) NULL, e VARCHAR(8), id INT NOT NULL,"
    " v VARCHAR(16))",
};

TEST(ServerSettingsTest, GlobalSettingsChangeNoVerdict) {
    ASSERT_TRUE(SettingsServers().ok) << SettingsServers().error;
    UseServers();
    for (const SettingCase& c : kSettingCases) {
        for (int keyed = 1; keyed >= 0; --keyed) {
            SCOPED_TRACE(std::string(c.name) + (keyed ? " keyed" : " key-less"));
            const int rows = keyed ? 2500 : 300;
            for (unsigned i = 0; i < 3; ++i) {
                Exec(i,
                     "SET GLOBAL sql_mode=DEFAULT, GLOBAL time_zone='+00:00', GLOBAL autocommit=1,"
                     " GLOBAL init_connect='';"
                     "SET SESSION sql_mode='', time_zone='+00:00', autocommit=1;"
                     "DROP DATABASE IF EXISTS tss_set; CREATE DATABASE tss_set;"
                     "USE tss_set;" + std::string(kTables[1 - keyed]) + ";"
                     "INSERT INTO t SELECT CONCAT(seq, ELT(seq % 4 + 1, '''', '\\\\', ' x', '\"')),"
                     " FROM_UNIXTIME(1700000000 + seq * 3600 + 0.125), IF(seq % 3, '', 'e'),"
                     " seq, CONCAT('v', seq) FROM seq_1_to_" + std::to_string(rows));
                if (c.settings[i][0] != '\0') Exec(i, c.settings[i]);
            }
            Names crit;
            EXPECT_FALSE(Compare("tss_set.t", &crit)) << (crit.empty() ? "" : crit.front());
            for (size_t n = 0; n < crit.size() && n < 3; ++n) ADD_FAILURE() << crit[n];

            Exec(1, "SET SESSION autocommit=1; UPDATE tss_set.t SET v='changed' WHERE id=" +
                        std::to_string(keyed ? 1500 : 150));
            EXPECT_TRUE(Compare("tss_set.t", &crit)) << "a changed row was not found";
        }
    }
    for (unsigned i = 0; i < 3; ++i) {
        Exec(i,
             "SET GLOBAL sql_mode=DEFAULT, GLOBAL time_zone=DEFAULT, GLOBAL autocommit=1,"
             " GLOBAL init_connect=''; DROP DATABASE IF EXISTS tss_set");
    }
}

// A source whose server's sql_mode changes what the lookups of the row
// check read: ORACLE, where LENGTH() counts characters (a long multi-byte
// value is looked up by its CRC32 and its length in bytes), and
// EMPTY_STRING_IS_NULL, where '' reads as NULL (an ENUM that defines '' is
// looked up by `e+0=0 OR e=''`).  Target 1 lacks the row, in a key-less
// table (a lookup by every column, a long value over 256 bytes) or in a
// table looked up by a unique key (its value over 3072 bytes): the table
// fails, and nothing is passed over since the source still holds the row.
TEST(ServerSettingsTest, SourceSqlModeTargetLacksRow) {
    ASSERT_TRUE(SettingsServers().ok) << SettingsServers().error;
    UseServers();
    struct Case {
        const char* name;
        const char* sql_mode;
        const char* table;
        const char* row;
    };
    const Case cases[] = {
        {"oracle key-less", "ORACLE", "v VARCHAR(1000) CHARACTER SET utf8mb4, n INT",
         "REPEAT(_utf8mb4 X'C3A9', 300), 1"},
        {"oracle unique key", "ORACLE",
         "v VARCHAR(2000) CHARACTER SET utf8mb4 NOT NULL, n INT, UNIQUE KEY (v)",
         "REPEAT(_utf8mb4 X'C3A9', 1600), 1"},
        {"empty_string_is_null enum", "EMPTY_STRING_IS_NULL", "e ENUM('z','','a') NOT NULL, n INT",
         "'', 1"},
        {"empty_string_is_null enum key", "EMPTY_STRING_IS_NULL",
         "e ENUM('z','','a') NOT NULL, n INT NOT NULL, v INT, PRIMARY KEY (e, n)", "'', 1, 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned i = 0; i < 3; ++i) {
            Exec(i, std::string("SET GLOBAL sql_mode=DEFAULT; SET SESSION sql_mode='';"
                                " DROP DATABASE IF EXISTS tss_om; CREATE DATABASE tss_om;"
                                " CREATE TABLE tss_om.t (") + c.table + ")");
            if (i != 1) Exec(i, std::string("INSERT INTO tss_om.t VALUES (") + c.row + ")");
        }
        Exec(0, std::string("SET GLOBAL sql_mode='") + c.sql_mode + "'");
        LogCapture log("tss_om");
        bool failed = false;
        try {
            failed = CompareData("tss_om.t");
        } catch (...) {
            Exec(0, "SET GLOBAL sql_mode=DEFAULT");
            throw;
        }
        Exec(0, "SET GLOBAL sql_mode=DEFAULT");
        const auto entries = log.Finish();
        const Names warn = Messages(entries, "WARN");
        EXPECT_TRUE(failed) << "a row target 1 lacks passed; WARN: "
                            << (warn.empty() ? "(none)" : warn.front());
        EXPECT_TRUE(warn.empty()) << warn.front();
    }
    for (unsigned i = 0; i < 3; ++i) Exec(i, "DROP DATABASE IF EXISTS tss_om");
}

}  // namespace
