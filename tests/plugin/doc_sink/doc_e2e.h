// The end-to-end fixture of the MongoDB sink's tests: libdoc_sink.so loaded
// and driven by the test host, writing through the real MongoDB C driver to
// the wire-protocol stand-in on 127.0.0.1 (fixture `mongo`), and read back
// from it with the driver.  A test program that includes this defines
// DOC_SINK_SO and MONGO_STUB_PORT_FILE.
#pragma once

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

namespace doc_e2e {

using namespace tovrin;
using namespace tovrin::testhost;

inline const std::vector<Column> kCols = {{"id", 3}, {"optype", 253}, {"doc", 252}};

// A row of the document convention: optype and doc enclosed in quotes.
inline Row R(const std::string& id, const std::string& optype, const std::string& doc) {
    return {id, "'" + optype + "'", "'" + doc + "'"};
}

inline std::string readPort() {
    std::ifstream in(MONGO_STUB_PORT_FILE);
    std::string port;
    in >> port;
    return port;
}

inline std::string toJson(const bson_t* b) {
    char* s = bson_as_relaxed_extended_json(b, nullptr);
    std::string out = s != nullptr ? s : "";
    bson_free(s);
    return out;
}

// Calls `take` with each document of the array that `array` points at.
template <typename Take>
void forEachDocument(const bson_iter_t& array, Take take) {
    bson_iter_t d;
    if (!bson_iter_recurse(&array, &d)) return;
    while (bson_iter_next(&d)) {
        uint32_t len;
        const uint8_t* data;
        bson_iter_document(&d, &len, &data);
        bson_t doc;
        bson_init_static(&doc, data, len);
        take(doc);
    }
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

    // After `after` write commands of `ns` ("db.coll" or "db.*") that pass,
    // the next `count` fail.
    void fail(const std::string& ns, const std::string& mode, int count = 1, int after = 0) {
        bson_t reply = command(BCON_NEW("stubFail", BCON_UTF8(ns.c_str()), "mode",
                                        BCON_UTF8(mode.c_str()), "count", BCON_INT32(count),
                                        "after", BCON_INT32(after)));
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
                bson_iter_t docs;
                bson_iter_recurse(&entries, &docs);
                if (!bson_iter_find(&docs, "docs")) continue;
                forEachDocument(docs, [&](const bson_t& stmt) {
                    bson_t part = BSON_INITIALIZER;
                    bson_iter_t at;
                    if (path.empty()) {
                        bson_copy_to_excluding_noinit(&stmt, &part, "_id", "__sys_obj_id__", nullptr);
                    } else if (bson_iter_init(&at, &stmt) &&
                               bson_iter_find_descendant(&at, path.c_str(), &at) &&
                               BSON_ITER_HOLDS_DOCUMENT(&at)) {
                        uint32_t len;
                        const uint8_t* data;
                        bson_iter_document(&at, &len, &data);
                        bson_destroy(&part);
                        bson_init_static(&part, data, len);
                    }
                    char* json = bson_as_canonical_extended_json(&part, nullptr);
                    out.push_back(json != nullptr ? json : "");
                    bson_free(json);
                    bson_destroy(&part);
                });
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
                        forEachDocument(e, [&](const bson_t& stmt) {
                            bson_t copy = BSON_INITIALIZER;
                            bson_copy_to_excluding_noinit(&stmt, &copy, "_id", nullptr);
                            out.push_back(cmd + " " + toJson(&copy));
                            bson_destroy(&copy);
                        });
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

}  // namespace doc_e2e
