// libdoc_sink.so end to end: loaded and driven by the test host, writing
// through the real MongoDB C driver to the wire-protocol stand-in on
// 127.0.0.1, and read back from it with the driver.
#include <dirent.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "plugin/doc_sink/log_dir.h"

using namespace tovrin;
using namespace tovrin::testhost;

namespace {

const std::vector<Column> kCols = {{"id", 3}, {"optype", 253}, {"doc", 252}};

// A row of the document convention: optype and doc enclosed in quotes.
Row R(const std::string& id, const std::string& optype, const std::string& doc) {
    return {id, "'" + optype + "'", "'" + doc + "'"};
}

std::string readPort() {
    std::ifstream in(MONGO_STUB_PORT_FILE);
    std::string port;
    in >> port;
    return port;
}

std::string toJson(const bson_t* b) {
    char* s = bson_as_relaxed_extended_json(b, nullptr);
    std::string out = s != nullptr ? s : "";
    bson_free(s);
    return out;
}

// The test's own connection to the stand-in: reads back and steers faults.
class Stub {
public:
    Stub() {
        mongoc_init();
        port_ = readPort();
        std::string uri = "mongodb://127.0.0.1:" + port_ + "/?serverSelectionTimeoutMS=20000";
        client_ = mongoc_client_new(uri.c_str());
        mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
    }
    ~Stub() { mongoc_client_destroy(client_); }

    const std::string& port() const { return port_; }

    // Documents of (db, coll) in insertion order, as relaxed JSON without _id.
    std::vector<std::string> find(const std::string& db, const std::string& coll) {
        std::vector<std::string> out;
        mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
        bson_t filter = BSON_INITIALIZER;
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
        const bson_t* doc;
        while (mongoc_cursor_next(cur, &doc)) {
            bson_t copy = BSON_INITIALIZER;
            bson_copy_to_excluding_noinit(doc, &copy, "_id", nullptr);
            out.push_back(toJson(&copy));
            bson_destroy(&copy);
        }
        bson_error_t error;
        EXPECT_FALSE(mongoc_cursor_error(cur, &error)) << error.message;
        mongoc_cursor_destroy(cur);
        mongoc_collection_destroy(c);
        return out;
    }

    bson_t command(bson_t* cmd) {
        bson_t reply;
        bson_error_t error;
        bool ok = mongoc_client_command_simple(client_, "admin", cmd, nullptr, &reply, &error);
        EXPECT_TRUE(ok) << error.message;
        bson_destroy(cmd);
        return reply;
    }

    // The next `count` write commands of `ns` ("db.coll" or "db.*") fail.
    void fail(const std::string& ns, const std::string& mode, int count = 1) {
        bson_t reply = command(BCON_NEW("stubFail", BCON_UTF8(ns.c_str()), "mode",
                                        BCON_UTF8(mode.c_str()), "count", BCON_INT32(count)));
        bson_destroy(&reply);
    }

    // Write commands received for "db.coll": "insert:3" and so on.
    std::vector<std::string> writes(const std::string& ns) {
        std::vector<std::string> out;
        for (const std::string& e : log(ns, false)) out.push_back(e);
        return out;
    }
    // The statements of every write command of `ns`, as JSON texts.
    std::vector<std::string> statements(const std::string& ns) { return log(ns, true); }
    // The same for a database name that holds a "." (which "db.coll" cannot
    // name, and which the driver's own reads split at the wrong dot).
    std::vector<std::string> statements(const std::string& db, const std::string& coll) {
        return log(coll, true, db);
    }

