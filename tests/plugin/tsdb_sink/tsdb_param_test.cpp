// The sink's JSON parameter, its remap rules and its sub-table name patterns.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "plugin/tsdb_sink/tsdb_sink.h"

namespace tovrin {
namespace {

// Every required member. The password text "s3cret" is what each parameter case checks the error
// text for.
const std::string kConn = R"("hostaddr":"h1","port":"6030","user":"u","password":"s3cret")";

// fails is what parse returns: true when it refuses the parameter.
struct ParamCase {
    const char* name;
    std::string param;
    bool fails;
    std::string err;  // exact error text when it fails
};

// Lets gtest print a failing case by its name.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

// Parameterized over ParamCase; each case parses its text into a new TdConfig.
class TdConfigErrors : public ::testing::TestWithParam<ParamCase> {};

TEST_P(TdConfigErrors, Parse) {
    const ParamCase& c = GetParam();
    TdConfig conf;
    // On success getErr must be empty, so a case with fails false also asserts an err of "".
    EXPECT_EQ(conf.parse(c.param), c.fails) << conf.getErr();
    EXPECT_EQ(std::string(conf.getErr()), c.err);
    // Whatever went wrong, the password never shows in the error text.
    EXPECT_EQ(std::string(conf.getErr()).find("s3cret"), std::string::npos);
}

// Cases are named by their name member, which gtest requires to be unique and made of letters,
// digits and underscores. Offsets count from 0. In not_json, the "}" after the last comma sits at
// 36. In trailing_text, kConn is 60 characters long, so "{" and "}" take 0 and 61, the blank 62
// and the "x" 63. In port_line_feed the JSON escape gives a real line feed, which the error shows
// escaped again as \n. In remap_no_dot the second rule is quoted with its leading blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, TdConfigErrors,
    ::testing::Values(
        ParamCase{"minimal", "{" + kConn + "}", false, ""},
        ParamCase{"no_hostaddr", R"({"port":"1","user":"u","password":"p"})", true,
                  "miss hostaddr in the plugin param"},
        ParamCase{"no_port", R"({"hostaddr":"h","user":"u","password":"p"})", true,
                  "miss port in the plugin param"},
        ParamCase{"no_user", R"({"hostaddr":"h","port":"1","password":"p"})", true,
                  "miss user in the plugin param"},
        ParamCase{"no_password", R"({"hostaddr":"h","port":"1","user":"u"})", true,
                  "miss password in the plugin param"},
        // Not JSON: the text (password included) is left out, the position given.
        ParamCase{"not_json", R"({"hostaddr":"h","password":"s3cret",})", true,
                  "parse param failed: 4 at offset 36 (Missing a name for object member.)\n"},
        ParamCase{"trailing_text", "{" + kConn + "} x", true,
                  "parse param failed: 2 at offset 63 (The document root must not be followed "
                  "by other values.)\n"},
        ParamCase{"not_object", R"(["s3cret"])", true, "plugin param is not a JSON object"},
        ParamCase{"port_number", R"({"hostaddr":"h","port":6030,"user":"u","password":"p"})",
                  true, "member port of the plugin param is not a string"},
        // The port: 1 to 65535 in decimal digits, nothing else; the client
        // would otherwise connect to another port (its low 16 bits, or its
        // default for a text without digits).
        ParamCase{"port_beyond_16_bits", R"({"hostaddr":"h","port":"70000","user":"u","password":"p"})",
                  true, "port \"70000\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_65536", R"({"hostaddr":"h","port":"65536","user":"u","password":"p"})",
                  true, "port \"65536\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_negative", R"({"hostaddr":"h","port":"-1","user":"u","password":"p"})",
                  true, "port \"-1\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_zero", R"({"hostaddr":"h","port":"0","user":"u","password":"p"})",
                  true, "port \"0\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_text", R"({"hostaddr":"h","port":"abc","user":"u","password":"p"})",
                  true, "port \"abc\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_empty", R"({"hostaddr":"h","port":"","user":"u","password":"p"})",
                  true, "port \"\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_trailing_text", R"({"hostaddr":"h","port":"6030x","user":"u","password":"p"})",
                  true, "port \"6030x\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_blanks", R"({"hostaddr":"h","port":" 6030","user":"u","password":"p"})",
                  true, "port \" 6030\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_plus", R"({"hostaddr":"h","port":"+6030","user":"u","password":"p"})",
                  true, "port \"+6030\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_far_beyond", R"({"hostaddr":"h","port":"18446744073709557646","user":"u","password":"p"})",
                  true, "port \"18446744073709557646\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_line_feed", R"({"hostaddr":"h","port":"1\n2","user":"u","password":"p"})",
                  true, "port \"1\\n2\" is invalid: it must be a decimal number of 1 to 65535"},
        ParamCase{"port_edges_accepted", R"({"hostaddr":"h","port":"00065535","user":"u","password":"p"})",
                  false, ""},
        ParamCase{"password_number",
                  R"({"hostaddr":"h","port":"1","user":"u","password":12})", true,
                  "member password of the plugin param is not a string"},
        ParamCase{"remap_no_arrow", "{" + kConn + R"(,"remap_rules":"a.b"})", true,
                  "remap_rule a.b format is wrong"},
        ParamCase{"remap_no_dot", "{" + kConn + R"(,"remap_rules":"x.y=>z.w, a.b=>c"})", true,
                  "remap_rule  a.b=>c format is wrong"},
        ParamCase{"remap_three_parts", "{" + kConn + R"(,"remap_rules":"a.b=>c.d.e"})", true,
                  "remap_rule a.b=>c.d.e format is wrong"},
        ParamCase{"remap_two_arrows", "{" + kConn + R"(,"remap_rules":"a=>b=>c.d"})", true,
                  "remap_rule a=>b=>c.d format is wrong"},
        ParamCase{"retry_zero", "{" + kConn + R"(,"failed_retry_num":"0"})", true,
                  "failed_retry_num \"0\" is invalid: it must be a number of 1 or more"},
        ParamCase{"retry_negative", "{" + kConn + R"(,"failed_retry_num":"-2"})", true,
                  "failed_retry_num \"-2\" is invalid: it must be a number of 1 or more"},
        ParamCase{"retry_text", "{" + kConn + R"(,"failed_retry_num":"many"})", true,
                  "failed_retry_num \"many\" is invalid: it must be a number of 1 or more"},
        ParamCase{"sub_tables_not_array", "{" + kConn + R"(,"sub_tables":{}})", true,
                  "member sub_tables of the plugin param is not an array"},
        ParamCase{"sub_tables_elem_missing",
                  "{" + kConn + R"(,"sub_tables":[{"dt":"d.st","tags":"loc"}]})", true,
                  "sub_tables element 0 must be an object with the string members dt, tags "
                  "and gen_regex"},
        ParamCase{"sub_tables_elem_not_object", "{" + kConn + R"(,"sub_tables":["x"]})", true,
                  "sub_tables element 0 must be an object with the string members dt, tags "
                  "and gen_regex"},
        ParamCase{"pattern_unknown_tag",
                  "{" + kConn +
                      R"(,"sub_tables":[{"dt":"d.st","tags":"loc","gen_regex":"s_${grp}"}]})",
                  true,
                  "sub_tables element 0 (dt d.st): gen_regex s_${grp} names the tag grp, which "
                  "is not among its tags"},
        ParamCase{"pattern_tag_only",
                  "{" + kConn +
                      R"(,"sub_tables":[{"dt":"d.st","tags":"loc","gen_regex":"${loc}"}]})",
                  true,
                  "sub_tables element 0 (dt d.st): gen_regex ${loc} is wrong: it must begin "
                  "with text before the first ${tag} (expected the form text${tag}text${tag}...)"},
        // Fixed text that no sub-table name may hold: every row would be refused.
        ParamCase{"pattern_text_with_dot",
                  "{" + kConn +
                      R"(,"sub_tables":[{"dt":"d.st","tags":"loc","gen_regex":"d.s_${loc}"}]})",
                  true,
                  "sub_tables element 0 (dt d.st): gen_regex d.s_${loc} is wrong: its text \"d.s_\" "
                  "may hold only letters, digits and underscores"},
        ParamCase{"pattern_text_with_dash",
                  "{" + kConn +
                      R"(,"sub_tables":[{"dt":"d.st","tags":"loc","gen_regex":"s-${loc}"}]})",
                  true,
                  "sub_tables element 0 (dt d.st): gen_regex s-${loc} is wrong: its text \"s-\" "
                  "may hold only letters, digits and underscores"},
        ParamCase{"pattern_text_with_dollar_and_brace",
                  "{" + kConn +
                      R"(,"sub_tables":[{"dt":"d.st","tags":"loc","gen_regex":"a$b}_${loc}"}]})",
                  true,
                  "sub_tables element 0 (dt d.st): gen_regex a$b}_${loc} is wrong: its text \"a$b}_\" "
                  "may hold only letters, digits and underscores"},
        ParamCase{"pattern_second_text_with_blank",
                  "{" + kConn +
                      R"(,"sub_tables":[{"dt":"d.st","tags":"t1,t2","gen_regex":"a${t1} ${t2}"}]})",
                  true,
                  "sub_tables element 0 (dt d.st): gen_regex a${t1} ${t2} is wrong: its text \" \" "
                  "may hold only letters, digits and underscores"}),
    [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.name); });

