// The binlog dump and the binlog acknowledgement against a real MariaDB
// server with the binary log on.
#include <errmsg.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fixtures/mariadb_env.h"
#include "mysql_client_ext/binlog_ext.h"

namespace {

// Deleter for MysqlPtr, so each handle is closed with mysql_close when its owner leaves scope,
// including when a failed ASSERT returns early.
struct MysqlCloser {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// Binlog event header, after the OK marker byte of each packet.
constexpr size_t kTypeAt = 4;
// The event size at byte 9 counts the whole event, header included, so for one event per packet it
// equals the packet size less the marker byte.
constexpr size_t kEventSizeAt = 9;
constexpr size_t kNextPositionAt = 13;
constexpr size_t kHeaderSize = 19;

// Binlog event type codes the dump test looks for; rows events have two codes because a server
// writes one version or the other.
constexpr int kRotateEvent = 4;
constexpr int kFormatDescriptionEvent = 15;
constexpr int kTableMapEvent = 19;
constexpr int kWriteRowsEventV1 = 23;
constexpr int kWriteRowsEventV2 = 30;

// Reads four bytes as a little-endian unsigned value, the byte order of the binlog header fields:
// bytes 13 00 00 00 give 19.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// True when text occurs anywhere in [begin, end); used to find names inside event bodies without
// parsing them.
bool Contains(const unsigned char* begin, const unsigned char* end, const std::string& text) {
    return std::search(begin, end, text.begin(), text.end()) != end;
}

class BinlogExtMariaDbTest : public ::testing::Test {
protected:
    // Runs before each test; if the server settings can't be loaded, the test fails here with the
    // loader's reason rather than later on a connect.
    void SetUp() override {
        servers_ = LoadMariaDbServers();
        ASSERT_TRUE(servers_.ok) << servers_.error;
    }

    // Returns null after recording a failure, so each caller's ASSERT_NE stops the test; the
    // 120-second timeouts turn a stalled server into a failure rather than a hang.
    MysqlPtr Connect() {
        MysqlPtr m(mysql_init(nullptr));
        if (m == nullptr) return m;
        unsigned timeout = 120;
        mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
        // Connects to the first listed port with no default database and no client flags.
        if (mysql_real_connect(m.get(), servers_.host.c_str(), servers_.user.c_str(),
                               servers_.password.c_str(), nullptr, servers_.ports[0], nullptr,
                               0) == nullptr) {
            ADD_FAILURE() << "connect to MariaDB: " << mysql_error(m.get());
            m.reset();
        }
        return m;
    }

    // Any result is freed at once, because a result left unread would make the next command on the
    // handle fail as out of sync.
    static void Exec(MYSQL* m, const std::string& sql) {
        ASSERT_EQ(mysql_query(m, sql.c_str()), 0) << sql << ": " << mysql_error(m);
        if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
    }