    // What the server received for each write statement of `ns`, as
    // canonical extended JSON (which keeps every value's type): the member
    // `path` of the statement (for example "u.$set"), or with an empty path
    // the statement less "_id" and "__sys_obj_id__".
    std::vector<std::string> received(const std::string& ns, const std::string& path) {
        std::vector<std::string> out;
        bson_t reply = command(BCON_NEW("stubLog", BCON_UTF8(ns.c_str())));
        bson_iter_t it, entries;
        if (bson_iter_init_find(&it, &reply, "log") && bson_iter_recurse(&it, &entries)) {
            while (bson_iter_next(&entries)) {
                bson_iter_t docs, d;
                bson_iter_recurse(&entries, &docs);
                if (!bson_iter_find(&docs, "docs") || !bson_iter_recurse(&docs, &d)) continue;
                while (bson_iter_next(&d)) {
                    uint32_t len;
                    const uint8_t* data;
                    bson_iter_document(&d, &len, &data);
                    bson_t stmt;
                    bson_init_static(&stmt, data, len);
                    bson_t part = BSON_INITIALIZER;
                    bson_iter_t at;
                    if (path.empty()) {
                        bson_copy_to_excluding_noinit(&stmt, &part, "_id", "__sys_obj_id__", nullptr);
                    } else if (bson_iter_init(&at, &stmt) &&
                               bson_iter_find_descendant(&at, path.c_str(), &at) &&
                               BSON_ITER_HOLDS_DOCUMENT(&at)) {
                        bson_iter_document(&at, &len, &data);
                        bson_destroy(&part);
                        bson_init_static(&part, data, len);
                    }
                    char* json = bson_as_canonical_extended_json(&part, nullptr);
                    out.push_back(json != nullptr ? json : "");
                    bson_free(json);
                    bson_destroy(&part);
                }
            }
        }
        bson_destroy(&reply);
        return out;
    }

    void reset(const std::string& db) {
        bson_t reply = command(BCON_NEW("stubReset", BCON_UTF8(db.c_str())));
        bson_destroy(&reply);
    }

private:
    std::vector<std::string> log(const std::string& ns, bool docs, const std::string& db = "") {
        std::vector<std::string> out;
        bson_t* cmd = BCON_NEW("stubLog", BCON_UTF8(ns.c_str()));
        if (!db.empty()) BSON_APPEND_UTF8(cmd, "db", db.c_str());
        bson_t reply = command(cmd);
        bson_iter_t it, entries;
        if (bson_iter_init_find(&it, &reply, "log") && bson_iter_recurse(&it, &entries)) {
            while (bson_iter_next(&entries)) {
                bson_iter_t e;
                bson_iter_recurse(&entries, &e);
                std::string cmd;
                int n = 0;
                while (bson_iter_next(&e)) {
                    std::string key = bson_iter_key(&e);
                    if (key == "cmd") cmd = bson_iter_utf8(&e, nullptr);
                    if (key == "n") n = bson_iter_int32(&e);
                    if (key == "docs" && docs) {
                        bson_iter_t d;
                        bson_iter_recurse(&e, &d);
                        while (bson_iter_next(&d)) {
                            uint32_t len;
                            const uint8_t* data;
                            bson_iter_document(&d, &len, &data);
                            bson_t stmt;
                            bson_init_static(&stmt, data, len);
                            bson_t copy = BSON_INITIALIZER;
                            bson_copy_to_excluding_noinit(&stmt, &copy, "_id", nullptr);
                            out.push_back(cmd + " " + toJson(&copy));
                            bson_destroy(&copy);
                        }
                    }
                }
                if (!docs) out.push_back(cmd + ":" + std::to_string(n));
            }
        }
        bson_destroy(&reply);
        return out;
    }

    std::string port_;
    mongoc_client_t* client_;
};

using Docs = std::vector<std::string>;

class DocSinkE2e : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/doc_sink_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_FALSE(stub_.port().empty()) << "no stand-in port in " << MONGO_STUB_PORT_FILE;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string param(const std::string& extra = "") {
        return "{\"log_path\":\"" + dir_ + "\",\"mongo_url\":\"127.0.0.1:" + stub_.port() +
               "/?serverSelectionTimeoutMS=20000\"" + (extra.empty() ? "" : "," + extra) + "}";
    }

    // Loads, creates and initialises a sink in `host`.
    void start(PluginHost& host, const std::string& extra = "") {
        ASSERT_FALSE(host.Load(DOC_SINK_SO)) << host.error();
        ASSERT_FALSE(host.Create()) << host.error();
        ASSERT_FALSE(host.Init(param(extra))) << host.error();
    }

