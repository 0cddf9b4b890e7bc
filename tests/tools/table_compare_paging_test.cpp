// The source scan of the table comparison over long tables and while the
// source changes, against real MariaDB servers: one source (fixture server 0)
// and two targets (servers 1 and 2).  The source is read by one statement,
// keyed tables in key order, others in the table's own order.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core_test_support.h"
#include "order_key.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::Admin;
using core_test::LookupWaits;
using core_test::OnAll;
using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;
using core_test::Servers;
using core_test::ServerParam;

using Names = std::vector<std::string>;


void UseFixtureServers() {
    src_db_param = ServerParam(0);
    dst_db_params = {ServerParam(1), ServerParam(2)};
}

// CompareData with the CRIT lines it wrote.
bool Compare(const std::string& dt, Names* crit) {
    LogCapture log("tcp");
    bool failed = CompareData(dt);
    *crit = Messages(log.Finish(), "CRIT");
    return failed;
}

// A table identical on all servers, each row with a distinct `id` and a
// value `v` of 'v' followed by the id.
struct ScanCase {
    const char* name;
    const char* columns;  // the table's columns and keys
    const char* select;   // the rows, from seq (1..rows)
    const char* order;    // the key order the scan reads in
    int rows;
};

const ScanCase kScanCases[] = {
    // A multiple of 1000 rows.
    {"int_key", "id INT PRIMARY KEY, v VARCHAR(16)", "seq, CONCAT('v', seq)", "id", 2000},
    // Pages end inside a run of equal first key columns.
    {"composite_key",
     "a VARCHAR(8) NOT NULL, b INT NOT NULL, id INT, v VARCHAR(16), PRIMARY KEY (a, b)",
     "CONCAT('g', seq % 3), seq, seq, CONCAT('v', seq)", "a, b", 2500},
    // Raw bytes above 0x7F, with quotes, backslashes and NULs among them,
    // in a unique NOT NULL key that is no primary key.
    {"binary_key", "k VARBINARY(8) NOT NULL, id INT, v VARCHAR(16), UNIQUE KEY (k)",
     "UNHEX(CONCAT(HEX(128 + seq % 128), LPAD(HEX(seq), 6, '0'))), seq, CONCAT('v', seq)", "k",
     2100},
    // Text keys in a case- and accent-blind collation.
    {"text_key", "k VARCHAR(16) NOT NULL PRIMARY KEY, id INT, v VARCHAR(16)",
     "CONCAT(ELT(seq % 4 + 1, 'a', 'B', 'e\\'', _utf8mb4 x'C3A9'), seq), seq, CONCAT('v', seq)",
     "k", 2100},
    // ENUM values sort by their place in the definition, but compare with a
    // text as texts: nothing compares above 'z', the first in key order.
    {"enum_key",
     "e ENUM('z','a','m') NOT NULL, n INT NOT NULL, id INT, v VARCHAR(16), PRIMARY KEY (e, n)",
     "IF(seq <= 1500, 'z', ELT(seq % 2 + 1, 'a', 'm')), seq, seq, CONCAT('v', seq)", "e, n",
     2100},
    // FLOAT keys: the server prints a value with fewer digits than a
    // FLOAT holds, so the value is read as its exact double.
    {"float_key", "k FLOAT NOT NULL PRIMARY KEY, id INT, v VARCHAR(16)",
     "seq / 10 + 0.1, seq, CONCAT('v', seq)", "k", 2100},
    {"double_and_datetime6_key",
     "d DOUBLE NOT NULL, t DATETIME(6) NOT NULL, id INT, v VARCHAR(16), PRIMARY KEY (d, t)",
     "seq % 7 / 3, '2024-01-01' + INTERVAL seq * 7 MICROSECOND, seq, CONCAT('v', seq)", "d, t",
     2100},
    // SET values sort by their number, and compare with a text as texts.
    {"set_key",
     "s SET('z','a','m','q') NOT NULL, n INT NOT NULL, id INT, v VARCHAR(16),"
     " PRIMARY KEY (s, n)",
     "ELT(seq % 5 + 1, '', 'z', 'a,m', 'q', 'z,a,m,q'), seq, seq, CONCAT('v', seq)", "s, n",
     2100},
    // CHAR keys in legacy character sets, with bytes utf8mb4 has no
    // counterpart for (a user-defined gbk character, 0x98 in cp1251).
    {"gbk_char_key", "k CHAR(8) CHARACTER SET gbk NOT NULL PRIMARY KEY, id INT, v VARCHAR(16)",
     "CONCAT(IF(seq % 2, _gbk X'A140', _gbk X'B0A1'), seq), seq, CONCAT('v', seq)", "k", 2100},
    {"cp1251_key", "k VARCHAR(8) CHARACTER SET cp1251 NOT NULL PRIMARY KEY, id INT, v VARCHAR(16)",
     "CONCAT(IF(seq % 2, _cp1251 X'98', _cp1251 X'C0'), seq), seq, CONCAT('v', seq)", "k", 2100},
    // A unique key that allows NULL: read in the table's own order.
    {"nullable_key", "k INT NULL, id INT, v VARCHAR(16), UNIQUE KEY (k)",
     "IF(seq = 1, NULL, 5000 - seq), seq, CONCAT('v', seq)", "k", 2100},
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class PageEdgeTest : public ::testing::TestWithParam<ScanCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        ASSERT_GE(Servers().ports.size(), 3u);
        UseFixtureServers();
    }
};

