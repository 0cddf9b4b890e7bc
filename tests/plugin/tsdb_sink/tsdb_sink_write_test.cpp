// The sink's write path, driven like the CDC host drives it, with the
// statements read back from the stand-in TDengine client.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sink_driver.h"
#include "taos/taos_standin.h"

namespace tsdbtest {
namespace {

using tovrin::EventType;
using tovrin::testhost::Column;
using tovrin::testhost::Ddl;
using tovrin::testhost::Delete;
using tovrin::testhost::EventDesc;
using tovrin::testhost::GtidSet;
using tovrin::testhost::Insert;
using tovrin::testhost::Update;
using Stmts = std::vector<std::string>;

const std::vector<Column> kTsV = {{"ts"}, {"v"}};

EventDesc Ins(const std::string& table, const std::string& ts, const std::string& v) {
    return Insert("d", table, kTsV, {{ts, v}});
}
EventDesc Del(const std::string& table, const std::string& ts, const std::string& v) {
    return Delete("d", table, kTsV, {{ts, v}});
}
std::string InsText(const std::string& table, const std::string& ts, const std::string& v) {
    return "INSERT INTO d." + table + " (ts,v) VALUES  (" + ts + "," + v + ") ;";
}
std::string DelText(const std::string& table, const std::string& ts, const std::string& v) {
    return "DELETE FROM d." + table + " WHERE ts = " + ts + " AND v = " + v + ";";
}

class TsdbSink : public ::testing::Test {
protected:
    void SetUp() override {
        taos_standin_reset();
        log_dir_ = MakeLogDir();
        ASSERT_FALSE(log_dir_.empty());
    }

    // A parameter with the connection settings and the `extra` members.
    std::string Param(const std::string& extra = "", const std::string& port = "6030") const {
        std::string p = R"({"log_path":")" + log_dir_ + R"(","hostaddr":"td1","port":")" + port +
                        R"(","user":"root","password":"pw","database":"db")";
        if (!extra.empty()) p += "," + extra;
        return p + "}";
    }

    std::unique_ptr<SinkDriver> Started(const std::string& extra = "", bool all_dump = false) {
        std::unique_ptr<SinkDriver> s = NewSinkDriver();
        EXPECT_FALSE(s->Init("sink1", Param(extra), "job7@node2", all_dump)) << s->Err();
        return s;
    }

    std::string log_dir_;
};

// The suite is named after the way the sink is driven (direct or plug-in).
using TSDB_SUITE = TsdbSink;

const char* kSuper = R"("sub_tables":[{"dt":"d.st","tags":"loc,grp","gen_regex":"s_${loc}"}])";

TEST_F(TSDB_SUITE, StatementFormsByteForByte) {
    auto s = Started(kSuper);
    ASSERT_FALSE(s->Execute({
        Insert("d", "t", kTsV, {{"1", "2"}, {"3", "'x y'"}}),
        // Tags at positions 1 and 2; the header lists them in name order, and
        // the quotes of a tag value stay out of the sub-table name.
        Insert("d", "st", {{"ts"}, {"loc"}, {"grp"}, {"v"}},
               {{"1", "'bj'", "7", "2"}, {"2", "'sh'", "7", "4"}, {"3", "'bj'", "7", "6"}}),
        GtidSet("g1"),
        Delete("d", "t", kTsV, {{"1", "NULL"}, {"3", "null"}}),
    })) << s->Err();
    // Targets in ascending name order ("d.st" before "d.t"), a super table's
    // sets in creation order, each set's rows in packing order.
    EXPECT_EQ(taos_standin_statements(), (Stmts{
        "INSERT INTO d.s_bj USING d.st (grp,loc) TAGS (7,'bj') (ts,v) VALUES  (1,2) ;",
        "INSERT INTO d.s_bj USING d.st (grp,loc) TAGS (7,'bj') (ts,v) VALUES  (3,6) ;",
        "INSERT INTO d.s_sh USING d.st (grp,loc) TAGS (7,'sh') (ts,v) VALUES  (2,4) ;",
        "INSERT INTO d.t (ts,v) VALUES  (1,2) ;",
        "INSERT INTO d.t (ts,v) VALUES  (3,'x y') ;",
        "DELETE FROM d.t WHERE ts = 1 AND v IS NULL;",
        "DELETE FROM d.t WHERE ts = 3 AND v = null;",
    }));
    // One connection, opened by the first statement, with the parameter's settings.
    EXPECT_EQ(taos_standin_connect_calls(), 1);
    EXPECT_STREQ(taos_standin_last_connect("host"), "td1");
    EXPECT_STREQ(taos_standin_last_connect("user"), "root");
    EXPECT_STREQ(taos_standin_last_connect("pass"), "pw");
    EXPECT_STREQ(taos_standin_last_connect("db"), "db");
    EXPECT_EQ(taos_standin_last_connect_port(), 6030);
    s->Close();
    EXPECT_EQ(taos_standin_close_calls(), 1);
    EXPECT_EQ(taos_standin_cleanup_calls(), 0);  // the client stays usable by other instances
}