    // Parses `events`, waits until every slot is ready, then runs Execute, so
    // that the whole list is one run of ready slots (flush points then do not
    // depend on how fast the workers are).  The list stays alive with the
    // fixture.  Returns Execute's result.
    bool executeReady(PluginHost& host, const std::vector<EventDesc>& events) {
        lists_.push_back(std::make_unique<BlockList>(ChunkLayout{{7}}));
        BlockList& blocks = *lists_.back();
        for (const EventDesc& ev : events) blocks.Add(ev);
        EXPECT_FALSE(host.handle().Parse(blocks.list()));
        MemSqlBuf* pool = host.handle().sql_buf_;
        for (int i = 0; i < 3000; ++i) {
            bool all = true;
            for (size_t s = 0; s < pool->used_num_ && all; ++s) {
                all = pool->GetElemByPos(s)->GetState();
            }
            if (all) break;
            usleep(10000);
        }
        return host.sink()->Execute(host.args().channel_name, host.args().udf_name,
                                    &host.handle());
    }

    std::string logText(const std::string& wanted, size_t times = 1) {
        return WaitForLogText(dir_, wanted, times);
    }
    static size_t count(const std::string& text, const std::string& what) {
        return CountOccurrences(text, what);
    }

    std::string dir_;
    Stub stub_;
    std::vector<std::unique_ptr<BlockList>> lists_;
};

TEST_F(DocSinkE2e, EachOperationLandsInItsCollection) {
    stub_.reset("ds_ops");
    PluginHost host;
    start(host);
    ASSERT_FALSE(host.Execute({
        Insert("shop_$$_ds_ops", "orders", kCols,
               {R("1", "insert", R"({"__sys_obj_id__":"x1","n":1,"k":"a"})"),
                R("2", "insert", R"({"__sys_obj_id__":"x2","n":2})"),
                R("3", "insert", R"({"__sys_obj_id__":"x3","n":3})")}),
        Insert("shop_$$_ds_ops", "users", kCols, {R("9", "insert", R"({"u":"bob"})")}),
    })) << host.error();
    EXPECT_EQ(stub_.find("ds_ops", "orders"),
              (Docs{R"({ "__sys_obj_id__" : "x1", "n" : 1, "k" : "a" })",
                    R"({ "__sys_obj_id__" : "x2", "n" : 2 })",
                    R"({ "__sys_obj_id__" : "x3", "n" : 3 })"}));
    EXPECT_EQ(stub_.find("ds_ops", "users"), (Docs{R"({ "u" : "bob" })"}));

    // The "optype" value chooses the operation, not the event kind: a delete
    // removes one document matching the whole document, an update sets the
    // members other than "__sys_obj_id__" on every document with that id.
    ASSERT_FALSE(host.Execute({
        Delete("shop_$$_ds_ops", "orders", kCols,
               {R("2", "delete", R"({"__sys_obj_id__":"x2","n":2})")}),
        Update("shop_$$_ds_ops", "orders", kCols, {R("1", "insert", "{}")},
               {R("1", "update", R"({"__sys_obj_id__":"x1","n":5,"m":6})")}),
        Insert("shop_$$_ds_ops", "orders", kCols,
               {R("3", "update", R"({"k":"z","__sys_obj_id__":"x3"})")}),
    })) << host.error();
    EXPECT_EQ(stub_.find("ds_ops", "orders"),
              (Docs{R"({ "__sys_obj_id__" : "x1", "n" : 5, "k" : "a", "m" : 6 })",
                    R"({ "__sys_obj_id__" : "x3", "n" : 3, "k" : "z" })"}));
    // The update statement itself: the last member took the removed id's
    // place in "$set", and it is a multi-document update without upsert.
    Docs stmts = stub_.statements("ds_ops.orders");
    ASSERT_EQ(stmts.size(), 6u);
    EXPECT_EQ(stmts[3], R"(delete { "q" : { "__sys_obj_id__" : "x2", "n" : 2 }, "limit" : 1 })");
    EXPECT_EQ(stmts[4],
              R"(update { "q" : { "__sys_obj_id__" : "x1" }, "u" : { "$set" : { "m" : 6, "n" : 5 } }, "upsert" : false, "multi" : true })");
    EXPECT_EQ(stmts[5],
              R"(update { "q" : { "__sys_obj_id__" : "x3" }, "u" : { "$set" : { "k" : "z" } }, "upsert" : false, "multi" : true })");
    host.Close();
    host.Destroy();
}