// The first parse shows every default. The second sets every key, with log_size written as text
// that the port check would refuse, yet it is read as 20.
TEST(TdConfig, DefaultsAndEveryKey) {
    TdConfig conf;
    ASSERT_FALSE(conf.parse("{" + kConn + "}")) << conf.getErr();
    EXPECT_EQ(conf.log_path_, "../log");
    EXPECT_EQ(conf.log_name_, "");
    EXPECT_EQ(conf.log_size_, 500);
    EXPECT_EQ(conf.hostaddr_, "h1");
    EXPECT_EQ(conf.port_, 6030);
    EXPECT_EQ(conf.user_, "u");
    EXPECT_EQ(conf.pwd_, "s3cret");
    EXPECT_EQ(conf.db_, "");
    EXPECT_EQ(conf.batch_wr_num_, 4);
    EXPECT_EQ(conf.retry_num_, 3);
    EXPECT_TRUE(conf.remap_rules_.empty());
    EXPECT_TRUE(conf.sub_params_.empty());

    ASSERT_FALSE(conf.parse(R"({"log_path":"/tmp/l","log_name":"n","log_size":" 20x",
        "hostaddr":"h2","port":"65535","user":"u2","password":"p2","database":"db",
        "batch_wr_num":"9","failed_retry_num":"5"})"))
        << conf.getErr();
    EXPECT_EQ(conf.log_path_, "/tmp/l");
    EXPECT_EQ(conf.log_name_, "n");
    EXPECT_EQ(conf.log_size_, 20);  // decimal text read like atoi
    EXPECT_EQ(conf.port_, 65535);
    EXPECT_EQ(conf.db_, "db");
    EXPECT_EQ(conf.batch_wr_num_, 9);
    EXPECT_EQ(conf.retry_num_, 5);

    // Absent keys keep what an earlier parse stored, except log_path/log_size.
    ASSERT_FALSE(conf.parse("{" + kConn + "}"));
    // A TdConfig reused for a new parameter therefore keeps its database, log name and retry count
    // unless the new parameter names them.
    EXPECT_EQ(conf.log_path_, "../log");
    EXPECT_EQ(conf.log_size_, 500);
    EXPECT_EQ(conf.log_name_, "n");
    EXPECT_EQ(conf.db_, "db");
    EXPECT_EQ(conf.retry_num_, 5);
}

