// The CDC host queries, called in-process against the fake CDC host.
#include "cdc_query.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "log_text.h"
#include "reply_mask.h"
#include "sync_globals.h"
#include "tools/fake_cdc_host.h"

namespace {

using prog_test::FakeCdcHost;
using prog_test::Job;
using prog_test::JsonStr;
using prog_test::OtherPlugin;
using prog_test::SqlSinkPlugin;

// Captures what the module's logger writes during one case.
class LogCapture {
public:
    // Each capture starts the logger on a fresh directory, so the lines read back later come only
    // from queries run while this object lives.
    LogCapture() : dir_(prog_test::FreshDir("cdc_query_log")) {
        asynclog::initialize(asynclog::GuaranteedLogger(), dir_, "/captured", 500);
    }
    // Hands the logger over to another file, waits until everything logged
    // so far is written out, and returns the CRIT messages.  Every line names the
    // query that wrote it.
    std::vector<std::string> Crit() {
        // Moving the logger to another file first means the captured file stops growing before it
        // is read. The wait of up to one minute then flushes whatever the queries queued before
        // the switch.
        asynclog::initialize(asynclog::GuaranteedLogger(), dir_, "/after", 500);
        asynclog::write_out_queued(std::chrono::minutes(1));
        // The prefix selects the file opened by the constructor, not the "/after" file that takes
        // writes from now on.
        std::vector<prog_test::LogLine> lines = prog_test::ReadLog(dir_, "captured.");
        for (const prog_test::LogLine& l : lines) {
            // Any line from another function fails the case, even if it is not CRIT, so the
            // queries must be the only writers.
            EXPECT_TRUE(l.function == "CdcMasterServer" || l.function == "CdcDumpParamById")
                << l.function << ": " << l.message;
        }
        return prog_test::Messages(lines, "CRIT");
    }

private:
    // Shared by the constructor and Crit, so both the switch and the read use the same directory.
    std::string dir_;
};

// The queries leave their results in these globals. Clearing them keeps one case's source or
// targets from being seen by the next; SqlParam() is the value a failed query must leave in the
// source.
void ResetGlobals() {
    src_db_param = SqlParam();
    dst_db_params.clear();
    compare_dts.clear();
}

class CdcQuery : public ::testing::Test {
protected:
    // One fake host serves the whole suite, so every case configures it with Configure or
    // ServeJobs before running. SetUp resets only the globals, not the host.
    static void SetUpTestSuite() { host_ = std::make_unique<FakeCdcHost>(); }
    static void TearDownTestSuite() { host_.reset(); }
    void SetUp() override { ResetGlobals(); }

    // Runs both queries as main does; true when either failed.
    bool Run(const std::string& job_id) {
        std::string master;
        // If the leader query fails, the jobs query is never sent, so such failures log only the
        // leader line. On success, master carries the address the second query uses.
        if (CdcMasterServer(host_->Address(), master)) return true;
        return CdcDumpParamById(master, job_id);
    }