// A difference in the first row, on either side of each thousandth row and
// in the last row is found, whichever target holds it.
TEST_P(PageEdgeTest, DifferenceAtEveryPageEdgeIsFound) {
    const ScanCase& c = GetParam();
    const std::string db = std::string("tcp_") + c.name;
    const std::string t = db + ".t";
    OnAll("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";"
          "CREATE TABLE " + t + " (" + c.columns + ");"
          "INSERT INTO " + t + " SELECT " + c.select + " FROM " + db + ".seq_1_to_" +
          std::to_string(c.rows));
    Names crit;
    EXPECT_FALSE(Compare(t, &crit));
    EXPECT_TRUE(crit.empty()) << crit.front();

    Admin source(0);
    int round = 0;
    for (int position : {0, 999, 1000, 1999, 2000, c.rows - 1}) {
        if (position >= c.rows) continue;
        const std::string id = source.Scalar("SELECT id FROM " + t + " ORDER BY " + c.order +
                                             " LIMIT " + std::to_string(position) + ", 1");
        const unsigned target = 1 + round++ % 2;
        Admin(target).Exec("UPDATE " + t + " SET v='changed' WHERE id=" + id);
        EXPECT_TRUE(Compare(t, &crit)) << "row " << position;
        ASSERT_EQ(3u, crit.size()) << "row " << position;
        EXPECT_EQ(0u, crit[0].find("get dst " + core_test::HostText(target) + ", db.table: " + t +
                                   " ,column:v value umatch: "))
            << crit[0];
        EXPECT_EQ(" **** src value:v" + id + " ,dst value:changed", crit[1]);
        Admin(target).Exec("UPDATE " + t + " SET v=CONCAT('v', id) WHERE id=" + id);
    }
    OnAll("DROP DATABASE " + db);
}

INSTANTIATE_TEST_SUITE_P(Keys, PageEdgeTest, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                             return std::string(info.param.name);
                         });

// Rows deleted from the source while the first page is being checked move
// the later rows forward; a page taken by offset would then start past rows
// nobody read, and a difference among them would pass unseen.
TEST(SourceWrittenDuringScanTest, RowsDeletedBeforeAPageDoNotHideLaterRows) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    OnAll("DROP DATABASE IF EXISTS tcp_shift; CREATE DATABASE tcp_shift;"
          "CREATE TABLE tcp_shift.t (id INT PRIMARY KEY, v VARCHAR(16));"
          "INSERT INTO tcp_shift.t SELECT seq, CONCAT('v', seq) FROM tcp_shift.seq_1_to_2500");
    Admin(2).Exec("UPDATE tcp_shift.t SET v='changed' WHERE id=1200");

    // The first lookup on target 1 waits behind this lock, so the check is
    // held inside its first page until the rows are deleted.
    Admin lock(1);
    lock.Exec("LOCK TABLES tcp_shift.t WRITE");
    LogCapture log("tcp_shift");
    auto check = std::async(std::launch::async, [] { return CompareData("tcp_shift.t"); });

    Admin watcher(1);
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        waiting = !watcher.Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE"
                                  " 'SELECT % FROM `tcp_shift`.`t` WHERE %' AND STATE LIKE"
                                 " 'Waiting for table metadata lock%'")
                       .empty();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waiting) Admin(0).Exec("DELETE FROM tcp_shift.t WHERE id <= 500");
    lock.Exec("UNLOCK TABLES");
    const bool failed = check.get();
    Names crit = Messages(log.Finish(), "CRIT");
    ASSERT_TRUE(waiting) << "the first lookup was never seen waiting";

    EXPECT_TRUE(failed);
    ASSERT_EQ(3u, crit.size());
    EXPECT_EQ(" **** src value:v1200 ,dst value:changed", crit[1]);
    OnAll("DROP DATABASE tcp_shift");
}