// Each row goes out under its own event's column list, whatever the order
// or the columns of the target's earlier events (the source's definition
// may have changed: the sink skips DDL).  Rows packed under another list
// are sent first, so every target's rows keep their order.
TEST_F(TSDB_SUITE, RowsGoUnderTheirOwnColumnList) {
    const std::vector<Column> ts_a_b = {{"ts"}, {"a"}, {"b"}};
    const std::vector<Column> ts_b_a = {{"ts"}, {"b"}, {"a"}};
    const std::vector<Column> ts_a_c = {{"ts"}, {"a"}, {"c"}};
    const std::vector<Column> loc_ts_v = {{"loc"}, {"ts"}, {"v"}};
    const std::vector<Column> ts_loc_v = {{"ts"}, {"loc"}, {"v"}};
    const std::vector<Column> ts_v_loc_grp = {{"ts"}, {"v"}, {"loc"}, {"grp"}};
    auto plain = [](const char* cols, const char* vals) {
        return std::string("INSERT INTO d.t (") + cols + ") VALUES  (" + vals + ") ;";
    };
    auto sub = [](const char* loc, const char* vals) {
        return std::string("INSERT INTO d.s_") + loc + " USING d.st (loc) TAGS ('" + loc +
               "') (ts,v) VALUES  (" + vals + ") ;";
    };
    struct Case {
        const char* name;
        std::vector<std::vector<EventDesc>> lists;
        Stmts expected;
        std::string err;  // the last list's failure; empty: every list goes through
    };
    const Case cases[] = {
        {"other order, later list",
         {{Insert("d", "t", ts_a_b, {{"1", "10", "20"}})},
          {Insert("d", "t", ts_b_a, {{"2", "30", "40"}})}},
         {plain("ts,a,b", "1,10,20"), plain("ts,b,a", "2,30,40")}, ""},
        {"other order, same run",
         {{Insert("d", "t", ts_a_b, {{"1", "10", "20"}}), Insert("d", "t", ts_b_a, {{"2", "30", "40"}}),
           Insert("d", "t", ts_a_b, {{"3", "50", "60"}, {"4", "70", "80"}})}},
         {plain("ts,a,b", "1,10,20"), plain("ts,b,a", "2,30,40"), plain("ts,a,b", "3,50,60"),
          plain("ts,a,b", "4,70,80")}, ""},
        {"a column the first events lack",
         {{Insert("d", "t", ts_a_b, {{"1", "10", "20"}}), Insert("d", "t", ts_a_c, {{"2", "30", "40"}})}},
         {plain("ts,a,b", "1,10,20"), plain("ts,a,c", "2,30,40")}, ""},
        {"fewer columns",
         {{Insert("d", "t", ts_a_b, {{"1", "10", "20"}}), Insert("d", "t", {{"ts"}, {"a"}}, {{"2", "30"}})}},
         {plain("ts,a,b", "1,10,20"), plain("ts,a", "2,30")}, ""},
        {"other targets keep their order",
         {{Insert("d", "t", ts_a_b, {{"1", "10", "20"}}), Ins("u", "1", "1"),
           Insert("d", "t", ts_b_a, {{"2", "30", "40"}}), Ins("u", "2", "2")}},
         {plain("ts,a,b", "1,10,20"), InsText("u", "1", "1"), plain("ts,b,a", "2,30,40"),
          InsText("u", "2", "2")}, ""},
        // An event without rows leaves nothing behind for later events.
        {"tag moves",
         {{Insert("d", "st", loc_ts_v, {}), Insert("d", "st", loc_ts_v, {{"'bj'", "1", "2"}}),
           Insert("d", "st", ts_loc_v, {{"5", "'sh'", "6"}}),
           Insert("d", "st", loc_ts_v, {{"'bj'", "7", "8"}})}},
         {sub("bj", "1,2"), sub("sh", "5,6"), sub("bj", "7,8")}, ""},
        {"tag moves, later list",
         {{Insert("d", "st", loc_ts_v, {{"'bj'", "1", "2"}})},
          {Insert("d", "st", ts_loc_v, {{"5", "'bj'", "6"}})}},
         {sub("bj", "1,2"), sub("bj", "5,6")}, ""},
        // A second tag appears: its values would go into the column list,
        // where the super table has no such column.
        {"tags change",
         {{Insert("d", "st", ts_loc_v, {{"1", "'bj'", "2"}})},
          {Insert("d", "st", ts_v_loc_grp, {{"3", "4", "'bj'", "7"}})}},
         {sub("bj", "1,2")},
         "an event of d.st carries the tags grp,loc, but its earlier events carry the tags loc; "
         "the row is refused"},
        // Without its tag a row cannot name its sub-table.
        {"tag missing",
         {{Insert("d", "st", ts_loc_v, {{"1", "'bj'", "2"}})},
          {Insert("d", "st", {{"ts"}, {"v"}}, {{"3", "4"}})}},
         {sub("bj", "1,2")},
         "an event of d.st carries the tags (none), but its earlier events carry the tags loc; "
         "the row is refused"},
        {"column name refused",
         {{Insert("d", "t", ts_a_b, {{"1", "10", "20"}})},
          {Insert("d", "t", {{"ts"}, {"a b"}}, {{"2", "30"}})}},
         {plain("ts,a,b", "1,10,20")},
         "column name \"a b\" of d.t is not a plain identifier (letters, digits, underscore); "
         "the row is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taos_standin_reset();
        auto s = Started(kSuper);
        for (size_t k = 0; k < c.lists.size(); ++k) {
            if (!c.err.empty() && k + 1 == c.lists.size()) {
                EXPECT_TRUE(s->Execute(c.lists[k]));
                EXPECT_EQ(s->Err(), c.err);
            } else {
                EXPECT_FALSE(s->Execute(c.lists[k])) << s->Err();
            }
        }
        EXPECT_EQ(taos_standin_statements(), c.expected);
        s->Close();
    }
}

TEST_F(TSDB_SUITE, RemapRules) {
    auto s = Started(R"("remap_rules":"d.t1=>dst.t2, d.*=>dst2.any")");
    ASSERT_FALSE(s->Execute({
        Ins("t1", "1", "1"),
        Ins("t3", "2", "2"),
        Insert("other", "t1", kTsV, {{"3", "3"}}),
        Del("t1", "4", "4"),
    })) << s->Err();
    EXPECT_EQ(taos_standin_statements(), (Stmts{
        "INSERT INTO dst.t2 (ts,v) VALUES  (1,1) ;",
        "INSERT INTO dst2.t3 (ts,v) VALUES  (2,2) ;",
        "INSERT INTO other.t1 (ts,v) VALUES  (3,3) ;",
        "DELETE FROM dst.t2 WHERE ts = 4 AND v = 4;",
    }));
}

// Rows of two targets come out in target-name order unless a flush point
// (a GTID-set event, or every row event with all_dump) sends them earlier.
TEST_F(TSDB_SUITE, FlushPoints) {
    struct Case {
        const char* name;
        bool all_dump;
        std::vector<EventDesc> events;
        Stmts expected;
    } cases[] = {
        {"end_of_run", false, {Ins("b", "1", "1"), Ins("a", "2", "2")},
         {InsText("a", "2", "2"), InsText("b", "1", "1")}},
        {"gtid_set", false, {Ins("b", "1", "1"), GtidSet("g"), Ins("a", "2", "2")},
         {InsText("b", "1", "1"), InsText("a", "2", "2")}},
        {"all_dump", true, {Ins("b", "1", "1"), Ins("a", "2", "2")},
         {InsText("b", "1", "1"), InsText("a", "2", "2")}},
        {"empty_list", false, {}, {}},
        {"gtid_only", false, {GtidSet("g1"), GtidSet("g2")}, {}},
    };
    for (const Case& c : cases) {
        taos_standin_reset();
        auto s = Started("", c.all_dump);
        EXPECT_FALSE(s->Execute(c.events)) << c.name << ": " << s->Err();
        EXPECT_EQ(taos_standin_statements(), c.expected) << c.name;
        s->Close();
    }
}

// Execute meets slots that are not decoded yet, waits for them and returns
// only once the last one is written; rows of one table keep their order.
TEST_F(TSDB_SUITE, WaitsForSlotsStillBeingDecoded) {
    auto s = Started();
    std::vector<EventDesc> events;
    Stmts expected;
    for (int i = 0; i < 300; ++i) {
        std::string n = std::to_string(i);
        events.push_back(Insert("d", "t", kTsV, {{n, n + "0"}, {n, n + "1"}}));
        expected.push_back(InsText("t", n, n + "0"));
        expected.push_back(InsText("t", n, n + "1"));
    }
    EXPECT_FALSE(s->Execute(events, /*settle=*/false)) << s->Err();
    EXPECT_EQ(taos_standin_statements(), expected);
}

TEST_F(TSDB_SUITE, DdlIsSkipped) {
    auto s = Started();
    EXPECT_FALSE(s->Execute({
        Ddl(EventType::T_CREATE_TABLE, "d", "t", "create table t (ts int)"),
        Ins("t", "1", "1"),
        Ddl(EventType::T_DROP_TABLE, "d", "t", "drop table t"),
    })) << s->Err();
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "1", "1")}));
    EXPECT_EQ(WaitForLog(log_dir_, "ddl event not need sync to tdengine", 2), 2u);
    // The log file is named after the udf name and the job before its "@".
    EXPECT_EQ(FilesStartingWith(log_dir_, "sink1-tsdb_sink-job7.").size(), 1u);
    EXPECT_EQ(WaitForLog(log_dir_, "tsdb_sink plugin udf_name sink1 init ok ...", 1), 1u);
}

