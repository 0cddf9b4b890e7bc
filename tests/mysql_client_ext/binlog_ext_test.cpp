// The binlog dump request and the binlog acknowledgement, byte for byte,
// against a recording MySQL-protocol server; and the client-side failures.
#include "mysql_client_ext/binlog_ext.h"

#include <errmsg.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mysql_client_ext/proto_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using proto_test::Command;
using proto_test::ProtoServer;

// "04 00 ff" -> bytes.
Bytes H(const std::string& hex) {
    // Skips spaces and reads each following pair of characters as one hex byte: "04 00 ff" becomes
    // 0x04, 0x00, 0xff.
    Bytes out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The bytes of text with no terminating zero, as names appear in the expected payloads.
Bytes T(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Appends b to a copy of a, so expected payloads can be built from hex and text pieces in order.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Password the recording server demands; Connect reads it back from the server.
const char kPassword[] = "proto-secret";
const char kFile[] = "binlog.000042";  // 13 bytes
const char kChannel[] = "tovrin_repl";  // 11 bytes

struct MysqlCloser {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// Returns null after recording a failure, so callers' ASSERT_NE stops the test; the 60-second
// timeouts turn a stalled server into a failure.
MysqlPtr Connect(const ProtoServer& server) {
    MysqlPtr m(mysql_init(nullptr));
    if (m == nullptr) return m;
    unsigned timeout = 60;
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    if (mysql_real_connect(m.get(), "127.0.0.1", "root", server.password().c_str(), nullptr,
                           server.port(), nullptr, 0) == nullptr) {
        ADD_FAILURE() << "connect to the protocol server: " << mysql_error(m.get());
        m.reset();
    }
    return m;
}

// The commands with byte `cmd` that connection `m` has sent so far.
std::vector<Command> Sent(const ProtoServer& server, MYSQL* m, int cmd) {
    std::vector<Command> out;
    // The server records commands per connection id, and mysql_thread_id is the id it gave this
    // handle; filtering on it keeps commands from other connections to the shared server out.
    for (auto& c : server.Commands(static_cast<unsigned>(mysql_thread_id(m)))) {
        if (c.cmd == cmd) out.push_back(c);
    }
    return out;
}

void ExpectError(MYSQL* m, unsigned code, const char* text) {
    EXPECT_EQ(mysql_errno(m), code);
    EXPECT_STREQ(mysql_error(m), text);
}

// Client-side errors carry SQLSTATE HY000, which tells them apart from errors the server sent.
void ExpectClientError(MYSQL* m, unsigned code, const char* text) {
    ExpectError(m, code, text);
    EXPECT_STREQ(mysql_sqlstate(m), "HY000");
}

const char kOutOfSync[] = "Commands out of sync; you can't run this command now";

// One recording server per test suite, answering as Derived::Answers() says;
// each test gets a fresh connection to it.
template <typename Derived>
class ProtoServerSuite : public ::testing::Test {
protected:
    // Runs once before the suite's tests. A failed start is kept rather than asserted here, so
    // each test then fails in SetUp with the reason.
    static void SetUpTestSuite() {
        // server_ and start_error_ are static members of a template, so each Derived suite has its
        // own server with its own answers.
        server_ = new ProtoServer(Derived::Answers(), kPassword);
        std::string error;
        if (!server_->Start(&error)) start_error_ = new std::string(error);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete start_error_;
        start_error_ = nullptr;
    }
    void SetUp() override {
        // The text after << is built only when the assertion fails, so *start_error_ is read only
        // when it is set.
        ASSERT_EQ(start_error_, nullptr) << *start_error_;
        // A fresh connection per test, so state such as a closed dump connection never carries
        // into the next test.
        m_ = Connect(*server_);
        ASSERT_NE(m_, nullptr);
    }

    static inline ProtoServer* server_ = nullptr;
    static inline std::string* start_error_ = nullptr;
    MysqlPtr m_;
};

// Answers every dump with the end of the stream and every other command
// with OK: the server that accepts everything.
class BinlogExtAcceptingServerTest : public ProtoServerSuite<BinlogExtAcceptingServerTest> {
public:
    // Keys are command bytes: 18 is COM_BINLOG_DUMP and 30 COM_BINLOG_DUMP_GTID, the two dump
    // forms; anything not listed gets OK.
    static std::vector<std::string> Answers() { return {"18=eof", "30=eof"}; }
};

// Updated by FillGtid; the parameterized test resets them just before mysql_binlog_open, so the
// count covers that one call.
int gtid_fill_calls = 0;
MYSQL_RPL* gtid_fill_rpl = nullptr;

// Stands in for a caller that encodes its GTID set straight into the request.
void FillGtid(MYSQL_RPL* rpl, unsigned char* at) {
    ++gtid_fill_calls;
    gtid_fill_rpl = rpl;
    // Writes three fixed bytes where the request leaves room for the set; GtidDataFromCallback
    // expects 01 02 03 at that spot.
    at[0] = 0x01;
    at[1] = 0x02;
    at[2] = 0x03;
}

// Copied into the request in GtidChannelBlockIsLast, where it appears as aa bb cc dd ee after the
// size 05 00 00 00.
unsigned char gtid_data[] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// One dump request form: how to fill MYSQL_RPL, which command byte the server should record, and
// what follows that byte.
struct DumpCase {
    const char* name;
    void (*fill)(MYSQL_RPL* rpl);
    int cmd;
    Bytes expected;           // payload after the command byte
    size_t name_length_after;  // file_name_length written back
    int fill_calls = 0;        // calls of FillGtid expected
};

// Plain form, little-endian: 4-byte position, 2-byte flags, 4-byte server id, then with the
// channel flag a 2-byte length and the channel, then the file name with no length or terminator.
// GTID form: 2-byte flags, 4-byte server id, 4-byte name length, name, 8-byte position, 4-byte set
// size, set, then the channel block.
const DumpCase kDumpCases[] = {
    // 36 bytes: position, flags, server id, channel block, 13-byte file name.
    {"ChannelBetweenServerIdAndFile",
     [](MYSQL_RPL* r) {
         // Flags 80 00 is BINLOG_DUMP_CHANNEL_NAME; 0b 00 is the channel's 11 bytes.
         r->file_name = kFile;
         r->start_position = 4;
         r->server_id = 7;
         r->flags = BINLOG_DUMP_CHANNEL_NAME;
         r->channel_name = kChannel;
     },
     COM_BINLOG_DUMP,
     H("04 00 00 00  80 00  07 00 00 00  0b 00") + T(kChannel) + T(kFile), 13},
    {"NoFlagIgnoresChannel",
     [](MYSQL_RPL* r) {
         // Without BINLOG_DUMP_CHANNEL_NAME the channel is left out although channel_name is set;
         // flags 01 00 is BINLOG_DUMP_NON_BLOCK.
         r->file_name = kFile;
         r->start_position = 4;
         r->server_id = 7;
         r->flags = BINLOG_DUMP_NON_BLOCK;
         r->channel_name = kChannel;
     },
     COM_BINLOG_DUMP, H("04 00 00 00  01 00  07 00 00 00") + T(kFile), 13},
    {"FlagWithNullChannelSendsZeroLength",
     [](MYSQL_RPL* r) {
         // The flag with no channel name still writes the length block, as 00 00, between the
         // server id and the file name.
         r->file_name = kFile;
         r->start_position = 4;
         r->server_id = 7;
         r->flags = BINLOG_DUMP_CHANNEL_NAME | BINLOG_DUMP_NON_BLOCK;
     },
     COM_BINLOG_DUMP, H("04 00 00 00  81 00  07 00 00 00  00 00") + T(kFile), 13},
    {"PlainFormSendsLow32BitsOfPositionAndLow16OfFlags",
     [](MYSQL_RPL* r) {
         r->file_name = kFile;
         // 0x123456789 needs more than 32 bits, so only its low four bytes go out as 89 67 45 23;
         // the flags keep only 0x0102, written 02 01, and bits 17 and 31 are dropped.
         r->start_position = 0x123456789ULL;
         r->server_id = 0x01020304;
         r->flags = (1u << 17) | (1u << 31) | 0x0102u;
     },
     COM_BINLOG_DUMP, H("89 67 45 23  02 01  04 03 02 01") + T(kFile), 13},
    {"NullFileNameIsEmpty",
     [](MYSQL_RPL* r) {
         // A null name is sent as no bytes, and open writes back "" and length 0 over the 7 given
         // here.
         r->file_name = nullptr;
         r->file_name_length = 7;
         r->start_position = 4;
         r->server_id = 7;
     },
     COM_BINLOG_DUMP, H("04 00 00 00  00 00  07 00 00 00"), 0},
    {"ExplicitFileNameLengthIsKept",
     [](MYSQL_RPL* r) {
         r->file_name = kFile;
         // A given length wins over the string's own: 6 sends only "binlog", the first six bytes
         // of kFile.
         r->file_name_length = 6;
         r->start_position = 4;
         r->server_id = 7;
     },
     COM_BINLOG_DUMP, H("04 00 00 00  00 00  07 00 00 00") + T("binlog"), 6},
    {"GtidEmptySetAndAll64BitsOfPosition",
     [](MYSQL_RPL* r) {
         r->file_name = kFile;
         // The GTID form carries all 64 bits, 89 67 45 23 01 00 00 00. With no set given the size
         // is 8, followed by eight zero bytes.
         r->start_position = 0x123456789ULL;
         r->server_id = 7;
         // Bits above the low 16 never reach the server.
         r->flags = MYSQL_RPL_GTID | (1u << 17) | BINLOG_DUMP_NON_BLOCK;
     },
     COM_BINLOG_DUMP_GTID,
     H("01 00  07 00 00 00  0d 00 00 00") + T(kFile) +
         H("89 67 45 23 01 00 00 00  08 00 00 00  00 00 00 00 00 00 00 00"),
     13},
    {"GtidChannelBlockIsLast",
     [](MYSQL_RPL* r) {
         r->file_name = kFile;
         r->start_position = 4;
         r->server_id = 7;
         // The channel block comes after the set: size 05 00 00 00, the five bytes, then 0b 00 and
         // the channel.
         r->flags = MYSQL_RPL_GTID | BINLOG_DUMP_CHANNEL_NAME;
         r->channel_name = kChannel;
         r->gtid_set_encoded_size = sizeof(gtid_data);
         r->gtid_set_arg = gtid_data;
     },
     COM_BINLOG_DUMP_GTID,
     H("80 00  07 00 00 00  0d 00 00 00") + T(kFile) +
         H("04 00 00 00 00 00 00 00  05 00 00 00  aa bb cc dd ee  0b 00") + T(kChannel),
     13},
    {"GtidEmptySetWithNullChannel",
     [](MYSQL_RPL* r) {
         r->file_name = kFile;
         r->start_position = 4;
         r->server_id = 7;
         // With no channel name the GTID form still ends with a zero length, 00 00.
         r->flags = MYSQL_RPL_GTID | BINLOG_DUMP_CHANNEL_NAME;
     },
     COM_BINLOG_DUMP_GTID,
     H("80 00  07 00 00 00  0d 00 00 00") + T(kFile) +
         H("04 00 00 00 00 00 00 00  08 00 00 00  00 00 00 00 00 00 00 00  00 00"),
     13},
    {"GtidDataFromCallback",
     [](MYSQL_RPL* r) {
         r->file_name = kFile;
         r->start_position = 4;
         r->server_id = 7;
         r->flags = MYSQL_RPL_GTID;
         // With fix_gtid_set set, the request reserves gtid_set_encoded_size bytes, here 3, and
         // FillGtid writes them, so gtid_data itself never appears in the payload.
         r->gtid_set_encoded_size = 3;
         r->fix_gtid_set = FillGtid;
         r->gtid_set_arg = gtid_data;  // the callback's, not copied
     },
     COM_BINLOG_DUMP_GTID,
     H("00 00  07 00 00 00  0d 00 00 00") + T(kFile) +
         H("04 00 00 00 00 00 00 00  03 00 00 00  01 02 03"),
     13, 1},
    // An empty set is the eight zero bytes even when a callback is set: the
    // callback would be told to write a set of size 0 into eight bytes.
    {"GtidEmptySetDoesNotCallTheCallback",
     [](MYSQL_RPL* r) {
         r->file_name = kFile;
         r->start_position = 4;
         r->server_id = 7;
         r->flags = MYSQL_RPL_GTID | BINLOG_DUMP_CHANNEL_NAME;
         r->channel_name = kChannel;
         r->fix_gtid_set = FillGtid;
     },
     COM_BINLOG_DUMP_GTID,
     H("80 00  07 00 00 00  0d 00 00 00") + T(kFile) +
         H("04 00 00 00 00 00 00 00  08 00 00 00  00 00 00 00 00 00 00 00  0b 00") +
         T(kChannel),
     13, 0},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

// Runs on the accepting server, with each kDumpCases entry as its own test.
class BinlogExtDumpRequestTest : public BinlogExtAcceptingServerTest,
                        public ::testing::WithParamInterface<DumpCase> {};

TEST_P(BinlogExtDumpRequestTest, SendsTheRequestAndReadsToTheEndOfTheStream) {
    const DumpCase& c = GetParam();
    MYSQL_RPL rpl{};
    c.fill(&rpl);
    gtid_fill_calls = 0;
    gtid_fill_rpl = nullptr;

    ASSERT_EQ(mysql_binlog_open(m_.get(), &rpl), 0) << mysql_error(m_.get());
    // open writes back the name length it used: the name's own length when left 0, the given
    // length when set, 0 for a null name.
    EXPECT_EQ(rpl.file_name_length, c.name_length_after);
    ASSERT_NE(rpl.file_name, nullptr);
    if (c.name_length_after == 0) {
        EXPECT_STREQ(rpl.file_name, "");
    }

    // The server answers the dump with the end of the stream.
    rpl.size = 99;
    // size was set to 99 just before, so a 0 here shows fetch itself reported the end of the
    // stream.
    ASSERT_EQ(mysql_binlog_fetch(m_.get(), &rpl), 0) << mysql_error(m_.get());
    EXPECT_EQ(rpl.size, 0u);

    // Exactly one command with the expected byte: the request went out once, and its payload is
    // compared whole.
    const auto sent = Sent(*server_, m_.get(), c.cmd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, c.expected);
    EXPECT_EQ(gtid_fill_calls, c.fill_calls);
    if (c.fill_calls != 0) {
        // The callback receives the caller's own MYSQL_RPL, not a copy.
        EXPECT_EQ(gtid_fill_rpl, &rpl);
    }
    mysql_binlog_close(m_.get(), &rpl);
}

// Test names come from DumpCase::name, so each form is reported under its own name.
INSTANTIATE_TEST_SUITE_P(Forms, BinlogExtDumpRequestTest, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(BinlogExtAcceptingServerTest, LongestChannelNameIsSentWhole) {
    // 65534 is the longest channel the 2-byte length accepts, sent as fe ff; 65535 stops the
    // process in the death test below.
    const std::string channel(65534, 'c');
    MYSQL_RPL rpl{};
    rpl.file_name = kFile;
    rpl.start_position = 4;
    rpl.server_id = 7;
    rpl.flags = BINLOG_DUMP_CHANNEL_NAME;
    rpl.channel_name = channel.c_str();
    ASSERT_EQ(mysql_binlog_open(m_.get(), &rpl), 0) << mysql_error(m_.get());
    // Reading the end packet first means the server has recorded the request before it is checked.
    ASSERT_EQ(mysql_binlog_fetch(m_.get(), &rpl), 0) << mysql_error(m_.get());
    const auto sent = Sent(*server_, m_.get(), COM_BINLOG_DUMP);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, H("04 00 00 00  80 00  07 00 00 00  fe ff") + T(channel) + T(kFile));
}

TEST_F(BinlogExtAcceptingServerTest, AckSendsTwentyBytesAndReadsTheReply) {
    // Payload: 4-byte server id, then the two 8-byte values, all little-endian; 0x01020304 becomes
    // 04 03 02 01.
    ASSERT_EQ(mysql_send_binlog_ack(m_.get(), 0x01020304u, 0x1122334455667788ULL,
                                    0x8877665544332211ULL),
              0)
        << mysql_error(m_.get());
    EXPECT_EQ(mysql_errno(m_.get()), 0u);
    // A second ack proves the first reply was consumed, not left behind.
    ASSERT_EQ(mysql_send_binlog_ack(m_.get(), 9, 1, 4), 0) << mysql_error(m_.get());

    const auto sent = Sent(*server_, m_.get(), COM_BINLOG_ACK);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data, H("04 03 02 01  88 77 66 55 44 33 22 11  11 22 33 44 55 66 77 88"));
    EXPECT_EQ(sent[1].data, H("09 00 00 00  01 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00"));
}

// Requests the client refuses to build reach nothing; the ack that follows
// shows the connection in step and lets us see everything that was sent.
TEST_F(BinlogExtAcceptingServerTest, RefusedRequestsSendNothing) {
    struct Refusal {
        const char* what;
        void (*fill)(MYSQL_RPL* rpl);
        unsigned code;
        const char* text;
    };
    // Both fail in the client: 2^32 does not fit the 4-byte name length, and a set size near
    // SIZE_MAX makes a request too large to allocate.
    const Refusal refusals[] = {
        {"file name above 4294967295 bytes",
         [](MYSQL_RPL* r) {
             r->file_name = kFile;
             r->file_name_length = 4294967296ULL;
         },
         CR_FILE_NAME_TOO_LONG, "File name is too long"},
        {"request too large to allocate",
         [](MYSQL_RPL* r) {
             r->file_name = kFile;
             r->flags = MYSQL_RPL_GTID;
             r->gtid_set_encoded_size = SIZE_MAX - 4;
             r->gtid_set_arg = gtid_data;
         },
         CR_OUT_OF_MEMORY, "MySQL client ran out of memory"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        MYSQL_RPL rpl{};
        r.fill(&rpl);
        // A refusal sends nothing and leaves the connection in step, so the same handle serves the
        // next case.
        EXPECT_EQ(mysql_binlog_open(m_.get(), &rpl), -1);
        ExpectClientError(m_.get(), r.code, r.text);
    }
    // The ack is recorded, so any dump request sent before it would have been recorded too.
    ASSERT_EQ(mysql_send_binlog_ack(m_.get(), 1, 2, 3), 0) << mysql_error(m_.get());
    EXPECT_TRUE(Sent(*server_, m_.get(), COM_BINLOG_DUMP).empty());
    EXPECT_TRUE(Sent(*server_, m_.get(), COM_BINLOG_DUMP_GTID).empty());
    EXPECT_EQ(Sent(*server_, m_.get(), COM_BINLOG_ACK).size(), 1u);
}

// After mysql_binlog_close the handle has no connection: every call is
// refused as out of sync rather than reconnecting or sending.
TEST_F(BinlogExtAcceptingServerTest, ClosedDumpConnectionRefusesEveryCall) {
    MYSQL_RPL rpl{};
    rpl.file_name = kFile;
    rpl.flags = BINLOG_DUMP_NON_BLOCK;
    ASSERT_EQ(mysql_binlog_open(m_.get(), &rpl), 0);
    ASSERT_EQ(mysql_binlog_fetch(m_.get(), &rpl), 0);  // the server has the request
    // The id is read before close, while the handle still has its connection.
    const unsigned conn = static_cast<unsigned>(mysql_thread_id(m_.get()));
    mysql_binlog_close(m_.get(), &rpl);
    EXPECT_EQ(m_->net.pvio, nullptr);

    EXPECT_EQ(mysql_binlog_open(m_.get(), &rpl), -1);
    ExpectClientError(m_.get(), CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
    EXPECT_EQ(mysql_send_binlog_ack(m_.get(), 1, 2, 3), 1);
    ExpectClientError(m_.get(), CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
    EXPECT_EQ(mysql_binlog_fetch(m_.get(), &rpl), -1);
    ExpectClientError(m_.get(), CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
    mysql_binlog_close(m_.get(), &rpl);  // a second close does nothing

    int dumps = 0;
    // Any ack here would mean a call after close reached the server; the single dump is the one
    // from before close.
    for (const auto& c : server_->Commands(conn)) {
        EXPECT_NE(c.cmd, COM_BINLOG_ACK);
        if (c.cmd == COM_BINLOG_DUMP) ++dumps;
    }
    EXPECT_EQ(dumps, 1);
}

// The server that refuses: an error for the ack, one event and then an
// error for the plain dump, an empty packet for the GTID dump.
const char kEventHex[] = "0000000004070000002c000000000000002000";

class BinlogExtRefusingServerTest : public ProtoServerSuite<BinlogExtRefusingServerTest> {
public:
    // 16 is the ack's command byte here; the plain dump gets one event and then error 1236, and
    // the GTID dump an empty packet.
    static std::vector<std::string> Answers() {
        return {"16=err:1105:binlog ack refused",
                std::string("18=event:") + kEventHex +
                    "+err:1236:Could not find first log file name in binary log index file",
                "30=empty"};
    }
};

TEST_F(BinlogExtRefusingServerTest, AckErrorIsReportedAndConnectionStaysUsable) {
    // The server's error code and text are left on the handle, and the call returns 1.
    EXPECT_EQ(mysql_send_binlog_ack(m_.get(), 1, 2, 3), 1);
    ExpectError(m_.get(), 1105, "binlog ack refused");
    EXPECT_EQ(Sent(*server_, m_.get(), COM_BINLOG_ACK).size(), 1u);
    // The ping succeeds, so the error reply was read in full and the connection stays in step.
    EXPECT_EQ(mysql_ping(m_.get()), 0) << mysql_error(m_.get());
}

TEST_F(BinlogExtRefusingServerTest, FetchHandsOverEventsThenTheServerError) {
    MYSQL_RPL rpl{};
    rpl.file_name = kFile;
    rpl.start_position = 4;
    ASSERT_EQ(mysql_binlog_open(m_.get(), &rpl), 0);

    ASSERT_EQ(mysql_binlog_fetch(m_.get(), &rpl), 0) << mysql_error(m_.get());
    const Bytes event = H(kEventHex);
    // The buffer holds the 0 marker and then the event, so its size is one more than the event's.
    ASSERT_EQ(rpl.size, event.size() + 1);
    ASSERT_NE(rpl.buffer, nullptr);
    EXPECT_EQ(rpl.buffer[0], 0);  // the OK marker before every event
    EXPECT_EQ(Bytes(rpl.buffer + 1, rpl.buffer + rpl.size), event);

    // The second fetch reads the server's error, which fetch reports as -1 with that code and
    // text.
    EXPECT_EQ(mysql_binlog_fetch(m_.get(), &rpl), -1);
    ExpectError(m_.get(), 1236, "Could not find first log file name in binary log index file");
}

// An empty packet is neither an event nor the end of the stream.
TEST_F(BinlogExtRefusingServerTest, FetchFailsOnAnEmptyPacket) {
    MYSQL_RPL rpl{};
    rpl.file_name = kFile;
    rpl.flags = MYSQL_RPL_GTID;
    // MYSQL_RPL_GTID makes this a COM_BINLOG_DUMP_GTID request, which this server answers with an
    // empty packet.
    ASSERT_EQ(mysql_binlog_open(m_.get(), &rpl), 0);
    EXPECT_EQ(mysql_binlog_fetch(m_.get(), &rpl), -1);
    // Only that some error is set is checked, not which one.
    EXPECT_NE(mysql_errno(m_.get()), 0u);
}

TEST(BinlogExtNeverConnectedTest, CallsAreRefusedAsOutOfSync) {
    // A handle from mysql_init alone: it has no connection, so every call must be refused before
    // anything is built or sent.
    MysqlPtr m(mysql_init(nullptr));
    ASSERT_NE(m, nullptr);
    MYSQL_RPL rpl{};
    rpl.file_name = kFile;
    rpl.flags = BINLOG_DUMP_CHANNEL_NAME;
    rpl.channel_name = kChannel;

    EXPECT_EQ(mysql_binlog_open(m.get(), &rpl), -1);
    ExpectClientError(m.get(), CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
    // Adding MYSQL_RPL_GTID switches to the GTID form, which is refused the same way.
    rpl.flags |= MYSQL_RPL_GTID;
    EXPECT_EQ(mysql_binlog_open(m.get(), &rpl), -1);
    ExpectClientError(m.get(), CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
    EXPECT_EQ(mysql_send_binlog_ack(m.get(), 1, 2, 3), 1);
    ExpectClientError(m.get(), CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
    // No reconnect was tried on the way.
    EXPECT_EQ(m->net.pvio, nullptr);
}

TEST(BinlogExtDeathTest, BrokenPreconditionsStopTheProcess) {
    // The threadsafe style runs each death statement in a newly started copy of the test program
    // instead of a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MysqlPtr m(mysql_init(nullptr));
    ASSERT_NE(m, nullptr);
    MYSQL_RPL rpl{};
    rpl.file_name = kFile;
    // A null handle or a null MYSQL_RPL fails an assertion whose message names the condition;
    // EXPECT_DEATH matches that message as a regular expression.
    EXPECT_DEATH(mysql_binlog_open(nullptr, &rpl), "mysql != nullptr");
    EXPECT_DEATH(mysql_binlog_open(m.get(), nullptr), "rpl != nullptr");

    const std::string channel(65535, 'c');
    rpl.flags = BINLOG_DUMP_CHANNEL_NAME;
    rpl.channel_name = channel.c_str();
    // 65535 bytes is one past the longest channel, and the assertion fires for both forms; the
    // parentheses are escaped because the pattern is a regular expression.
    EXPECT_DEATH(mysql_binlog_open(m.get(), &rpl), "cnl < \\(65535\\)");
    rpl.flags |= MYSQL_RPL_GTID;
    EXPECT_DEATH(mysql_binlog_open(m.get(), &rpl), "cnl < \\(65535\\)");
}

}  // namespace