// Rows the source no longer holds unchanged when it is asked again are no
// finding, but the table's lines count them and name the first.  Rows 5 and
// 7 are missing on target 1 and leave the source while the check waits at
// its first lookup.
TEST(SourceWrittenDuringScanTest, RowsPassedOverAreCountedAndTheFirstNamed) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    OnAll("DROP DATABASE IF EXISTS tcp_passed; CREATE DATABASE tcp_passed;"
          "CREATE TABLE tcp_passed.t (id INT PRIMARY KEY, v VARCHAR(16));"
          "INSERT INTO tcp_passed.t SELECT seq, CONCAT('v', seq) FROM tcp_passed.seq_1_to_20");
    Admin(1).Exec("DELETE FROM tcp_passed.t WHERE id IN (5, 7)");

    Admin lock(1);
    lock.Exec("LOCK TABLES tcp_passed.t WRITE");
    LogCapture log("tcp_passed");
    auto check = std::async(std::launch::async, [] { return CompareData("tcp_passed.t"); });
    Admin watcher(1);
    const bool waiting = LookupWaits(watcher, "tcp_passed", check);
    if (waiting) Admin(0).Exec("DELETE FROM tcp_passed.t WHERE id IN (5, 7)");
    lock.Exec("UNLOCK TABLES");
    const bool failed = check.get();
    const std::vector<LogEntry> lines = log.Finish();
    ASSERT_TRUE(waiting) << "the first lookup was never seen waiting";

    EXPECT_FALSE(failed);
    EXPECT_TRUE(Messages(lines, "CRIT").empty());
    const Names warn = Messages(lines, "WARN");
    ASSERT_EQ(1u, warn.size());
    EXPECT_EQ(0u, warn[0].find("db.table: tcp_passed.t 2 rows passed over")) << warn[0];
    EXPECT_NE(std::string::npos, warn[0].find("the first: `id`=5")) << warn[0];
    OnAll("DROP DATABASE tcp_passed");
}

// Tables read in each order the source can be read in: key order (a
// primary key, or a key with an ENUM column, which sorts by the value's place
// in the definition) and the table's own order (no key, a unique key that
// allows NULL).
struct DeleteCase {
    const char* name;
    const char* columns;
    const char* select;  // the rows, from seq (1..2500); `id` and `v` as above
};