// An update is refused with a reason of its own, naming the event and its
// table, on a fresh instance and after an earlier, unrelated failure.
TEST_F(TSDB_SUITE, UpdateIsRefusedWithItsOwnReason) {
    const std::string kReason = "Tdengine is not support to update: the update event of d.t is "
                                "refused";
    {
        auto fresh = Started();
        EXPECT_TRUE(fresh->Execute({Update("d", "t", kTsV, {{"1", "1"}}, {{"1", "2"}})}));
        EXPECT_EQ(fresh->Err(), kReason);
        fresh->Close();
    }
    auto s = Started();
    taos_standin_refuse_connects(1);
    ASSERT_TRUE(s->Execute({Ins("t", "1", "1")}));
    ASSERT_NE(s->Err(), kReason);

    EXPECT_TRUE(s->Execute({
        Ins("t", "2", "2"),
        Update("d", "t", kTsV, {{"2", "2"}}, {{"2", "3"}}),
        Ins("t", "3", "3"),
    }));
    EXPECT_EQ(s->Err(), kReason);
    EXPECT_EQ(WaitForLog(log_dir_, kReason, 2), 2u);
    // Nothing after the update was packed, and nothing of either failed list
    // is kept: the host decides whether to run them again.
    EXPECT_TRUE(taos_standin_statements().empty());
    EXPECT_FALSE(s->Execute({GtidSet("g")})) << s->Err();
    EXPECT_TRUE(taos_standin_statements().empty());
    EXPECT_FALSE(s->Execute({Ins("t", "4", "4")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "4", "4")}));
}

// Without a successful Init, or after Close, Execute fails with the reason
// and neither connects nor sends anything: not with empty settings, not
// with the settings of a refused Init.
TEST_F(TSDB_SUITE, ExecuteNeedsASuccessfulInitAndNoClose) {
    const std::string kReason =
        "the TDengine sink cannot write: Init has not succeeded, or Close was called";
    const std::vector<EventDesc> list = {Ins("t", "1", "1")};
    struct Case {
        const char* name;
        void (*prepare)(SinkDriver&, const std::string& good, const std::string& refused);
    } cases[] = {
        {"fresh instance", [](SinkDriver&, const std::string&, const std::string&) {}},
        {"refused Init",
         [](SinkDriver& d, const std::string&, const std::string& refused) {
             EXPECT_TRUE(d.Init("sink1", refused, "job7", false));
         }},
        {"refused Init after a good one",
         [](SinkDriver& d, const std::string& good, const std::string& refused) {
             EXPECT_FALSE(d.Init("sink1", good, "job7", false)) << d.Err();
             EXPECT_TRUE(d.Init("sink1", refused, "job7", false));
         }},
        {"after Close",
         [](SinkDriver& d, const std::string& good, const std::string&) {
             EXPECT_FALSE(d.Init("sink1", good, "job7", false)) << d.Err();
             EXPECT_FALSE(d.Execute({Ins("t", "0", "0")})) << d.Err();
             d.Close();
             taos_standin_reset();
         }},
    };
    const std::string refused = Param(R"("failed_retry_num":"0")", "7777");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taos_standin_reset();
        auto s = NewSinkDriver();
        c.prepare(*s, Param(), refused);
        EXPECT_TRUE(s->Execute(list));
        EXPECT_EQ(s->Err(), kReason);
        EXPECT_EQ(taos_standin_connect_calls(), 0);
        EXPECT_EQ(taos_standin_query_count(), 0u);
        // A successful Init makes it write.
        ASSERT_FALSE(s->Init("sink1", Param(), "job7", false)) << s->Err();
        EXPECT_FALSE(s->Execute(list)) << s->Err();
        EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "1", "1")}));
        EXPECT_EQ(taos_standin_last_connect_port(), 6030);
        s->Close();
    }
}

// An Init again, without Close in between, takes its own settings: the
// rows after it go to the server it names, not over the connection the
// earlier Init's settings opened.
TEST_F(TSDB_SUITE, InitAgainConnectsWithItsOwnSettings) {
    auto s = Started();
    ASSERT_FALSE(s->Execute({Ins("t", "1", "1")})) << s->Err();
    EXPECT_EQ(taos_standin_last_connect_port(), 6030);
    ASSERT_FALSE(s->Init("sink1", Param("", "6031"), "job7", false)) << s->Err();
    ASSERT_FALSE(s->Execute({Ins("t", "2", "2")})) << s->Err();
    EXPECT_EQ(taos_standin_connect_calls(), 2);
    EXPECT_EQ(taos_standin_last_connect_port(), 6031);
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "1", "1"), InsText("t", "2", "2")}));
    s->Close();
}

// A sink destroyed without Close closes its connection all the same.
TEST_F(TSDB_SUITE, DestroyWithoutCloseClosesTheConnection) {
    auto s = Started();
    ASSERT_FALSE(s->Execute({Ins("t", "1", "1")})) << s->Err();
    EXPECT_EQ(taos_standin_connect_calls(), 1);
    s->DestroyWithoutClose();
    s.reset();
    EXPECT_EQ(taos_standin_close_calls(), 1);
}

// The lines of the log files whose names start with `prefix`, once one of
// them holds `needle` (waiting generously: the logger writes from its own
// thread).
std::vector<std::string> LogLinesOnce(const std::string& dir, const std::string& prefix,
                                      const std::string& needle) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text.clear();
        for (const std::string& n : FilesStartingWith(dir, prefix)) {
            std::ifstream f(dir + "/" + n);
            std::stringstream ss;
            ss << f.rdbuf();
            text += ss.str();
        }
        if (text.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Names, values and server texts from outside cannot add a line to the log
// or to the error text: each failure is exactly one record, its outside text
// escaped.
TEST_F(TSDB_SUITE, OutsideTextCannotForgeALogLine) {
    const std::string kForged = "[2026-01-01 00:00:00.000000][INFO][1][x.cpp:f:1] forged";
    const std::string forge = "\n" + kForged;
    const std::string shown = "\\n" + kForged;
    const std::vector<Column> super_cols = {{"ts"}, {"loc"}, {"v"}};
    struct Case {
        const char* name;
        EventDesc event;
        const char* server_error;  // null: the server takes every statement
        std::string err_part;      // what the error text shows of the outside text
    };
    const Case cases[] = {
        {"table name", Ins("t" + forge, "1", "1"), nullptr, "table name \"t" + shown + "\""},
        {"column name", Insert("d", "t", {{"ts"}, {"v" + forge}}, {{"1", "2"}}), nullptr,
         "column name \"v" + shown + "\""},
        {"deleted row's table", Del("t" + forge, "1", "1"), nullptr, "\"t" + shown + "\""},
        {"tag value", Insert("d", "st", super_cols, {{"1", "'bj" + forge + "'", "2"}}), nullptr,
         "\"s_bj" + shown + "\""},
        {"value the server refuses", Ins("t", "1", "'x" + forge + "'"), "bad value",
         "(1,'x" + shown + "') ;, failed: bad value"},
        {"server's text", Ins("t", "1", "1"), "bad\n[2026-01-01 00:00:00.000000][INFO][1][x.cpp:f:1] forged",
         "failed: bad" + shown},
        {"updated table", Update("d", "t" + forge, kTsV, {{"1", "1"}}, {{"1", "2"}}), nullptr,
         "update event of d.t" + shown},
        {"bytes that are not UTF-8", Ins("t\xE9\xC3" + forge, "1", "1"), nullptr,
         "\"t\\xe9\\xc3" + shown + "\""},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taos_standin_reset();
        const std::string log_name = "forge" + std::to_string(k++);
        auto s = NewSinkDriver();
        ASSERT_FALSE(s->Init("sink1", Param(R"("failed_retry_num":"1","log_name":")" + log_name +
                                            R"(",)" + kSuper),
                             "job7", false))
            << s->Err();
        if (c.server_error) taos_standin_fail_queries(nullptr, 1, 0x216, c.server_error);
        EXPECT_TRUE(s->Execute({c.event}));
        const std::string err = s->Err();
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        EXPECT_NE(err.find(c.err_part), std::string::npos) << err;

        const std::vector<std::string> lines = LogLinesOnce(log_dir_, log_name + ".", "forged");
        // The failure is one CRIT record holding the whole error text, and
        // no line starts like the forged record.
        size_t records = 0;
        for (const std::string& l : lines) {
            EXPECT_NE(l.rfind("[2026-01-01 00:00:00.000000]", 0), 0u) << l;
            if (l.find("[CRIT]") != std::string::npos && l.find(err) != std::string::npos) {
                ++records;
            }
        }
        EXPECT_EQ(records, 1u);
        s->Close();
    }
}

