// libdoc_sink.so end to end (doc_e2e.h): Init, the write loop, its flushes
// and their failures, and the sink's lifecycle in one process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/doc_sink/captured_stderr.h"
#include "plugin/doc_sink/doc_e2e.h"

using namespace doc_e2e;

namespace {

TEST_F(DocSinkE2e, ThresholdFlushFollowsTheEventThatPassesIt) {
    stub_.reset("ds_thr");
    PluginHost host;
    start(host, R"("batch_wr_num_":"2")");
    std::vector<EventDesc> events;
    for (int i = 0; i < 5; ++i) {
        std::string doc = "{\"i\":" + std::to_string(i) + "}";
        events.push_back(Insert("ds_thr", "t", kCols, {R(std::to_string(i), "insert", doc)}));
    }
    ASSERT_FALSE(executeReady(host, events)) << host.error();
    // More than two rows pending first after the third event; the rest goes
    // at the end of the run.
    EXPECT_EQ(stub_.writes("ds_thr.t"), (Docs{"insert:3", "insert:2"}));
    EXPECT_EQ(stub_.find("ds_thr", "t").size(), 5u);
    // One " reply info: " line per executed bulk operation.
    std::string log = logText(" reply info: ", 2);
    EXPECT_EQ(count(log, " reply info: "), 2u) << log;
    EXPECT_NE(log.find("\"nInserted\" : { \"$numberInt\" : \"3\" }"), std::string::npos) << log;

    // A threshold of 0 flushes after every event that counted a row; one
    // event of many rows is never split.
    stub_.reset("ds_thr");
    host.Close();
    host.Destroy();
    ASSERT_FALSE(host.Create()) << host.error();
    ASSERT_FALSE(host.Init(param(R"("batch_wr_num_":"0")"))) << host.error();
    std::vector<Row> many;
    for (int i = 0; i < 50; ++i) many.push_back(R(std::to_string(i), "insert", "{\"b\":1}"));
    ASSERT_FALSE(executeReady(host, {Insert("ds_thr", "t", kCols, {R("1", "insert", "{}")}),
                                     Insert("ds_thr", "t", kCols, many),
                                     Insert("ds_thr", "t", kCols, {})}))
        << host.error();
    EXPECT_EQ(stub_.writes("ds_thr.t"), (Docs{"insert:1", "insert:50"}));
    host.Close();
    host.Destroy();
}

TEST_F(DocSinkE2e, FailedBulkWriteDiscardsWhatIsPending) {
    for (const char* db : {"ds_err"}) stub_.reset(db);
    PluginHost host;
    start(host, R"("batch_wr_num_":"1")");
    stub_.fail("ds_err.b", "writeError");
    stub_.fail("ds_err.c", "writeError");
    // a: two rows, flushed on its own.  b and c: flushed together (in an
    // order of the driver's handles); the first of them fails, so the other
    // is never sent, and d is never packed.
    bool failed = executeReady(host, {
        Insert("ds_err", "a", kCols, {R("1", "insert", R"({"a":1})"), R("2", "insert", R"({"a":2})")}),
        Insert("ds_err", "b", kCols, {R("1", "insert", R"({"b":1})")}),
        Insert("ds_err", "c", kCols, {R("1", "insert", R"({"c":1})")}),
        Insert("ds_err", "d", kCols, {R("1", "insert", R"({"d":1})"), R("2", "insert", R"({"d":2})")}),
    });
    ASSERT_TRUE(failed);
    EXPECT_STREQ(host.sink()->getErr(),
                 "bulk operation execute failed: E11000 duplicate key error (stub)");
    EXPECT_EQ(stub_.find("ds_err", "a").size(), 2u);
    EXPECT_EQ(stub_.writes("ds_err.b").size() + stub_.writes("ds_err.c").size(), 1u);
    EXPECT_TRUE(stub_.find("ds_err", "b").empty());
    EXPECT_TRUE(stub_.find("ds_err", "c").empty());
    EXPECT_TRUE(stub_.writes("ds_err.d").empty());
    std::string log = logText("writeErrors\" : [ {");
    EXPECT_NE(log.find(" reply info: "), std::string::npos) << log;
    EXPECT_NE(log.find("E11000 duplicate key error (stub)"), std::string::npos) << log;

    // Nothing of the failed run lingers: the next list is written whole.
    ASSERT_FALSE(executeReady(host, {Insert("ds_err", "d", kCols, {R("3", "insert", R"({"d":3})")})}))
        << host.sink()->getErr();
    EXPECT_EQ(stub_.writes("ds_err.d"), (Docs{"insert:1"}));
    host.Close();
    host.Destroy();
}

// A host runs a list again after a flush of it failed, when an earlier flush
// of the same list had gone through.  A document that carries "_id" replaces
// the stored document with that "_id" (inserted where none is), so the list
// goes through again, and running it once more changes nothing.  A document
// without "_id" is inserted: running the list again stores it again, and a
// document that the list deletes later survives in a copy.
TEST_F(DocSinkE2e, ListRunAgainAfterAPartialFlush) {
    stub_.reset("ds_rerun");
    PluginHost host;
    start(host, R"("batch_wr_num_":"2")");
    auto ins = [](const std::string& doc) { return Insert("ds_rerun", "t", kCols, {R("1", "insert", doc)}); };
    auto del = [](const std::string& doc) { return Insert("ds_rerun", "t", kCols, {R("1", "delete", doc)}); };
    // The third event passes the threshold: A, B and C are flushed; the rest
    // goes at the end of the run.
    const std::vector<EventDesc> list = {
        ins(R"({"_id":"A","v":1})"), ins(R"({"_id":"B","v":2})"), ins(R"({"_id":"C","v":3})"),
        ins(R"({"_id":"D","v":4})"), del(R"({"_id":"B","v":2})"), ins(R"({"_id":"E","v":5})"),
    };
    stub_.fail("ds_rerun.t", "writeError", 1, 1);
    ASSERT_TRUE(executeReady(host, list));
    EXPECT_EQ(stub_.find("ds_rerun", "t"),
              (Docs{R"({ "v" : 1 })", R"({ "v" : 2 })", R"({ "v" : 3 })"}));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_FALSE(executeReady(host, list)) << host.sink()->getErr();
        EXPECT_EQ(stub_.find("ds_rerun", "t"),
                  (Docs{R"({ "v" : 1 })", R"({ "v" : 3 })", R"({ "v" : 4 })", R"({ "v" : 5 })"}));
    }
    // What the server received for a document with "_id": a replacement of
    // the document with that "_id", inserted where none matches.
    Docs stmts = stub_.statements("ds_rerun.t");
    ASSERT_FALSE(stmts.empty());
    EXPECT_EQ(stmts.back(),
              R"(update { "q" : { "_id" : "E" }, "u" : { "_id" : "E", "v" : 5 }, "upsert" : true, "multi" : false })");
    std::string log = logText("\"nUpserted\" : { \"$numberInt\" : \"2\" }");
    EXPECT_NE(log.find("\"nMatched\" : { \"$numberInt\" : \"3\" }, \"nModified\" : { \"$numberInt\" : \"0\" }"),
              std::string::npos) << log;