const DeleteCase kDeleteCases[] = {
    {"primary_key", "id INT PRIMARY KEY, v VARCHAR(16)", "seq, CONCAT('v', seq)"},
    {"enum_key", "e ENUM('a','b') NOT NULL, id INT NOT NULL, v VARCHAR(16), PRIMARY KEY (e, id)",
     "IF(seq <= 1500, 'a', 'b'), seq, CONCAT('v', seq)"},
    {"no_key", "id INT, v VARCHAR(16)", "seq, CONCAT('v', seq)"},
    {"nullable_unique_key", "k INT NULL, id INT, v VARCHAR(16), UNIQUE KEY (k)",
     "seq, seq, CONCAT('v', seq)"},
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class SourceDeletesDuringCheckTest : public ::testing::TestWithParam<DeleteCase> {};

// While the check is held at its first lookup, rows 1 to 500 leave the
// source (the targets keep them) and row 1100 leaves every server.  Neither
// is a finding; the difference at row 1200, present on every server all
// along, must still be found.
TEST_P(SourceDeletesDuringCheckTest, RowsPresentThroughoutAreAllChecked) {
    const DeleteCase& c = GetParam();
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    const std::string db = std::string("tcp_del_") + c.name;
    const std::string t = db + ".t";
    OnAll("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";"
          "CREATE TABLE " + t + " (" + c.columns + ");"
          "INSERT INTO " + t + " SELECT " + c.select + " FROM " + db + ".seq_1_to_2500");
    Admin(2).Exec("UPDATE " + t + " SET v='changed' WHERE id=1200");

    // The first lookup on target 1 waits behind this lock.
    Admin lock(1);
    lock.Exec("LOCK TABLES " + t + " WRITE");
    LogCapture log(db);
    auto check = std::async(std::launch::async, [t] { return CompareData(t); });

    Admin watcher(1);
    bool waiting = false;
    for (int i = 0; i < 12000 && !waiting; ++i) {
        waiting = !watcher.Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE"
                                  " 'SELECT % FROM `" + db + "`.`t` WHERE %' AND STATE LIKE"
                                 " 'Waiting for table metadata lock%'")
                       .empty();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waiting) {
        Admin(0).Exec("DELETE FROM " + t + " WHERE id <= 500 OR id = 1100");
        Admin(2).Exec("DELETE FROM " + t + " WHERE id = 1100");
        lock.Exec("DELETE FROM " + t + " WHERE id = 1100");
    }
    lock.Exec("UNLOCK TABLES");
    const bool failed = check.get();
    Names crit = Messages(log.Finish(), "CRIT");
    ASSERT_TRUE(waiting) << "the first lookup was never seen waiting";

    EXPECT_TRUE(failed);
    ASSERT_FALSE(crit.empty());
    EXPECT_EQ(0u, crit[0].find("get dst " + core_test::HostText(2))) << crit[0];
    EXPECT_NE(std::string::npos, crit.back().find("=1200")) << crit.back();
    OnAll("DROP DATABASE " + db);
}

INSTANTIATE_TEST_SUITE_P(ReadOrders, SourceDeletesDuringCheckTest, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) {
                             return std::string(info.param.name);
                         });

// A MyISAM source table is locked for reading while the source statement
// streams its rows.  A writer that comes meanwhile queues for the table, and
// a plain read of the table would queue behind that writer: the second
// source connection's reads of the row (its copies, or the recheck before a
// finding) would then wait for the stream they run beside, which never ends.
struct TableLockCase {
    const char* name;
    const char* columns;
};

const TableLockCase kTableLockCases[] = {
    {"no_key", "id INT, v VARCHAR(1000)"},
    {"primary_key", "id INT PRIMARY KEY, v VARCHAR(1000)"},
};

void PrintTo(const TableLockCase& c, std::ostream* os) { *os << c.name; }

class TableLockWriterTest : public ::testing::TestWithParam<TableLockCase> {};

// The sessions `watcher` sees waiting for a table lock with a statement
// like `info`.
std::vector<std::vector<std::string>> WaitingForTableLock(Admin& watcher, const std::string& info) {
    return watcher.Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE '" + info +
                         "' AND STATE = 'Waiting for table level lock'");
}