TEST_F(TSDB_SUITE, ConnectFailureThenRecovery) {
    auto s = Started();
    ASSERT_FALSE(s->Init("sink1", Param("", "65535"), "job7", false)) << s->Err();
    taos_standin_refuse_connects(1);
    EXPECT_TRUE(s->Execute({Ins("t", "1", "1")}));
    EXPECT_EQ(s->Err(),
              "connect tdengine server td1:65535, db: db failed: Unable to establish connection");
    EXPECT_EQ(taos_standin_last_connect_port(), 65535);
    EXPECT_EQ(taos_standin_query_count(), 0u);

    // The next Execute connects again; the failed list's row was not kept.
    EXPECT_FALSE(s->Execute({Ins("t", "2", "2")})) << s->Err();
    EXPECT_EQ(taos_standin_connect_calls(), 2);
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "2", "2")}));
    EXPECT_EQ(WaitForLog(log_dir_, "connect tdengine server td1:65535", 1), 1u);
}

TEST_F(TSDB_SUITE, Retries) {
    struct Case {
        const char* name;
        int failures;   // attempts that fail before the server takes it
        int code;       // 0: the client returns no result at all
        bool fails;
        std::string err;
        size_t calls;
    } cases[] = {
        {"second_attempt_succeeds", 1, 0x216, false,
         "execute sql " + InsText("t", "1", "1") + ", failed: boom", 2},
        {"every_attempt_fails", 3, 0x216, true,
         "execute sql " + InsText("t", "1", "1") + ", failed: boom", 3},
        {"no_result", 3, 0, true, "execute sql " + InsText("t", "1", "1") + ", failed", 3},
    };
    for (const Case& c : cases) {
        taos_standin_reset();
        auto s = Started();
        taos_standin_fail_queries(nullptr, c.failures, c.code, "boom");
        EXPECT_EQ(s->Execute({Ins("t", "1", "1")}), c.fails) << c.name;
        EXPECT_EQ(s->Err(), c.err) << c.name;
        EXPECT_EQ(taos_standin_query_count(), c.calls) << c.name;
        s->Close();
    }
    EXPECT_EQ(WaitForLog(log_dir_, "execute sql", 7), 7u);  // one CRIT line per failed attempt
}

// A failed flush keeps what it sent on the server and drops the rows it did
// not send: the next list's rows go out alone, in their order.
TEST_F(TSDB_SUITE, FailedFlushDropsTheRowsItDidNotSend) {
    auto s = Started(R"("failed_retry_num":"2")");
    taos_standin_fail_queries("(2,", 2, 0x216, "rejected");
    EXPECT_TRUE(s->Execute({Ins("t", "1", "a"), Ins("t", "2", "b"), Ins("t", "3", "c")}));
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "1", "a")}));

    EXPECT_FALSE(s->Execute({Ins("t", "4", "d"), Ins("t", "5", "e")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{InsText("t", "1", "a"), InsText("t", "4", "d"), InsText("t", "5", "e")}));
    // The pool is reused afterwards without mixing old and new rows.
    taos_standin_reset();
    EXPECT_FALSE(s->Execute({Ins("t", "6", "f")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "6", "f")}));
}

// Inserts of d.t with the timestamps first .. first+n-1, one event each,
// and the statements they become.
std::vector<EventDesc> InsRange(int first, int n) {
    std::vector<EventDesc> out;
    for (int i = first; i < first + n; ++i) out.push_back(Ins("t", std::to_string(i), "7"));
    return out;
}
Stmts InsTexts(int first, int n) {
    Stmts out;
    for (int i = first; i < first + n; ++i) out.push_back(InsText("t", std::to_string(i), "7"));
    return out;
}
Stmts Join(Stmts a, const Stmts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A host that runs a failed list again until it goes through.  A failed
// Execute keeps nothing of its list, so after an outage each row reaches the
// server once -- except the rows that a flush of a failed attempt had
// already sent: they are on the server, and the next attempt sends them
// again.
TEST_F(TSDB_SUITE, HostRunningAFailedListAgainSendsEachRowOnce) {
    std::vector<EventDesc> deletes_then_inserts;
    Stmts deletes_then_inserts_texts;
    for (int i = 0; i < 10; ++i) {
        deletes_then_inserts.push_back(Del("t", std::to_string(i), "7"));
        deletes_then_inserts_texts.push_back(DelText("t", std::to_string(i), "7"));
    }
    for (const EventDesc& e : InsRange(10, 10)) deletes_then_inserts.push_back(e);
    deletes_then_inserts_texts = Join(deletes_then_inserts_texts, InsTexts(10, 10));
    std::vector<EventDesc> gtid_in_the_middle = InsRange(0, 50);
    gtid_in_the_middle.push_back(GtidSet("g"));
    for (const EventDesc& e : InsRange(50, 50)) gtid_in_the_middle.push_back(e);

    struct Case {
        const char* name;
        void (*outage)();
        std::vector<EventDesc> list;
        int failures;  // failed attempts before the list goes through
        Stmts expected;
    } cases[] = {
        // 30 refused statements at 3 attempts each: 10 failed Executes.
        {"statements refused", [] { taos_standin_fail_queries(nullptr, 30, 0x216, "down"); },
         InsRange(0, 100), 10, InsTexts(0, 100)},
        {"connections refused", [] { taos_standin_refuse_connects(10); }, InsRange(0, 100), 10,
         InsTexts(0, 100)},
        {"deletes refused", [] { taos_standin_fail_queries("DELETE", 6, 0x216, "down"); },
         deletes_then_inserts, 2, deletes_then_inserts_texts},
        // The flush of the GTID-set event sent rows 0..49 before the failure.
        {"refused after a flush", [] { taos_standin_fail_queries("(50,", 3, 0x216, "down"); },
         gtid_in_the_middle, 1, Join(InsTexts(0, 50), InsTexts(0, 100))},
        // Rows 0..49 went out in the failed statement's own flush.
        {"refused halfway", [] { taos_standin_fail_queries("(50,", 3, 0x216, "down"); },
         InsRange(0, 100), 1, Join(InsTexts(0, 50), InsTexts(0, 100))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taos_standin_reset();
        auto s = Started();
        c.outage();
        int failures = 0;
        while (s->Execute(c.list)) {
            ASSERT_LT(++failures, 100) << s->Err();
            if (s->PendingRows() >= 0) {
                EXPECT_EQ(s->PendingRows(), 0);
            }
        }
        EXPECT_EQ(failures, c.failures);
        EXPECT_EQ(taos_standin_statements(), c.expected);
        s->Close();
    }
}

// A list that can never go through, run again many times: the sink holds no
// more than after the first attempt, and once the host gives up on the list
// none of it reaches the server.
TEST_F(TSDB_SUITE, HostRetryingAListThatNeverGoesThrough) {
    struct Case {
        const char* name;
        void (*refusal)();
        EventDesc bad;  // the event that keeps the list from going through
    } cases[] = {
        // d.a goes out first (targets in name order), so no good row is sent.
        {"server refuses a row", [] { taos_standin_fail_queries("INTO d.a ", -1, 0x216, "no"); },
         Ins("a", "1", "1")},
        {"sink refuses an update", [] {}, Update("d", "t", kTsV, {{"1", "7"}}, {{"1", "8"}})},
        {"sink refuses a row", [] {}, Ins("t", "2", std::string("'a\0b'", 5))},
    };
    const int kAttempts = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taos_standin_reset();
        auto s = Started(R"("failed_retry_num":"1")");
        c.refusal();
        std::vector<EventDesc> list = InsRange(100, 100);
        list.push_back(c.bad);
        long buffers_after_first = -1;
        for (int a = 0; a < kAttempts; ++a) {
            ASSERT_TRUE(s->Execute(list));
            if (s->PendingRows() >= 0) {
                EXPECT_EQ(s->PendingRows(), 0) << "attempt " << a;
            }
            if (a == 0) buffers_after_first = s->RowBuffers();
        }
        EXPECT_EQ(s->RowBuffers(), buffers_after_first);
        // The host moves on.
        EXPECT_FALSE(s->Execute({Ins("u", "1", "1")})) << s->Err();
        EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("u", "1", "1")}));
        s->Close();
    }
}