TEST_F(DocSinkE2e, TargetDatabaseIsThePartAfterTheFirstMarker) {
    for (const char* db : {"ds_map1", "ds_map2b_$$_c", "ds_map3"}) stub_.reset(db);
    PluginHost host;
    start(host);
    ASSERT_FALSE(host.Execute({
        Insert("src_$$_ds_map1", "t", kCols, {R("1", "insert", R"({"a":1})")}),
        Insert("ds_map2a_$$_ds_map2b_$$_c", "t", kCols, {R("1", "insert", R"({"a":2})")}),
        Insert("ds_map3", "t", kCols, {R("1", "insert", R"({"a":3})")}),
    })) << host.error();
    EXPECT_EQ(stub_.find("ds_map1", "t"), (Docs{R"({ "a" : 1 })"}));
    EXPECT_EQ(stub_.find("ds_map2b_$$_c", "t"), (Docs{R"({ "a" : 2 })"}));
    EXPECT_EQ(stub_.find("ds_map3", "t"), (Docs{R"({ "a" : 3 })"}));
    host.Close();
    host.Destroy();
}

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

TEST_F(DocSinkE2e, DocumentThatIsNotJsonFailsAndDropsTheRun) {
    stub_.reset("ds_badjson");
    PluginHost host;
    start(host);
    ASSERT_TRUE(executeReady(host, {
        Insert("ds_badjson", "t", kCols, {R("1", "insert", R"({"ok":1})")}),
        Insert("ds_badjson", "t", kCols, {R("2", "insert", R"({"ok":2})"), R("3", "insert", "{oops")}),
    }));
    std::string err = host.sink()->getErr();
    EXPECT_EQ(err.rfind("convert json '{oops to bson failed: ", 0), 0u) << err;
    EXPECT_NE(logText("convert json").find("[CRIT]"), std::string::npos);
    // Rows queued before the bad one, in this event and the earlier one, are
    // discarded unsent.
    EXPECT_TRUE(stub_.writes("ds_badjson.t").empty());
    host.Close();
    host.Destroy();
}

// Rows that are refused: each makes Execute fail with a clear text and
// writes nothing; none may crash the sink or write garbage.
TEST_F(DocSinkE2e, RefusedRowsFailWithAClearText) {
    struct Case {
        Row row;
        std::string err_prefix;
    };
    const std::vector<Case> cases = {
        {{"1", "'insert'", "'"}, "doc value ' of ds_refuse.t is shorter than its two enclosing quotes"},
        {{"1", "'delete'", ""}, "doc value  of ds_refuse.t is shorter than its two enclosing quotes"},
        {{"1", "'insert'", "''"}, "convert json ' to bson failed: "},
        {R("1", "update", "[1,2]"),
         "convert json '[1,2] to bson failed: the document is not a json object"},
        {R("1", "update", R"({"__sys_obj_id__":5,"a":1})"),
         R"(__sys_obj_id__ of update document '{"__sys_obj_id__":5,"a":1} is not a string)"},
        {R("1", "update", R"({"__sys_obj_id__":"x", "a":})"),
         R"(convert json '{"__sys_obj_id__":"x", "a":} to bson failed: )"},
        {R("1", "update", "5"), "convert json '5 to bson failed: "},
        // The driver refuses the document when it is queued; the flush must
        // report that rather than count the bulk as written.
        {R("1", "insert", R"({"":1})"),
         "bulk operation execute failed: invalid document for insert: empty key"},
    };
    stub_.reset("ds_refuse");
    PluginHost host;
    start(host);
    for (const Case& c : cases) {
        EXPECT_TRUE(executeReady(host, {Insert("ds_refuse", "t", kCols,
                                               {R("0", "insert", R"({"before":1})"), c.row})}))
            << c.err_prefix;
        std::string err = host.sink()->getErr();
        EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
    }
    EXPECT_TRUE(stub_.writes("ds_refuse.t").empty());
    // The sink goes on working afterwards.
    ASSERT_FALSE(executeReady(host, {Insert("ds_refuse", "t", kCols, {R("1", "insert", R"({"after":1})")})}))
        << host.sink()->getErr();
    EXPECT_EQ(stub_.find("ds_refuse", "t"), (Docs{R"({ "after" : 1 })"}));
    host.Close();
    host.Destroy();
}

