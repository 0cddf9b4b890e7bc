// The sink's parameter and client set-up, called directly (no server).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/doc_sink/doc_sink.h"
#include "plugin/doc_sink/log_dir.h"

namespace tovrin {
namespace {

// One row of the parse table: the input text, the expected failure flag, and the value each
// MongoConf field must hold after parse returns, whether it failed or not.
struct ParamCase {
    const char* name;
    std::string param;
    bool fails;
    std::string err;  // exact error text when it fails ("" = not checked)
    std::string log_path, log_name;
    // A log_size of -1 means the row leaves log_size_ unchecked, because parsing stops before that
    // field is settled.
    int log_size, batch;
    std::string url, user, pwd, database;
};

// Gives googletest a readable label for a failing row: its name rather than raw struct bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class DocSinkConfTable : public ::testing::TestWithParam<ParamCase> {};

TEST_P(DocSinkConfTable, Parse) {
    const ParamCase& c = GetParam();
    MongoConf conf;
    // parse reports failure as true, matching the fails column; getErr is streamed so a mismatch
    // prints the parser's reason.
    EXPECT_EQ(conf.parse(c.param), c.fails) << conf.getErr();
    if (c.fails && !c.err.empty()) {
        EXPECT_EQ(std::string(conf.getErr()), c.err);
    }
    // An empty err column still requires that a failing parse leaves some message behind.
    if (c.fails && c.err.empty()) {
        EXPECT_STRNE(conf.getErr(), "");
    }
    EXPECT_EQ(conf.log_path_, c.log_path);
    EXPECT_EQ(conf.log_name_, c.log_name);
    if (c.log_size >= 0) {
        EXPECT_EQ(conf.log_size_, c.log_size);
    }
    // Rows that fail before any member is read still expect 1000 here, the value of an untouched
    // MongoConf.
    EXPECT_EQ(conf.batch_wr_num_, c.batch);
    EXPECT_EQ(conf.mongo_url_, c.url);
    EXPECT_EQ(conf.mongo_user_, c.user);
    EXPECT_EQ(conf.mongo_pwd_, c.pwd);
    EXPECT_EQ(conf.mongo_database_, c.database);
}

// A bare member spliced between braces by the rows; the address is never dialled.
const std::string kUrl = R"("mongo_url":"127.0.0.1:27017")";

// Row names become test-name suffixes through the lambda, so they stay unique identifiers. In the
// number_member row, log_size is refused before mongo_url is read, so mongo_url_ stays empty while
// log_path_ already holds "../log".
INSTANTIATE_TEST_SUITE_P(
    Cases, DocSinkConfTable,
    ::testing::Values(
        ParamCase{"only_url", "{" + kUrl + "}", false, "", "../log", "", 500, 1000,
                  "127.0.0.1:27017", "", "", ""},
        ParamCase{"everything",
                  R"({"log_path":"/tmp/l","log_name":"n1","log_size":"7","batch_wr_num_":"200",)" +
                      kUrl + R"(,"mongo_user":"u","mongo_passwd":"p","mongo_database":"d"})",
                  false, "", "/tmp/l", "n1", 7, 200, "127.0.0.1:27017", "u", "p", "d"},
        // atoi: leading blanks and a sign, stops at the first non-digit, no digits gives 0.
        ParamCase{"atoi_text", R"({"batch_wr_num_":"abc","log_size":" -12x",)" + kUrl + "}",
                  false, "", "../log", "", -12, 0, "127.0.0.1:27017", "", "", ""},
        // The key without its trailing underscore is not read.
        ParamCase{"batch_without_underscore", R"({"batch_wr_num":"5",)" + kUrl + "}", false, "",
                  "../log", "", 500, 1000, "127.0.0.1:27017", "", "", ""},
        ParamCase{"empty_log_name_is_no_name", R"({"log_name":"",)" + kUrl + "}", false, "",
                  "../log", "", 500, 1000, "127.0.0.1:27017", "", "", ""},
        ParamCase{"empty_url_passes", R"({"mongo_url":""})", false, "", "../log", "", 500, 1000,
                  "", "", "", ""},
        ParamCase{"first_of_duplicate_keys", R"({"batch_wr_num_":"3","batch_wr_num_":"4",)" +
                                                 kUrl + "}",
                  false, "", "../log", "", 500, 3, "127.0.0.1:27017", "", "", ""},
        // Settings read before the missing url stay stored.
        ParamCase{"missing_url", R"({"log_path":"/x","batch_wr_num_":"9","log_size":"3"})", true,
                  "miss mongo_url in the plugin param", "/x", "", 3, 9, "", "", "", ""},
        ParamCase{"not_json", "{oops", true,
                  "parse param failed: 4 at offset 1 (Missing a name for object member.)", "", "",
                  -1, 1000, "", "", "", ""},
        ParamCase{"trailing_garbage", "{" + kUrl + "} x", true,
                  "parse param failed: 2 at offset 32 (The document root must not be followed by "
                  "other values.)",
                  "", "", -1, 1000, "", "", "", ""},
        ParamCase{"array_root", "[1]", true, "plugin param is not a json object", "", "", -1, 1000,
                  "", "", "", ""},
        ParamCase{"number_member", R"({"log_size":500,)" + kUrl + "}", true,
                  "plugin param member log_size is not a string", "../log", "", -1, 1000, "", "",
                  "", ""},
        ParamCase{"url_not_string", R"({"mongo_url":5})", true,
                  "plugin param member mongo_url is not a string", "../log", "", 500, 1000, "", "",
                  "", ""}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

// Parsing twice into one MongoConf shows which absent keys fall back to defaults and which keep
// the earlier parse's value.
TEST(DocSinkConf, AbsentKeysKeepOrResetAcrossParses) {
    MongoConf conf;
    ASSERT_FALSE(conf.parse(R"({"log_path":"/a","log_name":"n","log_size":"9","batch_wr_num_":"5",)"
                            R"("mongo_url":"h:1","mongo_user":"u","mongo_passwd":"p","mongo_database":"d"})"));
    // A url-only object, so each other field's reset-or-keep behaviour is visible below.
    ASSERT_FALSE(conf.parse(R"({"mongo_url":"h:2"})"));
    EXPECT_EQ(conf.log_path_, "../log");  // reset
    EXPECT_EQ(conf.log_size_, 500);       // reset
    EXPECT_EQ(conf.log_name_, "n");       // kept
    EXPECT_EQ(conf.batch_wr_num_, 5);     // kept
    EXPECT_EQ(conf.mongo_url_, "h:2");
    // User, password and database come back empty, not carried over from the first parse.
    EXPECT_EQ(conf.mongo_user_, "");
    EXPECT_EQ(conf.mongo_pwd_, "");
    EXPECT_EQ(conf.mongo_database_, "");

    // A present but empty "log_name" is no name (Init derives one), not an
    // absent key that keeps the earlier name.
    ASSERT_FALSE(conf.parse(R"({"log_name":"","mongo_url":"h:3"})"));
    EXPECT_EQ(conf.log_name_, "");
}

// A parameter that is not JSON is not repeated in the error text, since no
// masking of a broken text can be sure to find the password in it.
TEST(DocSinkConf, ParseErrorLeavesTheParameterOut) {
    // Malformed inputs that each hold a password; the error must be exactly code, offset and
    // message, with none of the input echoed.
    struct Case {
        std::string param;
        std::string err;
    };
    const std::vector<Case> cases = {
        {R"({'mongo_url':'h','mongo_passwd':'S3cretA'})",
         "parse param failed: 4 at offset 1 (Missing a name for object member.)"},
        {R"({"mongo_url":"h","mongo_pass\u0077d":"S3cretA", oops})",
         "parse param failed: 4 at offset 48 (Missing a name for object member.)"},
        {R"({"mongo_url":"h:1","mongo_passwd":"S3cr\"etA)",
         "parse param failed: 11 at offset 44 (Missing a closing quotation mark in string.)"},
        {R"({"mongo_url":"h:1","mongo_passwd":S3cretA})",
         "parse param failed: 3 at offset 34 (Invalid value.)"},
    };
    for (const Case& c : cases) {
        // A new MongoConf per case keeps errors from leaking between cases.
        MongoConf conf;
        // true signals the expected parse failure.
        EXPECT_TRUE(conf.parse(c.param));
        EXPECT_EQ(std::string(conf.getErr()), c.err) << c.param;
    }
}

// User names and passwords are percent-encoded into the URI: the driver
// reads back exactly what was configured, and a text of unreserved
// characters stays as it is.
TEST(DocSinkConf, UserinfoEncodingRoundTripsThroughTheDriver) {
    // Texts covering unreserved characters, URI delimiters, a literal percent sign, a space,
    // sub-delimiters, other ASCII punctuation, a multi-byte UTF-8 sequence and control bytes.
    const std::vector<std::string> texts = {
        "Pw0rd-._~Z9", "p@ss", "a:b/c?d#e[f]g", "100%", "%41", "sp ace", "!$&'()*+,;=",
        "\"<>\\^`{|}", "h\xc3\xa9llo", "\x01\x7f",
    };
    // Unreserved characters pass through untouched.
    EXPECT_EQ(EncodeUriUserinfo("Pw0rd-._~Z9"), "Pw0rd-._~Z9");
    // Worked example: '@' becomes %40, ':' becomes %3A, '/' becomes %2F and '%' becomes %25, so
    // none of them can end or split the userinfo.
    EXPECT_EQ(EncodeUriUserinfo("p@ss:/%"), "p%40ss%3A%2F%25");
    for (const std::string& t : texts) {
        // The user is "u" + t, so it differs from the password and a swap of the two would be
        // caught.
        std::string uri_text = "mongodb://" + EncodeUriUserinfo("u" + t) + ":" +
                               EncodeUriUserinfo(t) + "@127.0.0.1:1/db?authSource=admin";
        bson_error_t error;
        // Returns null and fills error when the text does not parse, which the assertion reports
        // with the URI.
        mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
        ASSERT_NE(uri, nullptr) << uri_text << ": " << error.message;
        EXPECT_EQ(std::string(mongoc_uri_get_username(uri)), "u" + t) << uri_text;
        EXPECT_EQ(std::string(mongoc_uri_get_password(uri)), t) << uri_text;
        const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri);
        ASSERT_NE(hosts, nullptr);
        EXPECT_STREQ(hosts->host, "127.0.0.1");
        EXPECT_EQ(hosts->next, nullptr);
        // The URI is freed on each pass, after the checks that read from it.
        mongoc_uri_destroy(uri);
    }
}

// Init, which starts the logger and builds the client (nothing is sent to a
// server before the first flush, so no server is needed here).
class DocSinkInit : public ::testing::Test {
protected:
    // mkdtemp fills the XXXXXX in place, so the template must be a writable array; each test gets
    // its own empty directory.
    void SetUp() override {
        char tmpl[] = "/tmp/doc_sink_param_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The sink is closed before its log directory is deleted; the rm must succeed or the test
    // fails.
    void TearDown() override {
        sink_.Close("ch", "udf");
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Prepends log_path pointing at the test's directory, so every log file lands there; members
    // is a fragment without braces.
    std::string param(const std::string& members) {
        return "{\"log_path\":\"" + dir_ + "\"," + members + "}";
    }
    // Tests call this before listing files, so the logger has written by the time the names are
    // read.
    std::string logText(const std::string& wanted) { return WaitForLogText(dir_, wanted); }
    // Names starting with '.' are skipped, which drops "." and "..".
    std::vector<std::string> files() {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        }
        closedir(d);
        return out;
    }

    std::string dir_;
    CEventMongo sink_;
};

// Worked example: udf name sink1 and job "job7@node2" give a file starting "sink1-doc_sink-job7.",
// the job cut at its '@'.
TEST_F(DocSinkInit, DefaultLogNameAndStartLine) {
    ASSERT_FALSE(sink_.Init("ch", "sink1", param(R"("mongo_url":"127.0.0.1:1")"), "job7@node2",
                            SourceType::S_Mysql, false))
        << sink_.getErr();
    std::string log = logText("init ok ...");
    EXPECT_NE(log.find("doc_sink plugin udf_name sink1 init ok ..."), std::string::npos) << log;
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(names[0].rfind("sink1-doc_sink-job7.", 0), 0u) << names[0];
}

// A log_name in the parameter replaces the derived name, so the file starts "mine.".
TEST_F(DocSinkInit, LogNameFromParamAndJobWithoutAt) {
    ASSERT_FALSE(sink_.Init("ch", "s", param(R"("log_name":"mine","mongo_url":"127.0.0.1:1")"),
                            "job9", SourceType::S_Mysql, true));
    logText("init ok");
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("mine.", 0), 0u) << names[0];
}

// With no mongo_url, Init fails before any logger starts.
TEST_F(DocSinkInit, RejectedParamStartsNoLogger) {
    EXPECT_TRUE(sink_.Init("ch", "s", param(R"("log_name":"x")"), "j", SourceType::S_Mysql, false));
    EXPECT_STREQ(sink_.getErr(), "miss mongo_url in the plugin param");
    // There is no log text to wait for here, so a fixed 100 ms pause gives a logger time to create
    // a file before the directory is checked.
    usleep(100000);
    EXPECT_TRUE(files().empty());
}

// An empty address makes the URI unparseable; the error must show the user but put a mask between
// "bob:" and "@" instead of the password, both in getErr and in the CRIT log line.
TEST_F(DocSinkInit, BadUriFailsWithoutShowingThePassword) {
    EXPECT_TRUE(sink_.Init("ch", "s",
                           param(R"("mongo_url":"","mongo_user":"bob","mongo_passwd":"Pw0rdZ9")"),
                           "j", SourceType::S_Mysql, false));
    std::string err = sink_.getErr();
    EXPECT_EQ(err.rfind("failed to parse URI: mongodb://bob:", 0), 0u) << err;
    EXPECT_NE(err.find("@, error message: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Pw0rdZ9"), std::string::npos) << err;
    std::string log = logText("failed to parse URI");
    EXPECT_NE(log.find("[CRIT]"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to parse URI: mongodb://bob:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Pw0rdZ9"), std::string::npos) << log;
}

TEST_F(DocSinkInit, UriWithoutPasswordCarriesNoCredentials) {
    // With a user but no password the URI is the scheme and the address alone.
    EXPECT_TRUE(sink_.Init("ch", "s", param(R"("mongo_url":"","mongo_user":"bob")"), "j",
                           SourceType::S_Mysql, false));
    std::string err = sink_.getErr();
    EXPECT_EQ(err.rfind("failed to parse URI: mongodb://, error message: ", 0), 0u) << err;
}

// The user is shown percent-encoded and the password as six stars; the loop checks that neither
// raw nor encoded pieces of the password appear.
TEST_F(DocSinkInit, BadUriShowsTheEncodedUserAndNoPassword) {
    EXPECT_TRUE(sink_.Init("ch", "s",
                           param(R"("mongo_url":"","mongo_user":"b@b","mongo_passwd":"p@ss:w/rd")"),
                           "j", SourceType::S_Mysql, false));
    std::string err = sink_.getErr();
    EXPECT_EQ(err.rfind("failed to parse URI: mongodb://b%40b:******@, error message: ", 0), 0u)
        << err;
    for (const char* part : {"p@ss", "ss:w", "w/rd", "p%40ss", "w%2Frd"}) {
        EXPECT_EQ(err.find(part), std::string::npos) << err;
    }
}

// The driver refuses the X509 mechanism alongside a password; the error shows the masked
// credentials followed by the address and its options.
TEST_F(DocSinkInit, RefusedOptionsKeepThePasswordHidden) {
    // An address with options the driver refuses together with a password.
    EXPECT_TRUE(sink_.Init("ch", "s",
                           param(R"("mongo_url":"h:1/?authMechanism=MONGODB-X509","mongo_user":"bob",)"
                                 R"("mongo_passwd":"Pw0rdZ9")"),
                           "j", SourceType::S_Mysql, false));
    std::string err = sink_.getErr();
    EXPECT_EQ(err.rfind("failed to parse URI: mongodb://bob:", 0), 0u) << err;
    EXPECT_NE(err.find("@h:1/?authMechanism=MONGODB-X509, error message: "), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Pw0rdZ9"), std::string::npos) << err;
}

// Passes only if Close works with no client built, a second Close is accepted, and Destroy returns
// on a null pointer.
TEST(DocSinkLifecycle, CloseWithoutClientAndNullDestroy) {
    CDispatchEvent* p = Create();
    ASSERT_NE(p, nullptr);
    p->AddSkipGtid("uuid:1-5");
    p->Close("ch", "udf");
    p->Close("ch", "udf");
    Destroy(p);
    Destroy(nullptr);
}

}  // namespace
}  // namespace tovrin

// The host's assertion routine, which the event code imports.
namespace tovrin {
// A false condition aborts the whole test process at once rather than letting the code go on.
void cdc_assert(bool cond) {
    if (!cond) abort();
}
}  // namespace tovrin