// A flush sends only the sets with pending rows, in creation order whatever
// the order their rows came in, and sets take row buffers other sets gave
// back without carrying any of their text over.
TEST_F(TSDB_SUITE, SubTableSetsGoOutInCreationOrder) {
    auto s = Started(R"("failed_retry_num":"1",)" + std::string(kSuper));
    const std::vector<Column> cols = {{"ts"}, {"loc"}, {"v"}};
    auto row = [&](const std::string& loc, const std::string& ts, const std::string& v) {
        return Insert("d", "st", cols, {{ts, "'" + loc + "'", v}});
    };
    auto text = [](const std::string& loc, const std::string& ts, const std::string& v) {
        return "INSERT INTO d.s_" + loc + " USING d.st (loc) TAGS ('" + loc + "') (ts,v) VALUES  (" +
               ts + "," + v + ") ;";
    };
    const std::string longv(3000, '9');
    ASSERT_FALSE(s->Execute({row("bj", "1", longv), row("sh", "2", "2"), row("gz", "3", "3")}))
        << s->Err();
    taos_standin_reset();
    // The second row of gz is refused once: the flush stops there, and the
    // row is dropped with the failed list; the sets are used again after it.
    taos_standin_fail_queries("(6,", 1, 0x216, "busy");
    EXPECT_TRUE(s->Execute({row("gz", "4", "4"), row("bj", "5", "5"), row("gz", "6", "6"),
                            row("sh", "7", "7")}));
    EXPECT_FALSE(s->Execute({row("gz", "9", "9"), row("bj", "8", "8")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{text("bj", "5", "5"), text("sh", "7", "7"), text("gz", "4", "4"),
                     text("bj", "8", "8"), text("gz", "9", "9")}));
}

// Every deleted row reaches the server, in the source's order relative to
// the inserts of the same rows.
TEST_F(TSDB_SUITE, DeletesKeepTheSourceOrder) {
    struct Case {
        const char* name;
        std::vector<EventDesc> events;
        Stmts expected;
    } cases[] = {
        {"deletes_alone", {Del("t", "1", "1"), Del("u", "2", "2")},
         {DelText("t", "1", "1"), DelText("u", "2", "2")}},
        {"insert_then_delete", {Ins("t", "1", "1"), Del("t", "1", "1")},
         {InsText("t", "1", "1"), DelText("t", "1", "1")}},
        {"delete_then_reinsert", {Del("t", "1", "1"), Ins("t", "1", "2")},
         {DelText("t", "1", "1"), InsText("t", "1", "2")}},
        {"insert_delete_insert_delete",
         {Ins("t", "1", "1"), Del("t", "1", "1"), Ins("t", "1", "2"), Del("t", "1", "2")},
         {InsText("t", "1", "1"), DelText("t", "1", "1"), InsText("t", "1", "2"),
          DelText("t", "1", "2")}},
    };
    for (const Case& c : cases) {
        taos_standin_reset();
        auto s = Started();
        EXPECT_FALSE(s->Execute(c.events)) << c.name << ": " << s->Err();
        EXPECT_EQ(taos_standin_statements(), c.expected) << c.name;
        s->Close();
    }
}

// A DELETE that fails is dropped with its list; a host that runs the list
// again sends the statements of the earlier attempt again, in event order,
// so the rows end as at the source.
TEST_F(TSDB_SUITE, FailedDeleteGoesWithItsList) {
    auto s = Started(R"("failed_retry_num":"1")");
    taos_standin_fail_queries("DELETE FROM d.t WHERE ts = 2", 1, 0x216, "busy");
    const std::vector<EventDesc> list = {Ins("t", "1", "1"), Del("t", "1", "1"),
                                         Del("t", "2", "2")};
    EXPECT_TRUE(s->Execute(list));
    EXPECT_FALSE(s->Execute({Ins("t", "2", "3")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{InsText("t", "1", "1"), DelText("t", "1", "1"), InsText("t", "2", "3")}));
    taos_standin_reset();
    taos_standin_fail_queries("DELETE FROM d.t WHERE ts = 2", 1, 0x216, "busy");
    EXPECT_TRUE(s->Execute(list));
    EXPECT_FALSE(s->Execute(list)) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{InsText("t", "1", "1"), DelText("t", "1", "1"), InsText("t", "1", "1"),
                     DelText("t", "1", "1"), DelText("t", "2", "2")}));
}

TEST_F(TSDB_SUITE, RowTooLongForOneStatementIsRefused) {
    auto s = Started();
    const std::string big(1048575, '7');
    EXPECT_TRUE(s->Execute({Ins("t", "1", "1"), Ins("t", "2", big)}));
    EXPECT_NE(s->Err().find("a row of d.t needs a statement of"), std::string::npos) << s->Err();
    // No statement without values was sent, nothing is stuck behind the row,
    // and nothing of the refused list is kept.
    EXPECT_FALSE(s->Execute({Ins("t", "3", "3")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "3", "3")}));
    // A row just under the limit still goes.
    taos_standin_reset();
    const std::string fits(1048575 - std::string("INSERT INTO d.t (ts,v) VALUES  (4,) ;").size(),
                           '8');
    EXPECT_FALSE(s->Execute({Ins("t", "4", fits)})) << s->Err();
    ASSERT_EQ(taos_standin_statements().size(), 1u);
    EXPECT_EQ(taos_standin_statements()[0].size(), 1048575u);
}

// A DELETE that cannot fit in one statement is refused like such an INSERT
// row: never sent, so it cannot stay first in line and block what follows.
TEST_F(TSDB_SUITE, DeleteTooLongForOneStatementIsRefused) {
    auto s = Started();
    const std::string big(1048575, '7');
    EXPECT_TRUE(s->Execute({Del("t", "1", "1"), Del("t", "2", big)}));
    EXPECT_EQ(s->Err(), "a deleted row of d.t needs a statement of 1048613 bytes, which is not "
                        "below the limit of 1048575");
    EXPECT_EQ(taos_standin_statements(), (Stmts{}));
    EXPECT_FALSE(s->Execute({Ins("t", "3", "3")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "3", "3")}));
    // A DELETE just under the limit still goes.
    taos_standin_reset();
    const std::string fits(1048575 - DelText("t", "4", "").size(), '8');
    EXPECT_FALSE(s->Execute({Del("t", "4", fits)})) << s->Err();
    ASSERT_EQ(taos_standin_statements().size(), 1u);
    EXPECT_EQ(taos_standin_statements()[0].size(), 1048575u);
}