    static std::unique_ptr<FakeCdcHost> host_;
};

std::unique_ptr<FakeCdcHost> CdcQuery::host_;

const std::string kSrc = "10.0.0.1:3306";

TEST_F(CdcQuery, SendsTheFixedBodiesAndAsksTheLeaderItNamed) {
    // A second host acts as the leader. The suite host names it in its get_leader reply, so the
    // jobs request must reach the named address and not the one first asked.
    FakeCdcHost leader;
    leader.ServeJobs({Job("j1", "0", kSrc, "u", "p", "db.t", {SqlSinkPlugin("h", "1", "u", "p")})});
    host_->Configure("{\"get_leader\":{\"leader\":" + JsonStr(leader.Address()) + "}}");
    // The shared host keeps bodies from earlier cases, so only the one added by this query is
    // checked.
    const size_t before = host_->RequestBodies().size();
    std::string master;
    ASSERT_FALSE(CdcMasterServer(host_->Address(), master));
    EXPECT_EQ(master, leader.Address());
    ASSERT_FALSE(CdcDumpParamById(master, "j1"));

    const std::string leader_body =
        "{\"version\":\"1.0\",\"job_id\":\"\",\"job_type\":\"get_leader\","
        "\"timestamp\":\"1435749309\",\"user_name\":\"tovrin_test\"}";
    const std::string jobs_body =
        "{\"version\":\"1.0\",\"job_id\":\"\",\"job_type\":\"list_dump_jobs\","
        "\"timestamp\":\"1435749309\",\"user_name\":\"tovrin_test\"}";
    // The two bodies differ only in job_type: "list_dump_jobs" has 14 letters and "get_leader" has
    // 10, so the lengths are 108 and 104. Pinning them makes the Content-Length of 108 checked
    // below follow from the body itself.
    ASSERT_EQ(leader_body.size(), 104u);
    ASSERT_EQ(jobs_body.size(), 108u);
    std::vector<std::string> first = host_->RequestBodies();
    ASSERT_EQ(first.size(), before + 1);
    EXPECT_EQ(first.back(), leader_body);
    ASSERT_EQ(leader.RequestBodies(), std::vector<std::string>{jobs_body});
    // The head is checked whole: the POST path, the form content type, and a Content-Length equal
    // to jobs_body's 108 bytes.
    const std::string head = leader.RequestHeads().at(0);
    EXPECT_EQ(head,
              "POST /HttpService/Emit HTTP/1.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 108");
}

TEST_F(CdcQuery, FillsSourceAndSqlTargetsInPluginOrder) {
    // Another job comes first and a second "j1" comes last. The expected values show the first
    // match wins, later duplicates are ignored, and only sql_sink plugins become targets, in
    // plugin order, skipping mq_sink.
    host_->ServeJobs({
        Job("other", "0", "x:1", "xu", "xp", "x.t", {SqlSinkPlugin("never", "9", "n", "n")}),
        Job("j1", "0", kSrc, "src_user", "src pw", "a.t1,b.*",
            {SqlSinkPlugin("10.0.0.2", "3307", "u2", "p2"), OtherPlugin("mq_sink"),
             SqlSinkPlugin("dst3.example", "3308", "u3", "p\"3")}),
        Job("j1", "0", "dup:1", "d", "d", "d.d", {SqlSinkPlugin("dup", "1", "d", "d")}),
    });
    ASSERT_FALSE(Run("j1"));
    // The fifth field is the is_tovrin flag. A target gets "hostaddr:port" as its address, an
    // empty table text and a false flag, and a password with a quote comes through the JSON
    // escaping unchanged.
    EXPECT_EQ(src_db_param, SqlParam(kSrc, "src_user", "src pw", "a.t1,b.*", false));
    ASSERT_EQ(dst_db_params.size(), 2u);
    EXPECT_EQ(dst_db_params[0], SqlParam("10.0.0.2:3307", "u2", "p2", "", false));
    EXPECT_EQ(dst_db_params[1], SqlParam("dst3.example:3308", "u3", "p\"3", "", false));
}

TEST_F(CdcQuery, EmptyWantedIdMatchesAJobWithAnEmptyId) {
    // An empty wanted id skips "j1" and takes the job whose id is empty, so the source becomes
    // b:2.
    host_->ServeJobs({Job("j1", "0", "a:1", "u", "p", "t1", {SqlSinkPlugin("h", "1", "u", "p")}),
                      Job("", "0", "b:2", "u", "p", "t2", {SqlSinkPlugin("h", "2", "u", "p")})});
    ASSERT_FALSE(Run(""));
    EXPECT_EQ(std::get<0>(src_db_param), "b:2");
}

TEST_F(CdcQuery, IsTovrinFlagReadsLikeAtoi) {
    struct {
        const char* text;  // null: member absent
        bool flag;
    } cases[] = {{nullptr, true}, {"0", false}, {"1", true},   {"7", true},
                 {"-2", true},    {" 3x", true}, {"yes", false}, {"", false},
                 {"00", false},   {"-0", false}, {"99999999999999999999", true}};
    for (const auto& c : cases) {
        // The loop runs inside one test, so SetUp does not reset between cases; without this,
        // at(0) could read an earlier case's target.
        ResetGlobals();
        host_->ServeJobs({Job("j", c.text, kSrc, "u", "p", "t", {SqlSinkPlugin("h", "1", "u", "p")})});
        ASSERT_FALSE(Run("j")) << (c.text ? c.text : "(absent)");
        EXPECT_EQ(std::get<4>(src_db_param), c.flag) << (c.text ? c.text : "(absent)");
        EXPECT_FALSE(std::get<4>(dst_db_params.at(0)));
    }
}

TEST_F(CdcQuery, ChunkedRepliesAreJoined) {
    // The replies are split into 5 and 7 chunks. The job must still be found, so the pieces are
    // joined before parsing.
    host_->Configure(
        "{\"get_leader\":{\"leader\":\"@SELF@\",\"chunks\":5},"
        "\"list_dump_jobs\":{\"chunks\":7,\"jobs\":[" +
        Job("j", "0", kSrc, "u", "p", "t", {SqlSinkPlugin("h", "1", "u", "p")}) + "]}}");
    ASSERT_FALSE(Run("j"));
    EXPECT_EQ(std::get<0>(src_db_param), kSrc);
}

// RapidJSON's code for a text, as the parse-failure line shows it.
int ParseCode(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    return static_cast<int>(d.GetParseError());
}

// A reply body that writes what looks like a record of its own, and how
// the log shows it.
const std::string kForgedLines =
    "<html>\r\n[2024-01-01 00:00:00.000000][INFO][1][sync_audit.cpp:main:99] db.table: "
    "shop.orders check ok\n\t\x01\\</html>";
// Control characters are escaped into visible text, and everything from the first backslash on is
// withheld. Here the backslash and "</html>" make 1 + 7 = 8 bytes.
const std::string kForgedLinesShown =
    "<html>\\r\\n[2024-01-01 00:00:00.000000][INFO][1][sync_audit.cpp:main:99] db.table: "
    "shop.orders check ok\\n\\t\\x01[8 bytes withheld]";

struct FailCase {
    const char* name;
    std::string config;
    std::string crit;
    // Defaults to 0. Two cases set it to 1, where a target was already added before the failure
    // was found.
    size_t targets_left = 0;  // entries of dst_db_params after the failure
};

TEST_F(CdcQuery, FailuresLogOneCritLineAndReturnTrue) {
    const std::string good_plugin = SqlSinkPlugin("h", "1", "u", "p");
    // The plugin_param text lacks its closing brace. bad_param_text is that text after one level
    // of JSON unescaping, as the log shows it.
    const std::string bad_param =
        "{\"plugin_name\":\"sql_sink\",\"plugin_param\":\"{\\\"hostaddr\\\":\\\"h\\\"\"}";
    const std::string bad_param_text = "{\"hostaddr\":\"h\"";
    auto jobs = [](const std::string& list) {
        return "{\"list_dump_jobs\":{\"json\":{\"attachment\":" + list + "}}}";
    };
    const std::string good_job = Job("j", "0", kSrc, "u", "p", "t", {good_plugin});
    // Each config replaces the whole host setup. Each case must produce exactly one CRIT line
    // naming the first thing found wrong.
    const std::vector<FailCase> cases = {
        {"leader_404", "{\"get_leader\":{\"status\":404,\"body\":\"{}\"}}",
         "get cdc server leader by http failed"},
        {"leader_500_empty", "{\"get_leader\":{\"status\":500}}", "get cdc server leader by http failed"},
        {"leader_empty_200", "{\"get_leader\":{\"body\":\"\"}}", "get cdc server leader by http failed"},
        {"leader_closes", "{\"get_leader\":{\"close\":true}}", "get cdc server leader by http failed"},
        {"jobs_404", "{\"list_dump_jobs\":{\"status\":404,\"body\":\"x\"}}",
         "list cdc dump jobs by http failed"},
        {"jobs_closes", "{\"list_dump_jobs\":{\"close\":true}}", "list cdc dump jobs by http failed"},
        {"leader_not_json", "{\"get_leader\":{\"body\":\"<html>\"}}",
         "json parse http resp msg: <html> failed " + std::to_string(ParseCode("<html>"))},
        {"leader_trailing_text", "{\"get_leader\":{\"body\":\"{} {}\"}}",
         "json parse http resp msg: {} {} failed " + std::to_string(ParseCode("{} {}"))},
        {"leader_empty_object", "{\"get_leader\":{\"json\":{}}}", "json response miss attachment tag"},
        {"leader_root_array", "{\"get_leader\":{\"json\":[1]}}", "json response miss attachment tag"},
        {"no_ipPort", "{\"get_leader\":{\"json\":{\"attachment\":{\"ip\":\"x\"}}}}",
         "json response miss ipPort in attachment tag"},
        {"ipPort_not_string", "{\"get_leader\":{\"json\":{\"attachment\":{\"ipPort\":5}}}}",
         "json response ipPort in attachment tag is not a string"},
        {"attachment_not_object", "{\"get_leader\":{\"json\":{\"attachment\":\"x\"}}}",
         "json response attachment tag is not an object"},
        {"jobs_no_attachment", "{\"list_dump_jobs\":{\"json\":{\"jobs\":[]}}}",
         "json response miss attachment tag"},
        {"jobs_attachment_not_array", jobs("{}"), "json response attachment tag is not an array"},
        {"jobs_empty", jobs("[]"), "get job_id: j dump job failed"},
        {"no_such_job", jobs("[" + Job("k", "0", kSrc, "u", "p", "t", {good_plugin}) + "]"),
         "get job_id: j dump job failed"},
        {"first_job_lacks_id",
         jobs("[{\"metadb\":\"x\"}," + good_job + "]"), "json response miss job_id in attachment tag"},
        {"job_not_object", jobs("[7," + good_job + "]"), "json response miss job_id in attachment tag"},
        {"job_id_not_string", jobs("[{\"job_id\":1}]"),
         "json response job_id in attachment tag is not a string"},
        {"no_sql_sink", jobs("[" + Job("j", "0", kSrc, "u", "p", "t", {OtherPlugin("kafka")}) + "]"),
         "job_id: j do not have dump to sql"},
        {"no_plugins_at_all", jobs("[" + Job("j", "0", kSrc, "u", "p", "t", {}) + "]"),
         "job_id: j do not have dump to sql"},
        {"sql_sink_param_not_json",
         jobs("[" + Job("j", "0", kSrc, "u", "p", "t", {good_plugin, bad_param}) + "]"),
         "json parse http resp msg: " + bad_param_text + " failed " +
             std::to_string(ParseCode(bad_param_text)),
         1},
        {"sql_sink_param_lacks_port",
         jobs("[" + Job("j", "0", kSrc, "u", "p", "t",
                        {"{\"plugin_name\":\"sql_sink\",\"plugin_param\":\"{\\\"hostaddr\\\":\\\"h\\\"}\"}"}) +
              "]"),
         "json response miss port in sql_sink plugin_param of job_id: j"},
        {"is_tovrin_not_string", jobs("[{\"job_id\":\"j\",\"is_tovrin\":1}]"),
         "json response is_tovrin in job_id: j is not a string"},
        {"no_output_plugins", jobs("[{\"job_id\":\"j\",\"is_tovrin\":\"0\"}]"),
         "json response miss output_plugins in job_id: j"},
        {"metadb_missing",
         jobs("[{\"job_id\":\"j\",\"output_plugins\":[" + good_plugin + "]}]"),
         "json response miss metadb in job_id: j", 1},
        // Texts that are not JSON are shown escaped, on the one line: a
        // line feed in them cannot start a line that reads like another.
        {"leader_not_json_with_line_feeds",
         "{\"get_leader\":{\"body\":" + JsonStr(kForgedLines) + "}}",
         "json parse http resp msg: " + kForgedLinesShown + " failed " +
             std::to_string(ParseCode(kForgedLines))},
        {"sql_sink_param_not_json_with_line_feeds",
         jobs("[" + Job("j", "0", kSrc, "u", "p", "t",
                        {"{\"plugin_name\":\"sql_sink\",\"plugin_param\":" +
                         JsonStr(kForgedLines) + "}"}) +
              "]"),
         "json parse http resp msg: " + kForgedLinesShown + " failed " +
             std::to_string(ParseCode(kForgedLines))},
    };
    // Each case starts from clean globals and a new capture, so lines and targets from one case
    // cannot count for the next.
    for (const FailCase& c : cases) {
        ResetGlobals();
        host_->Configure(c.config);
        LogCapture log;
        EXPECT_TRUE(Run("j")) << c.name;
        EXPECT_EQ(log.Crit(), std::vector<std::string>{c.crit}) << c.name;
        EXPECT_EQ(dst_db_params.size(), c.targets_left) << c.name;
        // The source stays at its default in every failure, even when a target was already added.
        EXPECT_EQ(src_db_param, SqlParam()) << c.name;
    }
}

// The job id comes from the command line: it is escaped like every other
// text a line shows.
TEST_F(CdcQuery, JobIdIsEscapedInItsLines) {
    ResetGlobals();
    host_->Configure("{\"list_dump_jobs\":{\"json\":{\"attachment\":[]}}}");
    LogCapture log;
    // The line feed in the id is logged as the two characters "\n", so it cannot start a line of
    // its own.
    EXPECT_TRUE(Run("j\nshop.orders check ok"));
    EXPECT_EQ(log.Crit(),
              std::vector<std::string>{"get job_id: j\\nshop.orders check ok dump job failed"});
}

TEST_F(CdcQuery, LeaderQueryFailureLeavesMasterHostUnchanged) {
    host_->Configure("{\"get_leader\":{\"status\":404}}");
    std::string master = "before";
    LogCapture log;
    // A failed leader query leaves its output argument untouched, so the caller keeps the value it
    // set earlier.
    EXPECT_TRUE(CdcMasterServer(host_->Address(), master));
    EXPECT_EQ(master, "before");
    EXPECT_EQ(log.Crit(), std::vector<std::string>{"get cdc server leader by http failed"});
}

TEST_F(CdcQuery, RequestThatCannotStartNamesTheClientError) {
    LogCapture log;
    std::string master;
    // Both addresses are rejected before any request is made. The two lines appear in call order,
    // and the empty address shows as two spaces between "address" and "is".
    EXPECT_TRUE(CdcMasterServer("no-such-host.invalid:80", master));
    EXPECT_TRUE(CdcDumpParamById("", "j"));
    // A host that cannot be resolved is named as written, on one line; an
    // empty address is no host:port: both are refused before the client runs.
    EXPECT_EQ(log.Crit(), (std::vector<std::string>{
                              "get cdc server leader failed: address no-such-host.invalid:80 names "
                              "no host that can be resolved",
                              "list cdc dump jobs failed: address  is not host:port with a "
                              "decimal port of 1 to 65535"}));
}

TEST_F(CdcQuery, ParseFailureLinesMaskPasswords) {
    // A job list cut short: the source password in clear, the target's
    // inside the plug-in parameter text.
    const std::string cut =
        Job("j", "0", kSrc, "u", "SrcSecret", "t", {SqlSinkPlugin("h", "1", "u", "DstSecret")});
    // Dropping the last character of the job text cuts the list short, so the parse fails with
    // passwords inside the body that would be logged.
    const std::string body = "{\"attachment\":[" + cut.substr(0, cut.size() - 1);
    host_->Configure("{\"list_dump_jobs\":{\"body\":" + JsonStr(body) + "}}");
    LogCapture log;
    EXPECT_TRUE(Run("j"));
    std::vector<std::string> crit = log.Crit();
    ASSERT_EQ(crit.size(), 1u);
    // Shown up to the first place a secret could start: the plug-in
    // parameter's first escaped quote.
    const std::string shown = body.substr(0, body.find('\\'));
    EXPECT_EQ(crit[0], "json parse http resp msg: " + shown + "[" +
                           std::to_string(body.size() - shown.size()) + " bytes withheld] failed " +
                           std::to_string(ParseCode(body)));
    EXPECT_EQ(crit[0].find("Secret"), std::string::npos) << crit[0];

    // A plug-in parameter that is not JSON.
    ResetGlobals();
    // Here there is no backslash, and the cut falls at the password key. The shown part is the
    // first 17 of 39 bytes; the 22 withheld are 10 for the quoted key, 1 for the colon, 11 for the
    // quoted value and 1 for the comma.
    const std::string param = "{\"hostaddr\":\"h\",\"password\":\"DstSecret\",";
    host_->Configure(
        "{\"list_dump_jobs\":{\"json\":{\"attachment\":[" +
        Job("j", "0", kSrc, "u", "p", "t",
            {"{\"plugin_name\":\"sql_sink\",\"plugin_param\":" + JsonStr(param) + "}"}) +
        "]}}}");
    LogCapture log2;
    EXPECT_TRUE(Run("j"));
    EXPECT_EQ(log2.Crit(), std::vector<std::string>{
                               "json parse http resp msg: {\"hostaddr\":\"h\",\"[22 bytes withheld] failed " +
                               std::to_string(ParseCode(param))});
}

}  // namespace