    // Documents without "_id".
    auto ins_n = [](const std::string& doc) { return Insert("ds_rerun", "n", kCols, {R("1", "insert", doc)}); };
    const std::vector<EventDesc> plain = {
        ins_n(R"({"k":1})"), ins_n(R"({"k":2})"), ins_n(R"({"k":3})"),
        Insert("ds_rerun", "n", kCols, {R("1", "delete", R"({"k":2})")}), ins_n(R"({"k":4})"),
    };
    stub_.fail("ds_rerun.n", "writeError", 1, 1);
    ASSERT_TRUE(executeReady(host, plain));
    ASSERT_FALSE(executeReady(host, plain)) << host.sink()->getErr();
    Docs stored = stub_.find("ds_rerun", "n");
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (Docs{R"({ "k" : 1 })", R"({ "k" : 1 })", R"({ "k" : 2 })",
                            R"({ "k" : 3 })", R"({ "k" : 3 })", R"({ "k" : 4 })"}));
    host.Close();
    host.Destroy();
}

// A server keeps an "_id" as it was stored, type included: a document whose
// "_id" equals a stored one in value but not in type (1 and 1.0, 1 and
// Int64 1) selects that document, and its replacement is refused as a
// change of "_id" (code 66).  The list fails with the server's reason on
// every run; nothing is replaced.
TEST_F(DocSinkE2e, IdOfTheSameValueInAnotherTypeIsRefused) {
    stub_.reset("ds_idtype");
    PluginHost host;
    start(host);
    ASSERT_FALSE(executeReady(host, {Insert("ds_idtype", "t", kCols, {R("1", "insert", R"({"_id":1,"v":1})")})}))
        << host.sink()->getErr();
    for (const char* doc : {R"({"_id":1.0,"v":2})", R"({"_id":{"$numberLong":"1"},"v":3})"}) {
        SCOPED_TRACE(doc);
        for (int run = 0; run < 2; ++run) {
            EXPECT_TRUE(executeReady(host, {Insert("ds_idtype", "t", kCols, {R("1", "insert", doc)})}));
            std::string err = host.sink()->getErr();
            EXPECT_NE(err.find("the (immutable) field '_id' was found to have been altered"),
                      std::string::npos) << err;
        }
    }
    EXPECT_EQ(stub_.find("ds_idtype", "t"), (Docs{R"({ "v" : 1 })"}));
    host.Close();
    host.Destroy();
}

