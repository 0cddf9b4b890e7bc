// libdoc_sink.so end to end (doc_e2e.h): how rows become MongoDB operations
// (the operation kinds, the target database and collection, the documents as
// the server receives them) and how rows are refused.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/loggable_text.h"
#include "plugin/doc_sink/doc_e2e.h"

using namespace doc_e2e;

namespace {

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
        // A document with "_id" replaces the one with that "_id": an "_id"
        // that a selector reads as an operator or a pattern would pick other
        // documents (and no server stores it); the driver's refusal of the
        // replacement shows at once.
        {R("1", "insert", R"({"_id":{"$gt":""},"v":1})"),
         R"(_id of document '{"_id":{"$gt":""},"v":1} holds a field beginning with "$", which )"
         "MongoDB does not store in an _id"},
        {R("1", "insert", R"({"v":1,"_id":{"a":1,"$ne":0}})"),
         R"(_id of document '{"v":1,"_id":{"a":1,"$ne":0}} holds a field beginning with "$")"},
        {R("1", "insert", R"({"_id":{"$regularExpression":{"pattern":"^a","options":""}}})"),
         R"(_id of document '{"_id":{"$regularExpression":{"pattern":"^a","options":""}}} is a )"
         "regular expression, which MongoDB does not store in an _id"},
        {R("1", "insert", R"({"_id":1,"":1})"),
         R"(replace by _id of document '{"_id":1,"":1} failed: invalid argument for replace: )"
         "empty key"},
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

// Extended-JSON values are stored as the text says, or the row is refused
// with the reason naming the value, and nothing of its list is sent: the
// driver's reader would store these otherwise without a word.
TEST_F(DocSinkE2e, ExtendedJsonValuesAreStoredExactlyOrRefused) {
    struct Case {
        std::string value;   // the value of member "v"
        std::string stored;  // what the driver would store, as the reason shows it
    };
    const std::vector<Case> refused = {
        {R"({"$numberDecimal":"12.5abc"})", R"({ "$numberDecimal" : "NaN" })"},
        {R"({"$numberDecimal":"1234567890123456789012345678901234567"})",
         R"({ "$numberDecimal" : "NaN" })"},
        {R"({"$timestamp":{"t":99999999999,"i":1}})",
         R"({ "$timestamp" : { "t" : 1215752191, "i" : 1 } })"},
        {R"({"$regularExpression":{"pattern":"a","options":"zq"}})",
         R"({ "$regularExpression" : { "pattern" : "a", "options" : "" } })"},
        {R"({"$date":"2019-02-29T00:00:00Z"})", R"({ "$date" : { "$numberLong" : "1551398400000" } })"},
        {R"({"$oid":"0123456789abcdef0123456z"})", R"({ "$oid" : "0123456789abcdef01234560" })"},
        {R"({"$binary":{"base64":"AQID","subType":"100"}})",
         R"({ "$binary" : { "base64" : "AQID", "subType" : "10" } })"},
        {R"({"$numberDouble":"1.5abc"})", R"({ "$numberDouble" : "1.5" })"},
        {R"({"$undefined":false})", R"({ "$undefined" : true })"},
        // The driver reads a $code or $binary text up to a zero byte only.
        {R"({"$code":"return 1;\u0000return 2;"})", R"({ "$code" : "return 1;" })"},
        {R"({"$code":"f\u0000g","$scope":{"x":1}})",
         R"({ "$code" : "f", "$scope" : { "x" : { "$numberInt" : "1" } } })"},
        {R"({"$binary":{"base64":"YWJj\u0000ZGVm","subType":"00"}})",
         R"({ "$binary" : { "base64" : "YWJj", "subType" : "00" } })"},
        {R"({"$binary":"YWJj\u0000ZGVm","$type":"00"})",
         R"({ "$binary" : { "base64" : "YWJj", "subType" : "00" } })"},
    };
    stub_.reset("ds_xjson");
    PluginHost host;
    start(host);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.value);
        const std::string doc = R"({"k":1,"v":)" + c.value + "}";
        EXPECT_TRUE(executeReady(host, {Insert("ds_xjson", "t", kCols, {R("1", "insert", R"({"k":0})"),
                                                                        R("2", "insert", doc)}),
                                        Insert("ds_xjson", "u", kCols, {R("3", "update", doc)})}));
        // The error text shows the document and the reason escaped.
        EXPECT_EQ(std::string(host.sink()->getErr()),
                  "convert json '" + LoggableText(doc) + " to bson failed: the value " +
                      LoggableText(c.value) +
                      " of \"v\" would not be stored as written: the driver reads it as " +
                      c.stored);
    }
    EXPECT_TRUE(stub_.writes("ds_xjson.t").empty());
    EXPECT_TRUE(stub_.writes("ds_xjson.u").empty());

    // Other spellings of the same values are stored, as their values.
    const std::vector<Case> stored = {
        {R"({"$numberDecimal":"1234567890123456789012345678901234"})",
         R"({ "$numberDecimal" : "1234567890123456789012345678901234" })"},
        {R"({"$numberDecimal":"+1e3"})", R"({ "$numberDecimal" : "1E+3" })"},
        {R"({"$timestamp":{"i":4294967295,"t":4294967295}})",
         R"({ "$timestamp" : { "t" : 4294967295, "i" : 4294967295 } })"},
        {R"({"$regularExpression":{"pattern":"a","options":"xmi"}})",
         R"({ "$regularExpression" : { "pattern" : "a", "options" : "imx" } })"},
        {R"({"$date":"2020-02-29T23:59:59.5+0100"})",
         R"({ "$date" : { "$numberLong" : "1583017199500" } })"},
        {R"({"$oid":"0123456789ABCDEF01234567"})", R"({ "$oid" : "0123456789abcdef01234567" })"},
        {R"({"$binary":{"base64":"AQID","subType":"5"}})",
         R"({ "$binary" : { "base64" : "AQID", "subType" : "05" } })"},
    };
    std::vector<Row> rows;
    for (const Case& c : stored) rows.push_back(R("1", "insert", R"({"v":)" + c.value + "}"));
    ASSERT_FALSE(executeReady(host, {Insert("ds_xjson", "t", kCols, rows)})) << host.sink()->getErr();
    Docs got = stub_.received("ds_xjson.t", "");
    ASSERT_EQ(got.size(), stored.size());
    for (size_t k = 0; k < stored.size(); ++k) {
        EXPECT_EQ(got[k], "{ \"v\" : " + stored[k].stored + " }");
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


// A delete removes one document matching the row's whole document, and the
// document is data: a member whose value a query would read as an operator
// expression or as a pattern must still match only that value, or another
// document is removed in its place.  A member whose name begins with "$" has
// no query that matches it as a value: such a row is refused with the
// reason, and nothing of its list is sent.
TEST_F(DocSinkE2e, DeleteRemovesOnlyTheDocumentItHolds) {
    stub_.reset("ds_delq");
    PluginHost host;
    start(host);
    const std::string regex = R"({"$regularExpression":{"pattern":"^a","options":""}})";
    const std::vector<std::string> stored = {
        R"({"k":1,"v":"apple"})",
        R"({"k":1,"v":)" + regex + "}",
        R"({"k":2,"v":5})",
        R"({"k":2,"v":{"$ne":0}})",
        R"({"k":3,"v":{"a":1,"$lt":2}})",
        R"({"k":3,"v":{"a":1}})",
    };
    std::vector<Row> rows;
    for (const std::string& d : stored) rows.push_back(R("1", "insert", d));
    ASSERT_FALSE(executeReady(host, {Insert("ds_delq", "t", kCols, rows)})) << host.sink()->getErr();
    EXPECT_FALSE(executeReady(host, {Insert("ds_delq", "t", kCols, {
        R("1", "delete", R"({"k":1,"v":)" + regex + "}"),
        R("1", "delete", R"({"k":2,"v":{"$ne":0}})"),
        R("1", "delete", R"({"k":3,"v":{"a":1,"$lt":2}})"),
    })})) << host.sink()->getErr();
    EXPECT_EQ(stub_.find("ds_delq", "t"),
              (Docs{R"({ "k" : 1, "v" : "apple" })", R"({ "k" : 2, "v" : 5 })",
                    R"({ "k" : 3, "v" : { "a" : 1 } })"}));

    for (const char* doc : {R"({"$where":"true"})", R"({"k":4,"$expr":{"$eq":[1,1]}})"}) {
        SCOPED_TRACE(doc);
        EXPECT_TRUE(executeReady(host, {Insert("ds_delq", "u", kCols, {R("1", "insert", R"({"k":4})"),
                                                                         R("1", "delete", doc)})}));
        EXPECT_EQ(std::string(host.sink()->getErr()),
                  std::string("delete document '") + doc +
                      " holds a field beginning with \"$\", which no query matches as a value");
    }
    EXPECT_TRUE(stub_.writes("ds_delq.u").empty());
    host.Close();
    host.Destroy();
}

// Database and table names come from the source, where any character can
// stand inside backticks.  A name the driver would read otherwise (it takes
// C strings, so a NUL byte ends the name there and another collection gets
// the rows), an empty one, or one of the server's own "system." collections
// is refused with the reason and writes nowhere; every other name, however
// odd, names its own collection.
TEST_F(DocSinkE2e, HostileCollectionNames) {
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string db, table;  // as the source gives them
        std::string err;        // empty: written to (db, table) as they are
        std::string cut_db, cut_table;  // where a cut name would have written
    };
    const std::vector<Case> cases = {
        {"semicolon", "ds_hn", "t; drop x", "", "", ""},
        {"backtick", "ds_hn", "t`x`", "", "", ""},
        {"quotes", "ds_hn", "t'x\"y", "", "", ""},
        {"blanks", "ds_hn", " t x ", "", "", ""},
        {"reserved word", "ds_hn", "select", "", "", ""},
        {"nul in both", "ds_h" + nul + "y", "c" + nul + "x",
         "rows of ds_h\\0y.c\\0x are refused: the database name holds a NUL byte", "ds_h", "c"},
        {"nul in table", "ds_hn", "c" + nul + "x",
         "rows of ds_hn.c\\0x are refused: the table name holds a NUL byte", "ds_hn", "c"},
        {"nul in database", "ds_hn" + nul + "2", "c",
         "rows of ds_hn\\02.c are refused: the database name holds a NUL byte", "ds_hn", "c"},
        {"nul after the marker", "src_$$_ds_hn" + nul, "c",
         "rows of ds_hn\\0.c are refused: the database name holds a NUL byte", "ds_hn", "c"},
        {"empty table", "ds_hn", "", "rows of ds_hn. are refused: the table name is empty", "", ""},
        {"empty database", "src_$$_", "t",
         "rows of .t are refused: the database name is empty", "", ""},
        {"system collection", "ds_hn", "system.js",
         "rows of ds_hn.system.js are refused: the table name begins with \"system.\", which "
         "MongoDB keeps for its own collections",
         "", ""},
    };
    stub_.reset("ds_hn");
    stub_.reset("ds_h");
    PluginHost host;
    start(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool failed = executeReady(host, {Insert(c.db, c.table, kCols, {R("1", "insert", R"({"a":1})")}),
                                          Insert("ds_hn", "after", kCols, {R("1", "insert", R"({"b":1})")})});
        if (c.err.empty()) {
            EXPECT_FALSE(failed) << host.sink()->getErr();
            EXPECT_EQ(stub_.statements(c.db, c.table), (Docs{R"(insert { "a" : 1 })"}));
        } else {
            EXPECT_TRUE(failed);
            EXPECT_EQ(std::string(host.sink()->getErr()), c.err);
            if (!c.cut_db.empty()) {
                EXPECT_TRUE(stub_.statements(c.cut_db, c.cut_table).empty());
            }
        }
    }
    // Nothing of a refused list was sent; the sink goes on.
    EXPECT_EQ(stub_.find("ds_hn", "after").size(), 5u);
    ASSERT_FALSE(executeReady(host, {Insert("ds_hn", "after", kCols, {R("2", "insert", R"({"b":2})")})}))
        << host.sink()->getErr();
    EXPECT_EQ(stub_.find("ds_hn", "after").size(), 6u);
    host.Close();
    host.Destroy();
}

}  // namespace