TEST_P(TableLockWriterTest, WriterQueuedDuringTheCheckDoesNotStallIt) {
    const TableLockCase& c = GetParam();
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    const std::string db = std::string("tcp_lock_") + c.name;
    const std::string t = db + ".t";
    // Rows enough that the stream cannot end before the client reads them;
    // the targets hold only row 1, with another value.
    OnAll("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";"
          "CREATE TABLE " + t + " (" + c.columns + ") ENGINE=MyISAM");
    Admin(0).Exec("INSERT INTO " + t + " SELECT seq, REPEAT('v', 1000) FROM " + db +
                  ".seq_1_to_16000");
    for (unsigned target : {1u, 2u}) {
        Admin(target).Exec("INSERT INTO " + t + " VALUES (1, 'changed')");
    }

    // The first lookup on target 1 waits behind this lock, while the source
    // stream is open.
    Admin lock(1);
    lock.Exec("LOCK TABLES " + t + " WRITE");
    LogCapture log(db);
    auto check = std::async(std::launch::async, [t] { return CompareData(t); });
    Admin target_watcher(1);
    bool held = false;
    for (int i = 0; i < 12000 && !held; ++i) {
        held = !target_watcher
                    .Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE"
                           " 'SELECT % FROM `" + db + "`.`t` WHERE %' AND STATE LIKE"
                           " 'Waiting for table metadata lock%'")
                    .empty();
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A writer on the source queues behind the stream's read lock.
    Admin source_watcher(0);
    Admin writer(0);
    const std::string writer_id = writer.Scalar("SELECT CONNECTION_ID()");
    auto write = std::async(std::launch::async, [&writer, t] {
        try {
            writer.Exec("UPDATE " + t + " SET v='w' WHERE id=2");
        } catch (const std::exception&) {
            // Killed below when the check waits behind it.
        }
    });
    bool writer_queued = false;
    for (int i = 0; held && i < 12000 && !writer_queued; ++i) {
        // Waiting for the table behind a streamed statement's read lock, or
        // through already where the check holds nothing (key-order pages).
        writer_queued = !WaitingForTableLock(source_watcher, "UPDATE " + t + " %").empty() ||
                        write.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (!writer_queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lock.Exec("UNLOCK TABLES");

    // The check ends, or one of its reads of the source waits behind the
    // writer (which is then ended, so that the check can end too).
    bool stalled = false;
    while (check.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        const std::string lookup = "SELECT % FROM `" + db + "`.`t` WHERE %";
        if (!stalled && !WaitingForTableLock(source_watcher, lookup).empty()) {
            stalled = true;
            source_watcher.Exec("KILL QUERY " + writer_id);
        }
    }
    const bool failed = check.get();
    write.get();
    Names crit = Messages(log.Finish(), "CRIT");
    ASSERT_TRUE(held) << "the first lookup was never seen waiting";
    ASSERT_TRUE(writer_queued) << "the writer was never seen waiting for the table or done";

    EXPECT_FALSE(stalled) << "a read of the source waited behind the writer";
    EXPECT_TRUE(failed);
    ASSERT_FALSE(crit.empty());
    EXPECT_EQ(0u, crit[0].find("get dst " + core_test::HostText(1))) << crit[0];
    OnAll("DROP DATABASE " + db);
}

INSTANTIATE_TEST_SUITE_P(MyIsam, TableLockWriterTest, ::testing::ValuesIn(kTableLockCases),
                         [](const ::testing::TestParamInfo<TableLockCase>& info) {
                             return std::string(info.param.name);
                         });

// The check holds the source table only as long as it must: a keyed table
// is read in short statements, so a change of its definition goes through
// while the check runs; a table read by one statement ends its check when
// such a change waits for it, and any table's check ends its statement at
// once at a finding.

// Whether the source shows an ALTER TABLE of `table` waiting for the
// table's metadata lock.
bool AlterWaits(Admin& watcher, const std::string& table) {
    return !watcher.Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE"
                          " 'ALTER TABLE " + table + " %' AND STATE LIKE"
                          " 'Waiting for table metadata lock%'")
                .empty();
}

TEST(CheckHoldsTheSourceTest, DefinitionChangeDuringAKeyedTablesCheckGoesThrough) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    // Rows enough that one statement could not send them all before the
    // check takes them (16 MB).
    OnAll("DROP DATABASE IF EXISTS tcp_ddl; CREATE DATABASE tcp_ddl;"
          "CREATE TABLE tcp_ddl.t (id INT PRIMARY KEY, v VARCHAR(2048));"
          "INSERT INTO tcp_ddl.t SELECT seq, REPEAT('v', 2000) FROM tcp_ddl.seq_1_to_8000");
    // The check waits at its first lookup on target 1 while the source's
    // definition changes.
    Admin lock(1);
    lock.Exec("LOCK TABLES tcp_ddl.t WRITE");
    LogCapture log("tcp_ddl");
    auto check = std::async(std::launch::async, [] { return CompareData("tcp_ddl.t"); });
    Admin watcher(1);
    const bool held = LookupWaits(watcher, "tcp_ddl", check);

    const std::string alter = "ALTER TABLE tcp_ddl.t COMMENT 'changed during the check'";
    Admin source(0);
    Admin source_watcher(0);
    auto change = std::async(std::launch::async, [&source, alter] { source.Exec(alter); });
    bool alter_waited = false;
    while (held && !alter_waited &&
           change.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        alter_waited = AlterWaits(source_watcher, "tcp_ddl.t");
    }
    lock.Exec("UNLOCK TABLES");
    change.get();
    const bool failed = check.get();
    const Names crit = Messages(log.Finish(), "CRIT");
    ASSERT_TRUE(held) << "the first lookup was never seen waiting";

    EXPECT_FALSE(alter_waited) << "the change of the definition waited for the check";
    EXPECT_FALSE(failed) << (crit.empty() ? "" : crit.front());
    OnAll("DROP DATABASE tcp_ddl");
}