// parse stops at the first fault: hostaddr and port, read before the missing user, stay stored.
TEST(TdConfig, FailureKeepsWhatWasStored) {
    TdConfig conf;
    EXPECT_TRUE(conf.parse(R"({"hostaddr":"h","port":"7","password":"p"})"));
    EXPECT_STREQ(conf.getErr(), "miss user in the plugin param");
    EXPECT_EQ(conf.hostaddr_, "h");
    EXPECT_EQ(conf.port_, 7);

    // Rules are read left to right. a.b=>c.d is stored before "bad" is refused, and e.f=>g.h after
    // it is never stored, so one rule remains.
    EXPECT_TRUE(conf.parse("{" + kConn + R"(,"remap_rules":"a.b=>c.d,bad,e.f=>g.h"})"));
    EXPECT_EQ(conf.remap_rules_.size(), 1u);
    EXPECT_EQ(conf.remap_rules_.count("a.b"), 1u);
}

// The rule list is split at commas, and blanks around pieces and arrows are dropped. An empty
// piece between two commas is skipped rather than refused.
TEST(TdConfig, RemapRules) {
    TdConfig conf;
    ASSERT_FALSE(conf.parse("{" + kConn +
                            R"(,"remap_rules":"db1.t1 => db2.t2, db3.* => db4.x,,a.b=>c.d=>,)"
                            R"(=>e.f,k.l=>m..n,a.b=>c2.d2"})"))
        << conf.getErr();
    using T = std::tuple<std::string, std::string>;
    // Seven pieces, one of them empty and two sharing the key a.b, leave five rules.
    EXPECT_EQ(conf.remap_rules_.size(), 5u);
    EXPECT_EQ(conf.remap_rules_.at("db1.t1"), T("db2", "t2"));
    EXPECT_EQ(conf.remap_rules_.at("db3.*"), T("db4", "x"));
    EXPECT_EQ(conf.remap_rules_.at("a.b"), T("c2", "d2"));  // the later rule wins
    // A rule with nothing before its arrow is kept under the empty key.
    EXPECT_EQ(conf.remap_rules_.at(""), T("e", "f"));
    // The empty part between the two dots of m..n is not counted, so the target still splits into
    // two names, unlike c.d.e in remap_three_parts.
    EXPECT_EQ(conf.remap_rules_.at("k.l"), T("m", "n"));
}