TEST_F(DocSinkE2e, DroppedConnectionFailsTheRunAndTheNextOneReconnects) {
    stub_.reset("ds_drop");
    PluginHost host;
    start(host);
    stub_.fail("ds_drop.t", "close");
    ASSERT_TRUE(executeReady(host, {Insert("ds_drop", "t", kCols, {R("1", "insert", R"({"x":1})")})}));
    EXPECT_EQ(std::string(host.sink()->getErr()).rfind("bulk operation execute failed: ", 0), 0u)
        << host.sink()->getErr();
    ASSERT_FALSE(executeReady(host, {Insert("ds_drop", "t", kCols, {R("2", "insert", R"({"x":2})")})}))
        << host.sink()->getErr();
    EXPECT_EQ(stub_.find("ds_drop", "t"), (Docs{R"({ "x" : 2 })"}));
    host.Close();
    host.Destroy();
}

TEST_F(DocSinkE2e, DdlIsSkippedWithAWarningAndGtidSetsSilently) {
    stub_.reset("ds_ddl");
    PluginHost host;
    start(host);
    ASSERT_FALSE(host.Execute(BlockList())) << host.error();  // no slots at all
    ASSERT_FALSE(executeReady(host, {Ddl(EventType::T_CREATE_TABLE, "ds_ddl", "t", "create table t (a int)"),
                                     GtidSet("3E11FA47-71CA-11E1-9E33-C80AA9429562:1-5"),
                                     Ddl(EventType::T_DROP_TABLE, "ds_ddl", "t", "drop table t")}))
        << host.sink()->getErr();
    EXPECT_TRUE(stub_.writes("ds_ddl.t").empty());
    ASSERT_FALSE(executeReady(host, {GtidSet("3E11FA47-71CA-11E1-9E33-C80AA9429562:6"),
                                     Insert("ds_ddl", "t", kCols, {R("1", "insert", R"({"a":1})")}),
                                     Ddl(EventType::T_ALTER_TABLE, "ds_ddl", "t", "alter table t")}))
        << host.sink()->getErr();
    EXPECT_EQ(stub_.writes("ds_ddl.t"), (Docs{"insert:1"}));
    std::string log = logText(" reply info: ");  // logged after every warning
    EXPECT_EQ(count(log, "ddl event not need sync to mongodb"), 3u) << log;
    EXPECT_EQ(count(log, "[WARN]"), 3u) << log;  // nothing for the GTID sets
    EXPECT_EQ(count(log, " reply info: "), 1u) << log;  // the insert's flush only
    host.Close();
    host.Destroy();
}

TEST_F(DocSinkE2e, InitFailuresLeaveAReadableReason) {
    PluginHost host;
    ASSERT_FALSE(host.Load(DOC_SINK_SO)) << host.error();
    ASSERT_FALSE(host.Create());
    EXPECT_TRUE(host.Init("{\"log_path\":\"" + dir_ + "\"}"));
    EXPECT_EQ(host.error(), "miss mongo_url in the plugin param");
    host.Close();
    host.Destroy();

    ASSERT_FALSE(host.Create());
    EXPECT_TRUE(host.Init("{\"log_path\":\"" + dir_ + "\",\"mongo_url\":\"h:notaport\"}"));
    EXPECT_EQ(host.error(), "failed to parse URI: mongodb://h:notaport, error message: Invalid host string in URI");
    EXPECT_NE(logText("failed to parse URI").find("[CRIT]"), std::string::npos);
    host.Close();
    host.Destroy();
    host.destroy_fn()(nullptr);
}