// The key's collation changes while the check is held in its first page:
// the pages after it start after the last key in another order, which here
// puts every row still to read before it (under the new case-blind
// collation 'a...' sorts before 'B...').  The row that differs is among
// them, so a check that trusted its pages would pass.
TEST(CheckHoldsTheSourceTest, KeyOrderChangedDuringTheCheckFailsTheTable) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    OnAll("DROP DATABASE IF EXISTS tcp_key_order; CREATE DATABASE tcp_key_order;"
          "CREATE TABLE tcp_key_order.t (k VARCHAR(8) COLLATE utf8mb4_bin PRIMARY KEY,"
          " v VARCHAR(16));"
          "INSERT INTO tcp_key_order.t SELECT CONCAT('B', LPAD(seq, 4, '0')), 'v'"
          " FROM tcp_key_order.seq_1_to_1000;"
          "INSERT INTO tcp_key_order.t SELECT CONCAT('a', LPAD(seq, 4, '0')), 'v'"
          " FROM tcp_key_order.seq_1_to_1500");
    Admin(1).Exec("UPDATE tcp_key_order.t SET v='changed' WHERE k='a0500'");
    Admin lock(1);
    lock.Exec("LOCK TABLES tcp_key_order.t WRITE");
    LogCapture log("tcp_key_order");
    auto check = std::async(std::launch::async, [] { return CompareData("tcp_key_order.t"); });
    Admin watcher(1);
    const bool held = LookupWaits(watcher, "tcp_key_order", check);
    if (held) {
        Admin(0).Exec("ALTER TABLE tcp_key_order.t MODIFY k VARCHAR(8)"
                      " COLLATE utf8mb4_general_ci NOT NULL");
    }
    lock.Exec("UNLOCK TABLES");
    const bool failed = check.get();
    const Names crit = Messages(log.Finish(), "CRIT");
    ASSERT_TRUE(held) << "the first lookup was never seen waiting";

    EXPECT_TRUE(failed);
    ASSERT_FALSE(crit.empty());
    EXPECT_NE(std::string::npos, crit[0].find("changed during the check")) << crit[0];
    OnAll("DROP DATABASE tcp_key_order");
}

TEST(CheckHoldsTheSourceTest, DefinitionChangeWaitingForAStreamedCheckEndsIt) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    // Rows enough that the statement cannot send them all before the check
    // takes them (16 MB).
    OnAll("DROP DATABASE IF EXISTS tcp_ddl_nokey; CREATE DATABASE tcp_ddl_nokey;"
          "CREATE TABLE tcp_ddl_nokey.t (id INT, v VARCHAR(2048));"
          "INSERT INTO tcp_ddl_nokey.t SELECT seq, REPEAT('v', 2000) FROM"
          " tcp_ddl_nokey.seq_1_to_8000");
    Admin lock(1);
    lock.Exec("LOCK TABLES tcp_ddl_nokey.t WRITE");
    LogCapture log("tcp_ddl_nokey");
    auto check = std::async(std::launch::async, [] { return CompareData("tcp_ddl_nokey.t"); });
    Admin watcher(1);
    const bool held = LookupWaits(watcher, "tcp_ddl_nokey", check);

    // The change waits for the check's open statement; the check's next
    // read of the source then waits behind the change.
    const std::string alter = "ALTER TABLE tcp_ddl_nokey.t COMMENT 'changed during the check'";
    Admin source(0);
    Admin source_watcher(0);
    auto change = std::async(std::launch::async, [&source, alter] { source.Exec(alter); });
    bool alter_waits = false;
    while (held && !alter_waits &&
           change.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        alter_waits = AlterWaits(source_watcher, "tcp_ddl_nokey.t");
    }
    lock.Exec("UNLOCK TABLES");
    const bool failed = check.get();
    change.get();
    const Names crit = Messages(log.Finish(), "CRIT");
    ASSERT_TRUE(held) << "the first lookup was never seen waiting";
    ASSERT_TRUE(alter_waits) << "the change of the definition was never seen waiting";

    EXPECT_TRUE(failed);
    ASSERT_EQ(1u, crit.size()) << crit.back();
    EXPECT_EQ(0u, crit[0].find("db.table: tcp_ddl_nokey.t check stopped: a change to the table's"
                               " definition on the source waited for the check"))
        << crit[0];
    OnAll("DROP DATABASE tcp_ddl_nokey");
}

