// Rows are passed over, or reported missing, only on a read that does not go
// through the index a lookup used: against real MariaDB servers (fixture
// server 0 the source, 1 and 2 the targets), whose InnoDB index lookups
// miss some rows of CHAR keys in NO PAD Unicode collations that a scan of
// the table finds.  And the pages of the source read about what they keep.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core_test_support.h"
#include "row_check.h"
#include "source_read.h"
#include "mysql_connect.h"
#include "sync_globals.h"
#include "table_compare.h"
#include "common/util.h"
#include "table_shape.h"

namespace {

using core_test::Admin;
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

// One of eight characters, chosen by the hash of the row's number and `salt`:
// letters, a blank, control bytes below it, U+00E9 and U+200B (ignorable).
std::string Character(const char* salt) {
    return std::string("ELT(1 + CONV(LEFT(MD5(CONCAT(seq, '") + salt +
           "')), 6), 16, 10) % 8, 'z', 'a', CHAR(9), CHAR(31), ' ', CHAR(0),"
           " _utf8mb4 X'C3A9', _utf8mb4 X'E2808B')";
}

// The same rows on every server: CHAR(4) values of one to four of those
// characters, keyed with two small numbers.  Among the 1,413 rows the
// server keeps of these, its lookups by key do not find some (9 of them on
// MariaDB 10.11), while a scan does.
void CreateNoPadTable(const std::string& db, const char* collation) {
    auto hashed = [&](const char* salt) {
        return "CONV(LEFT(MD5(CONCAT(seq, '" + std::string(salt) + "')), 6), 16, 10)";
    };
    OnAll("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";"
          "CREATE TABLE " + db + ".t (c CHAR(4) CHARACTER SET utf8mb4 COLLATE " + collation +
          " NOT NULL, w INT NOT NULL, n INT NOT NULL, v INT, PRIMARY KEY (c, w, n));"
          "INSERT IGNORE INTO " + db + ".t SELECT LEFT(CONCAT(" + Character("a") + ", " +
          Character("b") + ", " + Character("c") + ", " + Character("d") + "), 1 + " +
          hashed("l") + " % 4), " + hashed("w") + " % 3, " + hashed("n") + " % 3, seq FROM " +
          db + ".seq_1_to_5000");
}

// The `v` of the rows of `db`.t on `server` that its lookup by their own key
// does not find, while a read without an index does.
std::vector<std::string> RowsTheIndexMisses(unsigned server, const std::string& db) {
    Admin admin(server);
    std::vector<std::string> missed;
    for (const auto& row : admin.Query("SELECT HEX(c), w, n, v FROM " + db + ".t")) {
        const std::string where = " WHERE c=_utf8mb4 X'" + row[0] + "' AND w=" + row[1] +
                                  " AND n=" + row[2] + " AND v=" + row[3];
        if (admin.Scalar("SELECT COUNT(*) FROM " + db + ".t" + where) == "0" &&
            admin.Scalar("SELECT COUNT(*) FROM " + db + ".t USE INDEX ()" + where) == "1") {
            missed.push_back(row[3]);
        }
    }
    return missed;
}

struct NoPadCase {
    const char* name;
    const char* collation;
};

const NoPadCase kNoPadCases[] = {
    {"unicode_nopad", "utf8mb4_unicode_nopad_ci"},
    {"uca1400_nopad", "utf8mb4_uca1400_nopad_ai_ci"},
};

class NoPadLookupTest : public ::testing::TestWithParam<NoPadCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        UseFixtureServers();
    }
};

// Identical tables pass without a row passed over; a changed row the
// source's index lookup does not find is a finding on the target that holds
// it.
TEST_P(NoPadLookupTest, RowsTheIndexMissesAreCheckedByAScan) {
    const std::string db = std::string("tcc_") + GetParam().name;
    const std::string t = db + ".t";
    CreateNoPadTable(db, GetParam().collation);
    const std::vector<std::string> missed = RowsTheIndexMisses(0, db);
    ASSERT_FALSE(missed.empty()) << "the server's index lookups found every row";

    {
        LogCapture log(db);
        EXPECT_FALSE(CompareData(t));
        const std::vector<LogEntry> lines = log.Finish();
        const Names crit = Messages(lines, "CRIT");
        EXPECT_TRUE(crit.empty()) << crit.front();
        const Names warn = Messages(lines, "WARN");
        EXPECT_TRUE(warn.empty()) << warn.front();
    }

    Admin(2).Exec("UPDATE " + t + " SET v=-1 WHERE v=" + missed.front());
    LogCapture log(db);
    EXPECT_TRUE(CompareData(t));
    const std::vector<LogEntry> lines = log.Finish();
    const Names crit = Messages(lines, "CRIT");
    // Such a key is no lookup key: the row is looked up by all its columns,
    // and the target holds no exact copy of it.
    ASSERT_EQ(2u, crit.size()) << (crit.empty() ? "" : crit.front());
    EXPECT_EQ("get dst " + core_test::HostText(2) + " db.table" + t + " record too many, num:0",
              crit[0]);
    EXPECT_NE(std::string::npos, crit[1].find(missed.front())) << crit[1];
    const Names warn = Messages(lines, "WARN");
    EXPECT_TRUE(warn.empty()) << warn.front();
    OnAll("DROP DATABASE " + db);
}