// Credentials are first tried at the first flush; a refused login fails it,
// and neither the error text nor the log shows the password.  Characters
// that delimit a URI, in the user name or the password, still reach the
// login rather than splitting the address.
TEST_F(DocSinkE2e, RefusedLoginFailsTheFlushWithoutShowingThePassword) {
    struct Case {
        std::string user, pwd;
        std::vector<std::string> secret_parts;  // none may be shown
    };
    const std::vector<Case> cases = {
        {"bob", "Pw0rdZ9", {"Pw0rdZ9"}},
        {"bob", "p@ss", {"p@ss", "ss@"}},
        {"b:o/b@x", "Zq:k9/w7@ss%4?h#j [x]", {"Zq", "k9/w7", "ss%4", "ss@", "h#j", "[x]", "%40ss"}},
        {"bob", "%41%zz\\\"'&=+,;!$", {"%41", "%zz", "&=+"}},
    };
    stub_.reset("ds_login");
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.pwd);
        PluginHost host;
        start(host, "\"mongo_user\":\"" + c.user + "\",\"mongo_passwd\":\"" + c.pwd + "\"");
        ASSERT_TRUE(
            executeReady(host, {Insert("ds_login", "t", kCols, {R("1", "insert", R"({"a":1})")})}));
        std::string err = host.sink()->getErr();
        EXPECT_EQ(err.rfind("bulk operation execute failed: ", 0), 0u) << err;
        EXPECT_NE(err.find("Authentication failed"), std::string::npos) << err;
        std::string log = logText(" reply info: ", k + 1);
        for (const std::string& part : c.secret_parts) {
            EXPECT_EQ(err.find(part), std::string::npos) << err;
            EXPECT_EQ(log.find(part), std::string::npos) << log;
        }
        EXPECT_TRUE(stub_.writes("ds_login.t").empty());
        host.Close();
        host.Destroy();
    }
}

// Rows that give no operation still open their collection for the flush
// interval; such a bulk operation is not sent (the driver refuses an empty
// bulk write), and it is no failure.
TEST_F(DocSinkE2e, CollectionsWithoutOperationsAreNoFailure) {
    stub_.reset("ds_empty");
    PluginHost host;
    start(host);
    const std::vector<Column> no_doc = {{"id", 3}, {"optype", 253}};
    ASSERT_FALSE(executeReady(host, {
        Insert("ds_empty", "no_rows", kCols, {}),
        Insert("ds_empty", "kind0", kCols,
               {{"1", "'INSERT'", "'{}'"}, {"2", "insert", "'{}'"}, {"3", "'upsert'", "'{}'"}}),
        Insert("ds_empty", "no_doc_col", no_doc, {{"1", "'insert'"}}),
        Insert("ds_empty", "no_id", kCols, {R("1", "update", R"({"a":1})")}),
        Insert("ds_empty", "real", kCols, {R("1", "insert", R"({"r":1})")}),
    })) << host.sink()->getErr();
    EXPECT_EQ(stub_.find("ds_empty", "real"), (Docs{R"({ "r" : 1 })"}));
    for (const char* t : {"no_rows", "kind0", "no_doc_col", "no_id"}) {
        EXPECT_TRUE(stub_.writes(std::string("ds_empty.") + t).empty()) << t;
    }
    // Only such events in a run: nothing is sent, Execute succeeds.
    ASSERT_FALSE(executeReady(host, {Insert("ds_empty", "kind0", kCols, {{"1", "'x'", "'{}'"}})}))
        << host.sink()->getErr();
    host.Close();
    host.Destroy();
}

// The driver's process-wide state outlives every instance: a sink closed
// while another works, and a sink created after all were closed (and the
// library unloaded and loaded again), in one process, keep working.
TEST_F(DocSinkE2e, SinksAfterAnotherWasClosedStillWork) {
    stub_.reset("ds_life");
    {
        PluginHost first;
        PluginHost second;
        start(first);
        start(second);
        ASSERT_FALSE(first.Execute({Insert("ds_life", "t", kCols, {R("1", "insert", R"({"n":1})")})}))
            << first.error();
        first.Close();
        first.Destroy();
        ASSERT_FALSE(second.Execute({Insert("ds_life", "t", kCols, {R("2", "insert", R"({"n":2})")})}))
            << second.error();
        second.Close();
        second.Destroy();
        second.Unload();
        first.Unload();
    }
    {
        PluginHost third;
        start(third);
        ASSERT_FALSE(third.Execute({Insert("ds_life", "t", kCols, {R("3", "insert", R"({"n":3})")})}))
            << third.error();
        third.Close();
        // Create again in the same library after Close.
        third.Destroy();
        ASSERT_FALSE(third.Create());
        ASSERT_FALSE(third.Init(param())) << third.error();
        ASSERT_FALSE(third.Execute({Insert("ds_life", "t", kCols, {R("4", "insert", R"({"n":4})")})}))
            << third.error();
        third.Close();
        third.Destroy();
        third.Unload();
    }
    EXPECT_EQ(stub_.find("ds_life", "t"),
              (Docs{R"({ "n" : 1 })", R"({ "n" : 2 })", R"({ "n" : 3 })", R"({ "n" : 4 })"}));
}