// At a finding in its first row, a table read by one statement ends that
// statement without reading the rest: the source reads far fewer rows than
// the table holds (rows of 16 KB: more than the connection's buffers hold).
TEST(CheckHoldsTheSourceTest, FindingEndsTheSourceStatementAtOnce) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    const int kRows = 3000;
    OnAll("DROP DATABASE IF EXISTS tcp_end; CREATE DATABASE tcp_end;"
          "CREATE TABLE tcp_end.t (k INT NULL, v MEDIUMBLOB, UNIQUE KEY (k)) ENGINE=MyISAM");
    Admin source(0);
    source.Exec("SET GLOBAL userstat=1;"
                "INSERT INTO tcp_end.t SELECT seq, REPEAT('v', 16384) FROM tcp_end.seq_1_to_" +
                std::to_string(kRows));
    Admin(1).Exec("INSERT INTO tcp_end.t VALUES (1, 'changed')");
    Admin(2).Exec("INSERT INTO tcp_end.t VALUES (1, 'changed')");
    auto rows_read = [&source] {
        auto rows = source.Query("SELECT ROWS_READ FROM INFORMATION_SCHEMA.TABLE_STATISTICS"
                                 " WHERE TABLE_SCHEMA='tcp_end' AND TABLE_NAME='t'");
        return rows.empty() ? 0L : std::stol(rows[0][0]);
    };
    const long before = rows_read();
    LogCapture log("tcp_end");
    const bool failed = CompareData("tcp_end.t");
    const Names crit = Messages(log.Finish(), "CRIT");
    const long read = rows_read() - before;

    EXPECT_TRUE(failed);
    ASSERT_FALSE(crit.empty());
    EXPECT_EQ(0u, crit[0].find("get dst " + core_test::HostText(1))) << crit[0];
    EXPECT_LT(read, kRows / 2) << "rows the source read for the check";
    OnAll("DROP DATABASE tcp_end");
}