// Update documents far larger than usual, between ordinary ones: the parse
// and write buffers grow for them and serve the rows after them unchanged.
TEST_F(DocSinkE2e, LargeUpdateDocumentsBetweenSmallOnes) {
    stub_.reset("ds_big");
    PluginHost host;
    start(host);
    std::string text(70000, 'x');
    std::string numbers;
    for (int i = 0; i < 3000; ++i) numbers += (i ? "," : "") + std::to_string(i);
    const std::string big =
        R"({"s":")" + text + R"(","__sys_obj_id__":"b","n":[)" + numbers + R"(],"k":{"d":{"e":1}}})";
    ASSERT_FALSE(executeReady(host, {
        Insert("ds_big", "t", kCols, {R("1", "insert", R"({"__sys_obj_id__":"a","v":0})"),
                                      R("2", "insert", R"({"__sys_obj_id__":"b","v":0})")}),
        Insert("ds_big", "t", kCols, {R("1", "update", R"({"__sys_obj_id__":"a","v":1})"),
                                      R("2", "update", big),
                                      R("1", "update", R"({"v":2,"__sys_obj_id__":"a"})")}),
    })) << host.sink()->getErr();
    Docs docs = stub_.find("ds_big", "t");
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0], R"({ "__sys_obj_id__" : "a", "v" : 2 })");
    // "k", the last member, took the id's place; then "n" follows.
    const std::string want = R"({ "__sys_obj_id__" : "b", "v" : 0, "s" : ")" + text +
                             R"(", "k" : { "d" : { "e" : 1 } }, "n" : [ )";
    EXPECT_EQ(docs[1].compare(0, want.size(), want), 0) << docs[1].substr(0, 200);
    EXPECT_NE(docs[1].find(", 2998, 2999 ] }"), std::string::npos);
    host.Close();
    host.Destroy();
}

// An update sends exactly the values an insert of the same text sends, or
// fails with the same text: documents that two readers of JSON could take
// apart.  Each document ends with its id, so that "$set" keeps the order of
// the inserted document.
TEST_F(DocSinkE2e, UpdateSendsWhatAnInsertOfTheSameTextSends) {
    struct Case {
        const char* name;
        std::string doc;
        bool fails;
    };
    const std::string id = R"("__sys_obj_id__":"a")";
    const std::vector<Case> cases = {
        {"int_below_int64", R"({"n":-9223372036854775809,)" + id + "}", true},
        {"int_of_2_pow_64", R"({"n":18446744073709551616,)" + id + "}", true},
        {"int_far_beyond_64_bits", R"({"n":-123456789012345678901234567890,)" + id + "}", true},
        {"int_edges",
         R"({"a":9223372036854775807,"b":-9223372036854775808,"c":2147483648,"d":-2147483649,)"
         R"("e":2147483647,"f":-0,)" + id + "}",
         false},
        {"double_out_of_range", R"({"n":1e400,)" + id + "}", true},
        {"double_edges",
         R"({"a":-0.0,"b":1e-400,"c":5e-324,"d":1.7976931348623157e308,"e":1E2,)" + id + "}",
         false},
        {"long_decimals",
         R"({"a":3.14159265358979323846264338327950288,"b":12345678901234567890.5,)"
         R"("c":0.1000000000000000055511151231257827,)" + id + "}",
         false},
        {"non_finite_literals", R"({"a":NaN,"b":Infinity,"c":-Infinity,)" + id + "}", false},
        {"extended_json",
         R"({"d":{"$numberDecimal":"1234567890123456789012345678901234"},"l":{"$numberLong":"5"},)" +
             id + "}",
         false},
        {"escaped_text",
         R"({"s":"tab\t nl\n q\" bs\\ sl\/ \u00e9\ud83d\ude00 \u0001 \u0000 end",)" + id + "}",
         false},
        {"non_ascii_text", "{\"s\":\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\",\"\xd0\xba\":1," + id +
                               "}",
         false},
        {"lone_surrogate", R"({"s":"\ud800",)" + id + "}", true},
        {"invalid_utf8", "{\"s\":\"\xff\"," + id + "}", true},
        {"nested",
         R"({"o":{"a":[1,{"b":null,"c":[[],{}]}],"t":true},"e":[],"x":{"y":{"z":[0.5,"w"]}},)" +
             id + "}",
         false},
        {"escaped_key_names_the_id", R"({"v":1,"__sys_obj_id\u005f_":"a"})", false},
        {"array_root", R"([1,2])", true},
        {"two_documents", R"({"v":1,)" + id + R"(}{"v":2})", true},
        {"zero_byte_after_the_document", "{\"v\":1," + id + std::string("}\0x", 3), true},
    };

    stub_.reset("ds_same");
    PluginHost host;
    start(host);
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::string ins = "i" + std::to_string(k), upd = "u" + std::to_string(k);
        bool insert_failed =
            executeReady(host, {Insert("ds_same", ins, kCols, {R("1", "insert", c.doc)})});
        std::string insert_err = host.sink()->getErr();
        bool update_failed =
            executeReady(host, {Insert("ds_same", upd, kCols, {R("1", "update", c.doc)})});
        std::string update_err = host.sink()->getErr();

        EXPECT_EQ(insert_failed, c.fails) << insert_err;
        EXPECT_EQ(update_failed, c.fails) << update_err;
        if (c.fails) {
            EXPECT_EQ(update_err, insert_err);
            EXPECT_EQ(insert_err.rfind("convert json '", 0), 0u) << insert_err;
            EXPECT_TRUE(stub_.writes("ds_same." + ins).empty());
            EXPECT_TRUE(stub_.writes("ds_same." + upd).empty());
        } else {
            Docs inserted = stub_.received("ds_same." + ins, "");
            Docs set = stub_.received("ds_same." + upd, "u.$set");
            ASSERT_EQ(inserted.size(), 1u);
            EXPECT_EQ(set, inserted);
        }
    }
    host.Close();
    host.Destroy();
}