// The driver's warnings reach the host's standard error escaped while the
// plug-in is loaded; once it is unloaded the driver writes with its own
// handler again, none left pointing into the unloaded library.
TEST_F(DocSinkE2e, DriverWarningsAreEscapedWhileLoadedAndTheHandlerGoesWithTheLibrary) {
    PluginHost host;
    ASSERT_FALSE(host.Load(DOC_SINK_SO)) << host.error();
    ASSERT_FALSE(host.Create()) << host.error();
    std::string written;
    {
        CapturedStderr captured;
        EXPECT_FALSE(host.Init("{\"log_path\":\"" + dir_ +
                               R"(","mongo_url":"127.0.0.1:1/?x\u001b[2J\nFORGED LINE=1&zzplain=1"})"))
            << host.error();
        written = captured.text();
    }
    ExpectDriverWarningsEscaped(written);
    host.Close();
    host.Destroy();
    host.Unload();
    ASSERT_EQ(dlopen(DOC_SINK_SO, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plug-in stayed loaded";

    CapturedStderr captured;
    mongoc_uri_t* uri = mongoc_uri_new("mongodb://127.0.0.1:1/?x\x1b=1");
    ASSERT_NE(uri, nullptr);
    mongoc_uri_destroy(uri);
    EXPECT_NE(captured.text().find(" WARNING:       mongoc: Unsupported URI option \"x\x1b\"\n"),
              std::string::npos)
        << captured.text();
}

// A host that destroys a sink without Close: the sink's client goes with
// it (a leak checker sees what stays), and the library keeps working.
TEST_F(DocSinkE2e, DestroyWithoutCloseReleasesTheClient) {
    stub_.reset("ds_noclose");
    PluginHost host;
    start(host);
    ASSERT_FALSE(host.Execute({Insert("ds_noclose", "t", kCols, {R("1", "insert", R"({"n":1})")})}))
        << host.error();
    host.Destroy();
    ASSERT_FALSE(host.Create());
    ASSERT_FALSE(host.Init(param())) << host.error();
    ASSERT_FALSE(host.Execute({Insert("ds_noclose", "t", kCols, {R("2", "insert", R"({"n":2})")})}))
        << host.error();
    host.Destroy();
    host.Unload();
    EXPECT_EQ(stub_.find("ds_noclose", "t"), (Docs{R"({ "n" : 1 })", R"({ "n" : 2 })"}));
}

// A sink without a client (Init failed, or Close came first) fails a list
// that holds rows with a clear text instead of handing the driver a null
// client; a list without row events still succeeds.
TEST_F(DocSinkE2e, ExecuteWithoutAClientFailsClearly) {
    stub_.reset("ds_noclient");
    const std::vector<EventDesc> rows = {
        Insert("ds_noclient", "t", kCols, {R("1", "insert", R"({"n":1})")})};
    const std::string kNoClient =
        "no MongoDB client: Init has not succeeded, or Close was called";
    {
        PluginHost host;
        start(host);
        host.Close();
        EXPECT_TRUE(host.Execute(rows));
        EXPECT_EQ(host.error(), kNoClient);
        EXPECT_FALSE(host.Execute({GtidSet("g1")})) << host.error();
        host.Destroy();
    }
    {
        PluginHost host;
        ASSERT_FALSE(host.Load(DOC_SINK_SO)) << host.error();
        ASSERT_FALSE(host.Create()) << host.error();
        ASSERT_TRUE(host.Init(R"({"log_path":")" + dir_ + R"(","mongo_url":""})"));
        EXPECT_TRUE(host.Execute(rows));
        EXPECT_EQ(host.error(), kNoClient);
        host.Destroy();
    }
    // An Init that is refused after one that succeeded: the refused
    // settings stand, so nothing is written with the earlier client.
    for (const char* refused : {R"("mongo_url":"")", R"("mongo_url":"h:notaport")"}) {
        SCOPED_TRACE(refused);
        PluginHost host;
        start(host);
        ASSERT_TRUE(host.Init(R"({"log_path":")" + dir_ + R"(",)" + refused + "}"));
        EXPECT_TRUE(host.Execute(rows));
        EXPECT_EQ(host.error(), kNoClient);
        host.Close();
        host.Destroy();
    }
    EXPECT_TRUE(stub_.find("ds_noclient", "t").empty());
}

}  // namespace