// Which unique index gives the order the source is read in, from catalogue
// rows.
TEST(ChooseOrderKeyTest, PrimaryElseSmallestQualifyingUniqueIndex) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    struct Case {
        const char* what;
        // NON_UNIQUE, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME (NULL: an
        // expression), NULLABLE, SUB_PART, INDEX_TYPE, COLLATION, IGNORED,
        // PART_DATA_TYPE, PART_TYPE, PART_OCTETS, in the order the server
        // lists them.
        std::vector<const char*> rows;
        Names order_key;  // " DESC" after a descending part
    };
    const Case cases[] = {
        {"primary over a smaller unique index",
         {"'0','u','1','x','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','PRIMARY','1','a','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','PRIMARY','2','b','',NULL,'BTREE','D','NO','int','int(11)',NULL"},
         {"a", "b DESC"}},
        {"columns in index order, not in the order received",
         {"'0','PRIMARY','2','b','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','PRIMARY','1','a','',NULL,'BTREE','A','NO','int','int(11)',NULL"},
         {"a", "b"}},
        {"fewest columns among unique indexes, NULL-able and non-unique ones skipped",
         {"'0','u1','1','p','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','u1','2','q','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','u2','1','n','YES',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'1','i','1','z','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','u3','1','r','',NULL,'BTREE','A','NO','int','int(11)',NULL"},
         {"r"}},
        {"an expression part",
         {"'0','u','1',NULL,'',NULL,'BTREE','A','NO',NULL,NULL,NULL"}, {}},
        {"a HASH primary key (MEMORY), a BTREE unique key beside it",
         {"'0','PRIMARY','1','id','',NULL,'HASH',NULL,'NO','int','int(11)',NULL",
          "'0','u','1','a','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','u','2','b','',NULL,'BTREE','A','NO','int','int(11)',NULL"},
         {"a", "b"}},
        {"a long unique key kept as a hash, an IGNORED index, a prefix part",
         {"'0','h','1','t','',NULL,'HASH','A','NO','text','text',65535",
          "'0','g','1','i','',NULL,'BTREE','A','YES','int','int(11)',NULL",
          "'0','p','1','v','','10','BTREE','A','NO','varchar','varchar(20)',20"},
         {}},
        {"a part longer than max_sort_length (1024 bytes); a long ENUM member is no matter",
         {"'0','l','1','v','',NULL,'BTREE','A','NO','varchar','varchar(300)',1200",
          "'0','e','1','e','',NULL,'BTREE','A','NO','enum','enum(\\'a\\')',2000",
          "'0','e','2','f','',NULL,'BTREE','A','NO','int','int(11)',NULL"},
         {"e", "f"}},
        {"a SET of 13 members has too many values to list, one of 12 not",
         {"'0','s13','1','s','',NULL,'BTREE','A','NO','set',"
          "'set(\\'a\\',\\'b\\',\\'c\\',\\'d\\',\\'e\\',\\'f\\',\\'g\\',\\'h\\',\\'i\\',"
          "\\'j\\',\\'k\\',\\'l\\',\\'m\\')',26",
          "'0','s12','1','t','',NULL,'BTREE','A','NO','set',"
          "'set(\\'a\\',\\'b\\',\\'c\\',\\'d\\',\\'e\\',\\'f\\',\\'g\\',\\'h\\',\\'i\\',"
          "\\'j\\',\\'k\\',\\'l\\')',24",
          "'0','s12','2','n','',NULL,'BTREE','A','NO','int','int(11)',NULL"},
         {"t", "n"}},
        {"a period column is left out of the key",
         {"'0','PRIMARY','1','id','',NULL,'BTREE','A','NO','int','int(11)',NULL",
          "'0','PRIMARY','2','row_end','',NULL,'BTREE','A','NO','timestamp','timestamp(6)',NULL"},
         {"id"}},
        {"no unique index", {"'1','i','1','a','',NULL,'BTREE','A','NO','int','int(11)',NULL"}, {}},
    };
    tovrin::MysqlOption option;
    option.ip_ = Servers().host;
    option.port_num_ = Servers().ports[0];
    option.user_ = Servers().user;
    option.pwd_ = Servers().password;
    tovrin::CMysqlConn conn(option);
    for (const Case& c : cases) {
        // A first row of a non-unique index names the columns.
        std::string sql =
            "SELECT '1' AS NON_UNIQUE, '' AS INDEX_NAME, '1' AS SEQ_IN_INDEX, '' AS COLUMN_NAME,"
            " '' AS NULLABLE, NULL AS SUB_PART, '' AS INDEX_TYPE, '' AS COLLATION, '' AS IGNORED,"
            " '' AS PART_DATA_TYPE, '' AS PART_TYPE, NULL AS PART_OCTETS";
        for (const char* row : c.rows) sql += std::string(" UNION ALL SELECT ") + row;
        tovrin::MysqlResult result;
        ASSERT_FALSE(conn.sendStmtSafe(sql, &result)) << conn.getErr();
        const OrderKey key = ChooseOrderKey(result, 1024, {"row_end"});
        Names parts;
        for (const OrderKeyPart& part : key.parts) {
            parts.push_back(part.column + (part.descending ? " DESC" : ""));
        }
        EXPECT_EQ(c.order_key, parts) << c.what;
    }
}

}  // namespace