// The client takes statements as C strings: a value holding a NUL byte would
// reach the server cut short, so its row is refused and nothing is sent.
TEST_F(TSDB_SUITE, ValueWithNulByteIsRefused) {
    const std::string nul("'a\0b'", 5);
    const std::vector<Column> super_cols = {{"ts"}, {"loc"}, {"grp"}, {"v"}};
    struct Case {
        const char* name;
        EventDesc event;
        std::string err;
    } cases[] = {
        {"insert_value", Ins("t", "1", nul), "a row of d.t has a NUL byte in column v"},
        {"insert_first_column", Ins("t", nul, "1"), "a row of d.t has a NUL byte in column ts"},
        {"delete_value", Del("t", "1", nul), "a deleted row of d.t has a NUL byte in column v"},
        {"super_value", Insert("d", "st", super_cols, {{"1", "'bj'", "7", nul}}),
         "a row of d.st has a NUL byte in column v"},
        {"tag_in_name", Insert("d", "st", super_cols, {{"1", nul, "7", "2"}}),
         "a row of d.st has a NUL byte in column loc"},
        {"tag_in_tags_only", Insert("d", "st", super_cols, {{"1", "'bj'", nul, "2"}}),
         "a row of d.st has a NUL byte in column grp"},
    };
    for (const Case& c : cases) {
        taos_standin_reset();
        auto s = Started(kSuper);
        EXPECT_TRUE(s->Execute({c.event})) << c.name;
        EXPECT_EQ(s->Err(), c.err + "; the row is refused") << c.name;
        // Nothing cut short went out, and the refused row holds nothing up.
        EXPECT_FALSE(s->Execute({Ins("t", "2", "2")})) << c.name << ": " << s->Err();
        EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "2", "2")})) << c.name;
        s->Close();
    }
}

TEST_F(TSDB_SUITE, SubTableNamesFromRowDataMustBePlainIdentifiers) {
    auto s = Started(kSuper);
    const std::vector<Column> cols = {{"ts"}, {"loc"}, {"v"}};
    for (const char* loc : {"'a b'", "'x;drop database d'", "'a.b'", "'`q`'"}) {
        EXPECT_TRUE(s->Execute({Insert("d", "st", cols, {{"1", loc, "2"}})})) << loc;
        EXPECT_NE(s->Err().find("is not a plain identifier"), std::string::npos) << s->Err();
    }
    EXPECT_EQ(taos_standin_query_count(), 0u);
    EXPECT_FALSE(s->Execute({Insert("d", "st", cols, {{"1", "'Ab_9'", "2"}})})) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{"INSERT INTO d.s_Ab_9 USING d.st (loc) TAGS ('Ab_9') (ts,v) VALUES  (1,2) ;"}));
}

// Database, table and column names come from the source (or the remap
// rules), where any character can stand inside backticks, and go into the
// statements unquoted.  Each must be a plain identifier, as sub-table names
// are; a row whose names are not is refused with the reason, and nothing of
// it reaches the server.  A reserved word stays one name in its place: the
// server answers for it.
TEST_F(TSDB_SUITE, NamesMustBePlainIdentifiers) {
    const std::string nul(1, '\0');
    const std::vector<Column> super_cols = {{"ts"}, {"loc"}, {"v v"}};
    const char* kRefused = " is not a plain identifier (letters, digits, underscore); the row is refused";
    struct Case {
        const char* name;
        EventDesc event;
        std::string err;   // empty: the row goes out as `text`
        std::string text;
    };
    const Case cases[] = {
        {"table with statements", Ins("t; DROP DATABASE d; --", "1", "2"),
         std::string("table name \"t; DROP DATABASE d; --\" of d") + kRefused, ""},
        {"column with statements",
         Insert("d", "t2", {{"ts"}, {"v) VALUES (1,2); DROP TABLE d.t; --"}}, {{"3", "4"}}),
         std::string("column name \"v) VALUES (1,2); DROP TABLE d.t; --\" of d.t2") + kRefused, ""},
        {"database with a semicolon", Insert("d;x", "t", kTsV, {{"1", "2"}}),
         std::string("database name \"d;x\"") + kRefused, ""},
        {"backticks", Ins("`t`", "1", "2"), std::string("table name \"`t`\" of d") + kRefused, ""},
        {"quotes", Insert("d", "t", {{"ts"}, {"'v'"}}, {{"1", "2"}}),
         std::string("column name \"'v'\" of d.t") + kRefused, ""},
        {"double quotes", Ins("\"t\"", "1", "2"), std::string("table name \"\"t\"\" of d") + kRefused,
         ""},
        {"blank", Ins("t x", "1", "2"), std::string("table name \"t x\" of d") + kRefused, ""},
        {"dot", Ins("t.x", "1", "2"), std::string("table name \"t.x\" of d") + kRefused, ""},
        {"nul in table", Ins("t" + nul + "x", "1", "2"),
         std::string("table name \"t\\0x\" of d") + kRefused, ""},
        {"nul in column", Insert("d", "t", {{"ts"}, {"v" + nul + "w"}}, {{"1", "2"}}),
         std::string("column name \"v\\0w\" of d.t") + kRefused, ""},
        {"nul in database", Insert("d" + nul + "x", "t", kTsV, {{"1", "2"}}),
         std::string("database name \"d\\0x\"") + kRefused, ""},
        {"empty table", Ins("", "1", "2"), std::string("table name \"\" of d") + kRefused, ""},
        {"empty column", Insert("d", "t", {{"ts"}, {""}}, {{"1", "2"}}),
         std::string("column name \"\" of d.t") + kRefused, ""},
        {"empty database", Insert("", "t", kTsV, {{"1", "2"}}),
         std::string("database name \"\"") + kRefused, ""},
        {"remapped to statements", Ins("r1", "1", "2"),
         std::string("database name \"d;x\"") + kRefused, ""},
        {"remapped from statements", Ins("bad name", "1", "2"), "", InsText("ok", "1", "2")},
        {"delete table", Del("t x", "1", "2"), std::string("table name \"t x\" of d") + kRefused, ""},
        {"delete column", Delete("d", "t", {{"ts"}, {"v;"}}, {{"1", "2"}}),
         std::string("column name \"v;\" of d.t") + kRefused, ""},
        {"super table column", Insert("d", "st", super_cols, {{"1", "'bj'", "2"}}),
         std::string("column name \"v v\" of d.st") + kRefused, ""},
        {"reserved word", Ins("select", "1", "2"), "", InsText("select", "1", "2")},
    };
    const std::string kRules =
        R"("remap_rules":"d.r1=>d;x.t, d.bad name=>d.ok",)" + std::string(kSuper);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taos_standin_reset();
        auto s = Started(kRules);
        if (c.err.empty()) {
            EXPECT_FALSE(s->Execute({c.event})) << s->Err();
            EXPECT_EQ(taos_standin_statements(), (Stmts{c.text}));
        } else {
            EXPECT_TRUE(s->Execute({c.event, Ins("t", "9", "9")}));
            EXPECT_EQ(s->Err(), c.err);
            EXPECT_EQ(taos_standin_query_count(), 0u);
            // The refused row holds nothing up.
            EXPECT_FALSE(s->Execute({Ins("t", "2", "2")})) << s->Err();
            EXPECT_EQ(taos_standin_statements(), (Stmts{InsText("t", "2", "2")}));
        }
        s->Close();
    }
}