// Tags are split at commas and trimmed. A zero-length piece (",,") is dropped, while a piece of
// blanks (", ,") is kept as an empty tag, as the second element shows.
TEST(TdConfig, SubTables) {
    TdConfig conf;
    ASSERT_FALSE(conf.parse("{" + kConn + R"(,"sub_tables":[
        {"dt":"d.st","tags":"t1, t2 ,,t3","gen_regex":"d_${t1}_${t2}"},
        {"dt":" d.sp ","tags":"t1, ,t2","gen_regex":"s_${t1}"}]})"))
        << conf.getErr();
    using P = std::tuple<std::string, int>;
    const TdSubParam& st = conf.sub_params_.at("d.st");
    EXPECT_EQ(st.tags_, (std::vector<std::string>{"t1", "t2", "t3"}));
    // A pattern becomes alternating pairs, 0 for fixed text and 1 for a tag name: d_${t1}_${t2}
    // gives d_, t1, _, t2.
    EXPECT_EQ(st.gen_regex_, (std::vector<P>{P("d_", 0), P("t1", 1), P("_", 0), P("t2", 1)}));
    const TdSubParam& sp = conf.sub_params_.at(" d.sp ");  // kept with its blanks
    EXPECT_EQ(sp.tags_, (std::vector<std::string>{"t1", "", "t2"}));
    EXPECT_EQ(sp.gen_regex_, (std::vector<P>{P("s_", 0), P("t1", 1)}));

    // A later element with the same dt replaces the rule whole.
    ASSERT_FALSE(conf.parse("{" + kConn +
                            R"(,"sub_tables":[{"dt":"d.st","tags":"x","gen_regex":"n${x}"}]})"));
    // The old tags t1, t2 and t3 do not survive alongside x.
    EXPECT_EQ(conf.sub_params_.at("d.st").tags_, (std::vector<std::string>{"x"}));
    EXPECT_EQ(conf.sub_params_.at("d.st").gen_regex_, (std::vector<P>{P("n", 0), P("x", 1)}));
}