    // The first column of the first row, or "" on failure.
    static std::string Value(MYSQL* m, const std::string& sql, unsigned column = 0) {
        if (mysql_query(m, sql.c_str()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(m);
            return "";
        }
        MYSQL_RES* res = mysql_store_result(m);
        std::string out;
        // mysql_store_result gives null for a statement with no result set, and a field is null
        // for SQL NULL; both leave out empty.
        if (res != nullptr) {
            MYSQL_ROW row = mysql_fetch_row(res);
            if (row != nullptr && row[column] != nullptr) out = row[column];
            mysql_free_result(res);
        }
        return out;
    }

    MariaDbServers servers_;
};

TEST_F(BinlogExtMariaDbTest, NonBlockingDumpReadsRealEventsToTheEndOfTheLog) {
    MysqlPtr m = Connect();
    ASSERT_NE(m, nullptr);
    Exec(m.get(), "DROP DATABASE IF EXISTS binlog_ext_dump");
    Exec(m.get(), "CREATE DATABASE binlog_ext_dump");
    Exec(m.get(), "CREATE TABLE binlog_ext_dump.rows_seen (id INT PRIMARY KEY, v VARCHAR(32))");
    Exec(m.get(), "INSERT INTO binlog_ext_dump.rows_seen VALUES (1, 'one'), (2, 'two')");
    // Column 0 of SHOW MASTER STATUS is the current log file and column 1 the position where it
    // ends, so the dump must reach at least that position.
    const std::string file = Value(m.get(), "SHOW MASTER STATUS", 0);
    const std::string end = Value(m.get(), "SHOW MASTER STATUS", 1);
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(end.empty());
    // Copies the server's checksum setting into the session variable that a binlog dump client
    // sets to say it accepts events carrying that checksum.
    Exec(m.get(), "SET @master_binlog_checksum = @@global.binlog_checksum");

    MYSQL_RPL rpl{};
    rpl.file_name = file.c_str();
    // Position 4 is the first event, just past the four-byte magic number that opens every binlog
    // file.
    rpl.start_position = 4;
    rpl.server_id = 4242;  // only this program dumps with this id
    // Non-blocking: at the end of the log the server sends an end packet instead of waiting for
    // new events, which is what lets the loop below stop.
    rpl.flags = BINLOG_DUMP_NON_BLOCK;
    ASSERT_EQ(mysql_binlog_open(m.get(), &rpl), 0) << mysql_error(m.get());
    EXPECT_EQ(rpl.file_name_length, file.size());

    int events = 0;
    int first_type = -1;
    bool format_description = false;
    bool table_map = false;
    bool rows_after_table_map = false;
    uint32_t last_next_position = 0;
    for (;;) {
        ASSERT_EQ(mysql_binlog_fetch(m.get(), &rpl), 0) << mysql_error(m.get());
        // Each event packet is a 0 marker byte followed by the event, so it holds at least 1 + 19
        // bytes.
        if (rpl.size == 0) break;  // end of the log
        ASSERT_LT(++events, 1000000) << "the stream does not end";
        ASSERT_GE(rpl.size, 1 + kHeaderSize);
        ASSERT_EQ(rpl.buffer[0], 0);
        const unsigned char* ev = rpl.buffer + 1;
        const int type = ev[kTypeAt];
        ASSERT_EQ(Le32(ev + kEventSizeAt), rpl.size - 1) << "event type " << type;
        // The first event is the rotate event naming the file being read, so its body must contain
        // that file name.
        if (first_type < 0) {
            first_type = type;
            EXPECT_TRUE(Contains(ev + kHeaderSize, rpl.buffer + rpl.size, file));
        }
        if (type == kFormatDescriptionEvent) format_description = true;
        // Only a table map naming this test's own database and table counts, so events from other
        // work in the same log can't satisfy the check.
        if (type == kTableMapEvent &&
            Contains(ev + kHeaderSize, rpl.buffer + rpl.size, "binlog_ext_dump") &&
            Contains(ev + kHeaderSize, rpl.buffer + rpl.size, "rows_seen")) {
            table_map = true;
        }
        if (table_map && (type == kWriteRowsEventV1 || type == kWriteRowsEventV2)) {
            rows_after_table_map = true;
        }
        // A zero next position, as in the rotate event the server generates, is skipped so it
        // can't replace the last real position.
        if (Le32(ev + kNextPositionAt) != 0) last_next_position = Le32(ev + kNextPositionAt);
    }
    EXPECT_EQ(first_type, kRotateEvent);
    EXPECT_TRUE(format_description);
    EXPECT_TRUE(table_map);
    EXPECT_TRUE(rows_after_table_map);
    // The last event written before SHOW MASTER STATUS ends at that position, so reaching it shows
    // the stream ran to the end of the log.
    EXPECT_GE(last_next_position, std::stoul(end));
    mysql_binlog_close(m.get(), &rpl);
    // Closing the dump drops the connection as well, which is why the cleanup below opens a new
    // one.
    EXPECT_EQ(m->net.pvio, nullptr);

    MysqlPtr cleanup = Connect();
    ASSERT_NE(cleanup, nullptr);
    Exec(cleanup.get(), "DROP DATABASE IF EXISTS binlog_ext_dump");
}

TEST_F(BinlogExtMariaDbTest, AckIsUnknownToMariaDbAndConnectionStaysUsable) {
    MysqlPtr m = Connect();
    ASSERT_NE(m, nullptr);
    // The ack is not a MariaDB command: the call returns 1 and leaves the server's error on the
    // handle.
    EXPECT_EQ(mysql_send_binlog_ack(m.get(), 4243, 1, 4), 1);
    EXPECT_EQ(mysql_errno(m.get()), 1047u);
    EXPECT_STREQ(mysql_error(m.get()), "Unknown command");
    // A plain query still succeeds, so the refused command left the connection in step.
    EXPECT_EQ(Value(m.get(), "SELECT 1"), "1");
}

TEST_F(BinlogExtMariaDbTest, GtidDumpIsRefusedOnTheStream) {
    MysqlPtr m = Connect();
    ASSERT_NE(m, nullptr);
    MYSQL_RPL rpl{};
    rpl.start_position = 4;
    rpl.server_id = 4244;
    rpl.flags = MYSQL_RPL_GTID | BINLOG_DUMP_NON_BLOCK | BINLOG_DUMP_CHANNEL_NAME;
    rpl.channel_name = "tovrin_repl";
    // No reply is read when the request goes out; the refusal comes as the
    // first packet of the stream.
    ASSERT_EQ(mysql_binlog_open(m.get(), &rpl), 0) << mysql_error(m.get());
    // The first fetch reads the server's refusal, so it returns -1 with the server's error code on
    // the handle.
    EXPECT_EQ(mysql_binlog_fetch(m.get(), &rpl), -1);
    EXPECT_EQ(mysql_errno(m.get()), 1047u);
    mysql_binlog_close(m.get(), &rpl);
}

TEST_F(BinlogExtMariaDbTest, UnreadResultIsOutOfSync) {
    MysqlPtr m = Connect();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mysql_real_query(m.get(), "SELECT 1", 8), 0);  // result left unread

    MYSQL_RPL rpl{};
    rpl.flags = BINLOG_DUMP_NON_BLOCK;
    // The client refuses before sending anything, so the error is the client's own out-of-sync
    // code, not a server reply.
    EXPECT_EQ(mysql_binlog_open(m.get(), &rpl), -1);
    EXPECT_EQ(mysql_errno(m.get()), static_cast<unsigned>(CR_COMMANDS_OUT_OF_SYNC));
    EXPECT_EQ(mysql_send_binlog_ack(m.get(), 4245, 1, 4), 1);
    EXPECT_EQ(mysql_errno(m.get()), static_cast<unsigned>(CR_COMMANDS_OUT_OF_SYNC));

    // The unread result is still there after both refusals, showing that nothing was sent or read
    // in between.
    MYSQL_RES* res = mysql_store_result(m.get());
    ASSERT_NE(res, nullptr) << mysql_error(m.get());
    mysql_free_result(res);
    EXPECT_EQ(Value(m.get(), "SELECT 2"), "2");
}

}  // namespace