// A sub-table name is claimed by the tag-value set that first names it.  A
// set whose statement the server refused, in a list that failed and that the
// host then skipped, never created its table: its claim goes with the rest
// of what the list left unsent, and later lists that name the table go on.
// A set whose table was created keeps its claim.
TEST_F(TSDB_SUITE, SubTableNameOfARefusedListIsReleased) {
    auto s = Started(R"("failed_retry_num":"1",)" + std::string(kSuper));
    const std::vector<Column> cols = {{"ts"}, {"loc"}, {"v"}};
    auto row = [&](const std::string& loc, const std::string& ts) {
        return Insert("d", "st", cols, {{ts, "'" + loc + "'", "7"}});
    };
    auto text = [](const std::string& loc, const std::string& ts) {
        return "INSERT INTO d.s_" + loc + " USING d.st (loc) TAGS ('" + loc + "') (ts,v) VALUES  (" +
               ts + ",7) ;";
    };
    taos_standin_fail_queries("d.s_BJ ", 1, 0x216, "refused");
    // SH is created at the GTID-set event; BJ is refused, and the list fails.
    EXPECT_TRUE(s->Execute({row("SH", "1"), GtidSet("g1"), row("BJ", "2"), Ins("t", "3", "3")}));
    // The host skips the list.  bj names the table BJ never created.
    EXPECT_FALSE(s->Execute({row("bj", "4"), Ins("t", "5", "5")})) << s->Err();
    // BJ and sh name tables that other tag values created.
    EXPECT_TRUE(s->Execute({row("BJ", "6")}));
    EXPECT_EQ(s->Err(), "sub table d.s_BJ of d.st is the table d.s_bj of d.st, which other tag "
                        "values name; the row is refused");
    EXPECT_TRUE(s->Execute({row("sh", "7")}));
    EXPECT_EQ(s->Err(), "sub table d.s_sh of d.st is the table d.s_sh of d.st, which other tag "
                        "values name; the row is refused");
    EXPECT_FALSE(s->Execute({row("bj", "8"), row("SH", "9")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{text("SH", "1"), text("bj", "4"), InsText("t", "5", "5"), text("SH", "9"),
                     text("bj", "8")}));
    if (s->PendingRows() >= 0) {
        EXPECT_EQ(s->PendingRows(), 0);
    }
}

// Two tag-value sets whose sub-table names name one table (the server does
// not tell names apart by case; pieces can join to the same text; another
// super table of the database can make the same name), or a sub-table and a
// plain target of one name, in either order.  The second one's row would
// land in the first one's table (under the first one's tag values), so it is
// refused; the first one and tables of other names go on.
TEST_F(TSDB_SUITE, SubTableNamesMustNotMeetOtherTables) {
    const char* kTwoTags =
        R"("sub_tables":[{"dt":"d.st","tags":"loc,grp","gen_regex":"s_${loc}_${grp}"},)"
        R"({"dt":"d.st2","tags":"loc","gen_regex":"s_${loc}"},)"
        R"({"dt":"d.st3","tags":"loc","gen_regex":"s_${loc}"}])";
    const std::vector<Column> one = {{"ts"}, {"loc"}, {"v"}};
    const std::vector<Column> two = {{"ts"}, {"loc"}, {"grp"}, {"v"}};
    struct Case {
        const char* name;
        EventDesc first, second;
        std::string first_text, err;
    };
    const Case cases[] = {
        {"case only", Insert("d", "st2", one, {{"1", "'bj'", "2"}}),
         Insert("d", "st2", one, {{"3", "'BJ'", "4"}}),
         "INSERT INTO d.s_bj USING d.st2 (loc) TAGS ('bj') (ts,v) VALUES  (1,2) ;",
         "sub table d.s_BJ of d.st2 is the table d.s_bj of d.st2, which other tag values "
         "name; the row is refused"},
        {"pieces join alike", Insert("d", "st", two, {{"1", "'a_1'", "'2'", "2"}}),
         Insert("d", "st", two, {{"3", "'a'", "'1_2'", "4"}}),
         "INSERT INTO d.s_a_1_2 USING d.st (grp,loc) TAGS ('2','a_1') (ts,v) VALUES  (1,2) ;",
         "sub table d.s_a_1_2 of d.st is the table d.s_a_1_2 of d.st, which other tag values "
         "name; the row is refused"},
        {"other super table", Insert("d", "st2", one, {{"1", "'bj'", "2"}}),
         Insert("d", "st3", one, {{"3", "'bj'", "4"}}),
         "INSERT INTO d.s_bj USING d.st2 (loc) TAGS ('bj') (ts,v) VALUES  (1,2) ;",
         "sub table d.s_bj of d.st3 is the table d.s_bj of d.st2, which other tag values "
         "name; the row is refused"},
        {"plain table first", Ins("s_bj", "1", "2"), Insert("d", "st2", one, {{"3", "'bj'", "4"}}),
         InsText("s_bj", "1", "2"),
         "sub table d.s_bj of d.st2 is the plain table d.s_bj; the row is refused"},
        {"plain table second", Insert("d", "st2", one, {{"1", "'bj'", "2"}}), Ins("s_bj", "3", "4"),
         "INSERT INTO d.s_bj USING d.st2 (loc) TAGS ('bj') (ts,v) VALUES  (1,2) ;",
         "table d.s_bj is the sub table d.s_bj of d.st2, which tag values name; the row is "
         "refused"},
        {"plain table first, other case", Ins("S_Bj", "1", "2"),
         Insert("d", "st2", one, {{"3", "'bj'", "4"}}), InsText("S_Bj", "1", "2"),
         "sub table d.s_bj of d.st2 is the plain table d.S_Bj; the row is refused"},
        {"plain table second, other case", Insert("d", "st2", one, {{"1", "'bj'", "2"}}),
         Ins("S_BJ", "3", "4"),
         "INSERT INTO d.s_bj USING d.st2 (loc) TAGS ('bj') (ts,v) VALUES  (1,2) ;",
         "table d.S_BJ is the sub table d.s_bj of d.st2, which tag values name; the row is "
         "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taos_standin_reset();
        auto s = Started(kTwoTags);
        ASSERT_FALSE(s->Execute({c.first})) << s->Err();
        EXPECT_TRUE(s->Execute({c.second}));
        EXPECT_EQ(s->Err(), c.err);
        // The first set still takes rows, and a refused set is not kept.
        EXPECT_FALSE(s->Execute({c.first})) << s->Err();
        EXPECT_TRUE(s->Execute({c.second}));
        EXPECT_EQ(taos_standin_statements(), (Stmts{c.first_text, c.first_text}));
        s->Close();
    }
    // Plain targets whose names differ only in case carry no tag values that
    // could go astray: both go on.
    taos_standin_reset();
    auto s = Started(kTwoTags);
    EXPECT_FALSE(s->Execute({Ins("s_bj", "1", "2"), Ins("S_BJ", "3", "4")})) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{InsText("S_BJ", "3", "4"), InsText("s_bj", "1", "2")}));
}