// Patterns that would give an empty or silently shortened sub-table name.
TEST(TdConfig, NamePatternsOfOtherForms) {
    // Each one breaks a rule of the form: no text or no tag at all, a tag first, two tags with no
    // text between them, text after the last tag, an unclosed ${, an empty tag name, a ${ inside a
    // tag name, and a trailing ${.
    const char* bad[] = {"",         "plain",      "${t1}",        "a${t1}${t2}", "a${t1}_tail",
                         "a${t1",    "a${}b${t1}", "a${b${t1}",    "a${t1}b${"};
    for (const char* pattern : bad) {
        TdConfig conf;
        TdSubParam sub;
        sub.tags_ = {"t1", "t2"};
        // It is called directly with the tags t1 and t2 already set, so each pattern is judged on
        // its form alone; true means refused.
        EXPECT_TRUE(conf.parseGenSubRegex(sub, pattern)) << pattern;
        EXPECT_NE(std::string(conf.getErr()).find("gen_regex"), std::string::npos) << pattern;
        // Nothing parsed before the fault is left behind; for example, a${t1}_tail leaves no a and
        // t1 pairs.
        EXPECT_TRUE(sub.gen_regex_.empty()) << pattern;
    }
}

// Appends s to b as one piece. The StrWithLen is kept in pieces, which the caller keeps until it
// is done with b.
BufStr* MakeText(const std::string& s, BufStr* b, std::vector<StrWithLen>& pieces) {
    pieces.emplace_back();
    pieces.back().InitStr(s);
    b->Append(pieces.back());
    return b;
}

// The lookup yields false when a rule applies and writes the target: db.table for a table, the db
// alone otherwise. A db.* rule keeps the source table name, so db1.t9 becomes db2.t9 and the x is
// unused. With rules but no match, the buffer holds db9.*. A rule key without a dot never matches
// (nodot), and with no rules the buffer stays empty.
TEST(TdConfig, GetRemapDbTable) {
    struct Case {
        std::string rules;
        std::string db, tb;
        bool is_table;
        bool result;
        std::string out;
    } cases[] = {
        {"db1.t1=>db2.t2", "db1", "t1", true, false, "db2.t2"},
        {"db1.*=>db2.x", "db1", "t9", true, false, "db2.t9"},
        {"db1.t1=>db2.t2", "db1", "t1", false, false, "db2"},
        {"db1.*=>db2.x", "db1", "t9", false, false, "db2"},
        {"db1.t1=>db2.t2", "db9", "t1", true, true, "db9.*"},
        {"nodot=>db2.x", "nodot", "t", false, true, "nodot"},
        {"", "db1", "t1", true, true, ""},
    };
    // A fresh TdConfig per case, so rules from one case never reach the next.
    for (const Case& c : cases) {
        TdConfig conf;
        std::string param = "{" + kConn;
        // Without rules the member is left out entirely, not given as an empty string.
        if (!c.rules.empty()) param += R"(,"remap_rules":")" + c.rules + "\"";
        ASSERT_FALSE(conf.parse(param + "}")) << conf.getErr();
        std::string db = c.db, tb = c.tb;
        std::vector<StrWithLen> pieces;
        // With room reserved for both pieces, adding the second does not move the first after dbs
        // has taken it.
        pieces.reserve(2);
        BufStr dbs, tbs;
        MakeText(db, &dbs, pieces);
        MakeText(tb, &tbs, pieces);
        DynamicStr buf;
        EXPECT_EQ(conf.getRemapDbTable(dbs, tbs, &buf, c.is_table), c.result) << c.rules;
        EXPECT_EQ(buf.toString(), c.out) << c.rules;
    }
}

}  // namespace
}  // namespace tovrin