namespace {

// The lines of the log files whose names start with `prefix`, once they
// hold `needle` (or after the generous wait of WaitForLogText).
std::vector<std::string> logLines(const std::string& dir, const std::string& prefix,
                                  const std::string& needle) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text.clear();
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::string(e->d_name).rfind(prefix, 0) != 0) continue;
                std::ifstream in(dir + "/" + e->d_name);
                std::stringstream ss;
                ss << in.rdbuf();
                text += ss.str();
            }
            closedir(d);
        }
        if (text.find(needle) != std::string::npos) break;
        usleep(50000);
    }
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A document, a collection name or a server's text that holds a line feed
// and what follows it made to look like a record: the failure is one record
// in the log (a refused write to the server has its reply line instead) and
// one line in the error text, the outside text escaped.
TEST_F(DocSinkE2e, OutsideTextCannotForgeALogLine) {
    const std::string kForged = "[2026-01-01 00:00:00.000000][INFO][1][x.cpp:f:1] forged";
    const std::string forge = "\n" + kForged;
    const std::string shown = "\\n" + kForged;
    struct Case {
        const char* name;
        EventDesc event;
        bool server_refuses;  // the failure's record is then the reply line
        std::string err_part;
    };
    const Case cases[] = {
        {"document", Insert("ds_forge", "t", kCols, {R("1", "insert", "{\"_id\":1}" + forge)}),
         false, "convert json '{\"_id\":1}" + shown + " to bson failed"},
        {"document, not UTF-8",
         Insert("ds_forge", "t", kCols, {R("1", "insert", "{\"a\":\"\xE9\"}" + forge)}), false,
         "convert json '{\"a\":\"\\xe9\"}" + shown},
        {"update document",
         Insert("ds_forge", "t", kCols, {R("1", "update", "{\"__sys_obj_id__\":1}" + forge)}),
         false, "{\"__sys_obj_id__\":1}" + shown},
        {"collection name", Insert("ds_forge", "system.x" + forge, kCols, {R("1", "insert", "{}")}),
         false, "rows of ds_forge.system.x" + shown + " are refused"},
        {"server's text", Insert("ds_forge", "t", kCols, {R("1", "insert", R"({"a":1})")}), true,
         "bad" + shown},
    };
    stub_.reset("ds_forge");
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log_name = "forge" + std::to_string(k++);
        PluginHost host;
        start(host, "\"log_name\":\"" + log_name + "\"");
        if (c.server_refuses) {
            bson_t reply = stub_.command(BCON_NEW("stubFail", BCON_UTF8("ds_forge.t"), "errmsg",
                                                  BCON_UTF8(("bad" + forge).c_str())));
            bson_destroy(&reply);
        }
        EXPECT_TRUE(executeReady(host, {c.event}));
        const std::string err = host.sink()->getErr();
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        EXPECT_NE(err.find(c.err_part), std::string::npos) << err;

        const std::vector<std::string> lines = logLines(dir_, log_name + ".", "forged");
        // The failure is one record (CRIT, holding the whole error text, or
        // the reply line), and no line starts like the forged record.
        size_t records = 0;
        for (const std::string& l : lines) {
            EXPECT_NE(l.rfind("[2026-01-01 00:00:00.000000]", 0), 0u) << l;
            if (c.server_refuses ? l.find(" reply info: ") != std::string::npos &&
                                       l.find("forged") != std::string::npos
                                 : l.find("[CRIT]") != std::string::npos &&
                                       l.find(err) != std::string::npos) {
                ++records;
            }
        }
        EXPECT_EQ(records, 1u);
        host.Close();
        host.Destroy();
    }
}

}  // namespace
