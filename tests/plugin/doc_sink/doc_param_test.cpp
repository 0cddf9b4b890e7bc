// The sink's parameter, parsed directly.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "plugin/doc_sink/doc_param.h"

namespace tovrin {
namespace {

// One row of the parse table: the parameter text, whether parse must report failure, and the value
// every MongoConf field must hold afterwards. The fields are checked even when parse fails, so
// settings applied before the failure are pinned down too.
struct ParamCase {
    const char* name;
    std::string param;
    bool fails;
    std::string err;  // exact error text when it fails ("" = not checked)
    std::string log_path, log_name;
    // A log_size of -1 switches that field's check off, for rows that fail before the parser has
    // given log_size_ a definite value.
    int log_size, batch;
    std::string url, user, pwd, database;
};

// Lets googletest name a failing row by its name field instead of dumping the struct's bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class DocSinkConfTable : public ::testing::TestWithParam<ParamCase> {};

TEST_P(DocSinkConfTable, Parse) {
    const ParamCase& c = GetParam();
    MongoConf conf;
    // parse returns true on failure, so its result is compared with fails directly; the error text
    // is streamed out so a mismatch shows the reason.
    EXPECT_EQ(conf.parse(c.param), c.fails) << conf.getErr();
    if (c.fails && !c.err.empty()) {
        EXPECT_EQ(std::string(conf.getErr()), c.err);
    }
    // Rows that leave err empty still demand some non-empty error text whenever they fail.
    if (c.fails && c.err.empty()) {
        EXPECT_STRNE(conf.getErr(), "");
    }
    EXPECT_EQ(conf.log_path_, c.log_path);
    EXPECT_EQ(conf.log_name_, c.log_name);
    if (c.log_size >= 0) {
        EXPECT_EQ(conf.log_size_, c.log_size);
    }
    // Checked on every row: in not_json and array_root it must still be 1000, the value a fresh
    // MongoConf holds before any member is read, while log_path_ is still empty there.
    EXPECT_EQ(conf.batch_wr_num_, c.batch);
    EXPECT_EQ(conf.mongo_url_, c.url);
    EXPECT_EQ(conf.mongo_user_, c.user);
    EXPECT_EQ(conf.mongo_pwd_, c.pwd);
    EXPECT_EQ(conf.mongo_database_, c.database);
}

// A member without braces, spliced into the objects below; the address is only text here and
// nothing connects to it.
const std::string kUrl = R"("mongo_url":"127.0.0.1:27017")";

// The lambda turns each row's name into the test-name suffix, so names must be unique and use only
// letters, digits and underscores. Worked offset for trailing_garbage: "{" + kUrl + "}" spans
// offsets 0 to 30, the blank at 31 is skipped, and the stray x at 32 is the offset the error
// reports.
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

// Two parses on one MongoConf show which fields a later parse without the key sets back to
// defaults and which it leaves as the earlier parse set them.
TEST(DocSinkConf, AbsentKeysKeepOrResetAcrossParses) {
    MongoConf conf;
    ASSERT_FALSE(conf.parse(R"({"log_path":"/a","log_name":"n","log_size":"9","batch_wr_num_":"5",)"
                            R"("mongo_url":"h:1","mongo_user":"u","mongo_passwd":"p","mongo_database":"d"})"));
    // Only the url this time, so every other field shows its reset-or-keep rule below.
    ASSERT_FALSE(conf.parse(R"({"mongo_url":"h:2"})"));
    EXPECT_EQ(conf.log_path_, "../log");  // reset
    EXPECT_EQ(conf.log_size_, 500);       // reset
    EXPECT_EQ(conf.log_name_, "n");       // kept
    EXPECT_EQ(conf.batch_wr_num_, 5);     // kept
    EXPECT_EQ(conf.mongo_url_, "h:2");
    // The three credential fields are cleared to empty rather than kept from the first parse.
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
    // Each case pairs malformed text holding a password with the exact error it must give; that
    // error carries only a code, an offset and the parser's message.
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
        // A fresh MongoConf per case, so no earlier case's state can affect the error text.
        MongoConf conf;
        // true here means the parse failed, which every case must do.
        EXPECT_TRUE(conf.parse(c.param));
        EXPECT_EQ(std::string(conf.getErr()), c.err) << c.param;
    }
}

}  // namespace
}  // namespace tovrin