namespace {

// A "list_dump_jobs" answer streamed by the fake host: `head`, then `count`
// pieces of 1 KiB, with its end marked as `length` says.
std::string StreamedJobs(const std::string& head, size_t count, const std::string& length,
                         const std::string& claim = "") {
    // Each piece is 1024 copies of 'x', so count gives the streamed size in KiB after the head.
    std::string spec = "{\"head\":" + JsonStr(head) + ",\"piece\":" + JsonStr(std::string(1024, 'x')) +
                       ",\"count\":" + std::to_string(count) + ",\"length\":" + JsonStr(length);
    // An empty claim leaves the head's length as the host derives it; otherwise the claim is sent
    // as given.
    if (!claim.empty()) spec += ",\"claim\":" + claim;
    return "{\"list_dump_jobs\":{\"stream\":" + spec + "}}}";
}

}  // namespace

// A body over the client's limit fails the query with a line that says so,
// however its end is marked, also when the head and the first body bytes
// come in one write, and when the head claims more than 2 GiB.  The client
// stops reading at the limit, so the host sends only a little past it.
TEST_F(CdcQuery, RepliesOverTheBodyLimitFailTheQuery) {
    // 256 << 10 is 262144 pieces, or 256 MiB, and 1024 more make 257 MiB. That is just past the
    // 268435456-byte limit named in the line.
    const size_t past_limit = (size_t{256} << 10) + 1024;  // KiB pieces: 257 MiB
    const std::string line =
        "list cdc dump jobs by http failed: the reply body is larger than 268435456 bytes";
    // The same line is expected whether the end is marked by a length, by chunks or by closing the
    // connection.
    for (const char* length : {"content", "chunked", "close"}) {
        SCOPED_TRACE(length);
        host_->Configure(StreamedJobs("not json ", past_limit, length));
        LogCapture log;
        EXPECT_TRUE(Run("j"));
        EXPECT_EQ(log.Crit(), std::vector<std::string>{line});
    }
    // Only 4 KiB is sent, so these fail on the claimed length alone: 2 GiB, 3 GiB and the largest
    // 64-bit value.
    for (const char* claim : {"2147483648", "3221225472", "18446744073709551615"}) {
        SCOPED_TRACE(claim);
        host_->Configure(StreamedJobs("not json ", 4, "content", claim));
        LogCapture log;
        EXPECT_TRUE(Run("j"));
        EXPECT_EQ(log.Crit(), std::vector<std::string>{line});
    }
}