// An update without "__sys_obj_id__", or with nothing but it, changes
// nothing: it is skipped with a warning, and the other rows are written.
TEST_F(DocSinkE2e, UpdatesThatSetNothingAreSkippedWithAWarning) {
    stub_.reset("ds_noid");
    PluginHost host;
    start(host);
    ASSERT_FALSE(host.Execute({Insert("ds_noid", "t", kCols,
                                      {R("1", "update", R"({"a":1})"),
                                       R("2", "update", R"({ "__sys_obj_id__" : "x9" })"),
                                       R("3", "insert", R"({"b":2})")})}))
        << host.error();
    EXPECT_EQ(stub_.writes("ds_noid.t"), (Docs{"insert:1"}));
    EXPECT_EQ(stub_.find("ds_noid", "t"), (Docs{R"({ "b" : 2 })"}));
    std::string log = logText("nothing to set, so ignore");
    EXPECT_EQ(count(log, "[WARN]"), 2u) << log;
    EXPECT_EQ(count(log, "json string no __sys_obj_id__, so ignore"), 1u) << log;
    EXPECT_EQ(count(log, "json string holds only __sys_obj_id__ x9, nothing to set, so ignore"), 1u)
        << log;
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

// A database name holding "." must not let two (database, table) pairs share
// one collection: "ds_dot.x"/"t" and "ds_dot"/"x.t" both read "ds_dot.x.t".
TEST_F(DocSinkE2e, DottedDatabaseNamesKeepTheirOwnCollections) {
    stub_.reset("ds_dot.x");
    stub_.reset("ds_dot");
    PluginHost host;
    start(host);
    ASSERT_FALSE(executeReady(host, {
        Insert("ds_dot.x", "t", kCols, {R("1", "insert", R"({"pair":1})")}),
        Insert("ds_dot", "x.t", kCols, {R("1", "insert", R"({"pair":2})")}),
    })) << host.sink()->getErr();
    EXPECT_EQ(stub_.statements("ds_dot.x", "t"), (Docs{R"(insert { "pair" : 1 })"}));
    EXPECT_EQ(stub_.statements("ds_dot", "x.t"), (Docs{R"(insert { "pair" : 2 })"}));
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
    EXPECT_TRUE(stub_.find("ds_noclient", "t").empty());
}

}  // namespace