TEST_F(TSDB_SUITE, NamePatternTagTheEventsDoNotCarry) {
    auto s = Started(R"("sub_tables":[{"dt":"d.st","tags":"loc,grp","gen_regex":"s_${grp}"}])");
    EXPECT_TRUE(s->Execute({Insert("d", "st", {{"ts"}, {"loc"}, {"v"}}, {{"1", "'bj'", "2"}})}));
    EXPECT_EQ(s->Err(),
              "sub table name of d.st uses the tag grp, which the table's events do not carry");
    EXPECT_EQ(taos_standin_query_count(), 0u);
}

// Rules accumulate over Init calls: a later rule for a target already seen
// may name a tag that the target's first event did not carry.
TEST_F(TSDB_SUITE, ReplacedNamePatternWithATagTheEventsDoNotCarry) {
    auto s = Started(kSuper);
    const std::vector<Column> cols = {{"ts"}, {"loc"}, {"v"}};
    ASSERT_FALSE(s->Execute({Insert("d", "st", cols, {{"1", "'bj'", "2"}})})) << s->Err();
    ASSERT_FALSE(s->Init("sink1",
                         Param(R"("sub_tables":[{"dt":"d.st","tags":"loc,grp","gen_regex":"s_${grp}"}])"),
                         "job7", false))
        << s->Err();
    EXPECT_TRUE(s->Execute({Insert("d", "st", cols, {{"3", "'sh'", "4"}})}));
    EXPECT_EQ(s->Err(),
              "sub table name of d.st uses the tag grp, which the table's events do not carry");
    // A row of a set that exists already still goes out.
    EXPECT_FALSE(s->Execute({Insert("d", "st", cols, {{"5", "'bj'", "6"}})})) << s->Err();
    EXPECT_EQ(taos_standin_statements(),
              (Stmts{"INSERT INTO d.s_bj USING d.st (loc) TAGS ('bj') (ts,v) VALUES  (1,2) ;",
                     "INSERT INTO d.s_bj USING d.st (loc) TAGS ('bj') (ts,v) VALUES  (5,6) ;"}));
}

// Without "database" the connection gets an empty database text; after a
// refused connection Close calls nothing of the client library.
TEST_F(TSDB_SUITE, NoDatabaseAndCloseAfterRefusedConnect) {
    auto s = NewSinkDriver();
    ASSERT_FALSE(s->Init("sink1",
                         R"({"log_path":")" + log_dir_ +
                             R"(","hostaddr":"td1","port":"6030","user":"root","password":"pw"})",
                         "job7", false))
        << s->Err();
    taos_standin_refuse_connects(1);
    EXPECT_TRUE(s->Execute({Ins("t", "1", "1")}));
    EXPECT_EQ(s->Err(),
              "connect tdengine server td1:6030, db:  failed: Unable to establish connection");
    EXPECT_STREQ(taos_standin_last_connect("db"), "");
    s->Close();
    EXPECT_EQ(taos_standin_close_calls(), 0);
    EXPECT_EQ(taos_standin_cleanup_calls(), 0);
}

TEST_F(TSDB_SUITE, InitFailures) {
    auto s = NewSinkDriver();
    EXPECT_TRUE(s->Init("sink1", R"({"hostaddr":"h","port":"1","password":"secret"})", "j", false));
    EXPECT_EQ(s->Err(), "miss user in the plugin param");
    EXPECT_TRUE(s->Init("sink1", Param(R"("failed_retry_num":"0")"), "j", false));
    EXPECT_EQ(s->Err(), "failed_retry_num \"0\" is invalid: it must be a number of 1 or more");
    // A port the client would read as another one (its low 16 bits, or its
    // default): Init fails, and nothing connects.
    for (const char* port : {"70000", "-1", "abc", "", "6030x"}) {
        EXPECT_TRUE(s->Init("sink1", Param("", port), "j", false)) << port;
        EXPECT_EQ(s->Err(), std::string("port \"") + port +
                                "\" is invalid: it must be a decimal number of 1 to 65535");
    }
    EXPECT_EQ(taos_standin_connect_calls(), 0);
    EXPECT_TRUE(s->Init("sink1", R"({"password":"secret",)", "j", false));
    EXPECT_EQ(s->Err().find("secret"), std::string::npos) << s->Err();
    // A name pattern whose fixed text no sub-table name may hold.
    EXPECT_TRUE(s->Init(
        "sink1", Param(R"("sub_tables":[{"dt":"d.st","tags":"loc","gen_regex":"d.s_${loc}"}])"),
        "j", false));
    EXPECT_EQ(s->Err(), "sub_tables element 0 (dt d.st): gen_regex d.s_${loc} is wrong: its text "
                        "\"d.s_\" may hold only letters, digits and underscores");
    // A sink whose Init failed can still be closed; it never connected.
    s->Close();
    EXPECT_EQ(taos_standin_close_calls() + taos_standin_cleanup_calls(), 0);
}

// Instances share the client library, whose process-wide state cannot be
// set up again once released: closing one instance, even the last connected
// one, leaves it for instances created before or after.
TEST_F(TSDB_SUITE, SeveralInstancesShareTheClientLibrary) {
    auto a = Started();
    auto b = Started();
    auto idle = Started();
    ASSERT_FALSE(a->Execute({Ins("a", "1", "1")})) << a->Err();
    ASSERT_FALSE(b->Execute({Ins("b", "1", "1")})) << b->Err();
    a->Close();
    EXPECT_FALSE(b->Execute({Ins("b", "2", "2")})) << b->Err();
    b->Close();
    EXPECT_EQ(taos_standin_close_calls(), 2);
    // No instance is connected now; one made earlier and one made later
    // connect all the same.
    EXPECT_FALSE(idle->Execute({Ins("c", "1", "1")})) << idle->Err();
    auto late = Started();
    EXPECT_FALSE(late->Execute({Ins("d", "1", "1")})) << late->Err();
    idle->Close();
    late->Close();
    EXPECT_EQ(taos_standin_connect_calls(), 4);
    EXPECT_EQ(taos_standin_cleanup_calls(), 0);
    EXPECT_EQ(taos_standin_statements().size(), 5u);
}

// Instances driven from their own threads, connecting and closing at any
// moment: no statement ever meets a client library that was cleaned up.
TEST_F(TSDB_SUITE, InstancesOnSeveralThreads) {
    const int kSinks = 4, kRuns = 20;
    std::vector<std::unique_ptr<SinkDriver>> sinks;
    for (int i = 0; i < kSinks; ++i) sinks.push_back(Started());  // Init on one thread
    std::vector<std::thread> threads;
    for (int i = 0; i < kSinks; ++i) {
        threads.emplace_back([&sinks, i, param = Param()] {
            std::string table = "t" + std::to_string(i);
            for (int r = 0; r < kRuns; ++r) {
                EXPECT_FALSE(sinks[i]->Execute({Ins(table, std::to_string(r), "1")}))
                    << sinks[i]->Err();
                if (r % 5 == 4) {
                    // Closed and started again: the next Execute connects again.
                    sinks[i]->Close();
                    EXPECT_FALSE(sinks[i]->Init("sink1", param, "job7@node2", false))
                        << sinks[i]->Err();
                }
            }
            sinks[i]->Close();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taos_standin_statements(true).size(), size_t(kSinks * kRuns));
    EXPECT_EQ(taos_standin_query_count(), size_t(kSinks * kRuns));
    EXPECT_EQ(taos_standin_cleanups_with_open_connections(), 0);
    EXPECT_EQ(taos_standin_open_connections(), 0);
}

}  // namespace
}  // namespace tsdbtest