// A reply nested deeper than any reply of the host ends its parse at once;
// one that would take too much memory when read is refused as well.
TEST_F(CdcQuery, DeepOrHugeRepliesAreRefusedWithTheReason) {
    struct {
        std::string body;
        std::string reason;
    } cases[] = {
        {std::string(100000, '['), "it is nested deeper than 32 levels"},
        {std::string(33, '[') + std::string(33, ']'), "it is nested deeper than 32 levels"},
    };
    for (const auto& c : cases) {
        host_->Configure("{\"list_dump_jobs\":{\"body\":" + JsonStr(c.body) + "}}");
        LogCapture log;
        EXPECT_TRUE(Run("j"));
        std::vector<std::string> crit = log.Crit();
        ASSERT_EQ(crit.size(), 1u);
        // The line must start with the body's text and stay under 4200 characters. The 100000-byte
        // body is therefore not logged whole, and the reason is still at the end.
        EXPECT_EQ(crit[0].rfind("json parse http resp msg: [[[[", 0), 0u) << crit[0].substr(0, 100);
        EXPECT_LT(crit[0].size(), 4200u);
        EXPECT_EQ(crit[0].substr(crit[0].size() - c.reason.size()), c.reason);
    }
    // 160 MiB of values, from 20 MB of text.
    host_->Configure("{\"list_dump_jobs\":{\"stream\":{\"head\":\"[\",\"piece\":\"0,\",\"count\":10000000,"
                     "\"tail\":\"0]\"}}}");
    LogCapture log;
    EXPECT_TRUE(Run("j"));
    std::vector<std::string> crit = log.Crit();
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_NE(crit[0].find("failed: it takes more than 128 MiB when read"), std::string::npos)
        << crit[0].substr(0, 100);
}