INSTANTIATE_TEST_SUITE_P(Collations, NoPadLookupTest, ::testing::ValuesIn(kNoPadCases),
                         [](const ::testing::TestParamInfo<NoPadCase>& info) {
                             return std::string(info.param.name);
                         });

// More rows than a table's check confirms by reads without an index: 150
// rows missing on target 1 leave the source while the check waits at its
// first lookup.  The table has an index its lookups may go through (a table
// with none is read whole by every lookup, which needs no confirming).
// The first 100 are passed over; the table fails with a line counting the
// other 50.
TEST(ConfirmationBoundTest, RowsPastTheBoundFailTheTable) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseFixtureServers();
    const std::string db = "tcc_bound";
    const std::string t = db + ".t";
    OnAll("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";"
          "CREATE TABLE " + t + " (id INT, v VARCHAR(16), KEY (id));"
          "INSERT INTO " + t + " SELECT seq, CONCAT('v', seq) FROM " + db + ".seq_1_to_300");
    Admin(1).Exec("DELETE FROM " + t + " WHERE id > 150");

    Admin lock(1);
    lock.Exec("LOCK TABLES " + t + " WRITE");
    LogCapture log(db);
    auto check = std::async(std::launch::async, [t] { return CompareData(t); });
    Admin watcher(1);
    const bool waiting = core_test::LookupWaits(watcher, db, check);
    if (waiting) Admin(0).Exec("DELETE FROM " + t + " WHERE id > 150");
    lock.Exec("UNLOCK TABLES");
    const bool failed = check.get();
    const std::vector<LogEntry> lines = log.Finish();
    ASSERT_TRUE(waiting) << "the first lookup was never seen waiting";

    EXPECT_TRUE(failed);
    const Names crit = Messages(lines, "CRIT");
    ASSERT_EQ(1u, crit.size()) << (crit.empty() ? "" : crit.front());
    EXPECT_EQ(0u, crit[0].find("db.table: " + t + " 50 rows could not be confirmed")) << crit[0];
    EXPECT_NE(std::string::npos, crit[0].find("check the table again")) << crit[0];
    const Names warn = Messages(lines, "WARN");
    ASSERT_EQ(1u, warn.size());
    EXPECT_EQ(0u, warn[0].find("db.table: " + t + " 100 rows passed over")) << warn[0];
    OnAll("DROP DATABASE " + db);
}

// A page after the first asks for no more than twice the rows of the page
// before: 64 small rows, then rows of 64 KB under a budget of 256 KB, so
// that the source sends about what each page keeps.
TEST(PageGrowthTest, PagesReadAboutWhatTheyKeep) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    const std::string db = "tcc_pages";
    Admin source(0);
    source.Exec("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";"
                "CREATE TABLE " + db + ".t (id INT PRIMARY KEY, b LONGBLOB);"
                "INSERT INTO " + db + ".t SELECT seq, IF(seq <= 64, 's', REPEAT('w', 65536))"
                " FROM " + db + ".seq_1_to_400");
    tovrin::CMysqlConnPtr conn = GetMysqlConn(ServerParam(0));
    ASSERT_TRUE(conn);
    TableName name;
    ASSERT_TRUE(SplitTableName(db + ".t", name));
    TableShape shape;
    ASSERT_FALSE(ReadTableShape(*conn, name, shape, "test"));
    ASSERT_FALSE(shape.order_key.empty());
    const size_t budget = 256 * 1024;
    SourceRead read(name, shape, *conn, CompareTexts{"test", "select src ", "read src "},
                    kSourcePageRows, budget);
    // The rows the source sent to the session that reads the pages.
    auto sent = [&] {
        tovrin::MysqlResult status;
        if (conn->sendStmtSafe("SHOW SESSION STATUS LIKE 'Rows_sent'", &status) ||
            status.GetRowsNum() != 1) {
            ADD_FAILURE() << "Rows_sent: " << conn->getErr();
            return 0L;
        }
        return static_cast<long>(tovrin::LeadingInt(status[0]["Value"]));
    };
    // Per page: the rows the source sent for it (measured at its first
    // row, when the page has been read whole), and the rows it kept.
    std::vector<long> page_sent;
    std::vector<unsigned> page_kept;
    long last = sent();
    unsigned rows = 0;
    const SourceRead::Result result = read.ReadPages([&](const SourceRow&) {
        ++rows;
        if (read.Pages() != page_sent.size()) {
            const long now = sent();
            page_sent.push_back(now - last - 1);  // less the row of the SHOW
            page_kept.push_back(0);
            last = now;
        }
        ++page_kept.back();
        return SourceRead::Step::kNext;
    });
    EXPECT_EQ(SourceRead::Result::kDone, result);
    EXPECT_EQ(400u, rows);
    // Besides its rows, a page reads the key's definition: the first page's
    // rows beyond its 64 tell how many rows that takes.
    ASSERT_FALSE(page_sent.empty());
    const long beside = page_sent[0] - 64;
    for (size_t i = 1; i < page_sent.size(); ++i) {
        EXPECT_LE(page_sent[i] - beside, 2 * static_cast<long>(page_kept[i - 1]))
            << "page " << i + 1 << " kept " << page_kept[i] << " rows";
    }
    source.Exec("DROP DATABASE " + db);
}

}  // namespace
