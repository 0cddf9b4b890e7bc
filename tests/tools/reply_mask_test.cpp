// Masking of secrets in texts that are logged though they are not valid JSON.
#include "reply_mask.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log_text.h"

namespace {

TEST(MaskSecretsForLog, Cases) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"no secrets here", "no secrets here"},
        {"", ""},
        {"Bad gateway\n<p>try later</p>", "Bad gateway\n<p>try later</p>"},
        // Not JSON: shown up to the first place a secret could start.
        {"{\"meta_passwd\" : \"a\\\"b\\\\\", \"x\":1", "{\"meta_[25 bytes withheld]"},
        {"Password expired for user u", "[27 bytes withheld]"},
        {"error: db1.t \\n x", "error: db1.t [4 bytes withheld]"},
        {"dial mongodb://u:p@h failed", "dial mongodb[15 bytes withheld]"},
        {"{\"password\":\"unterminated", "{\"[23 bytes withheld]"},
        {"{\"a\":1} broken", "{\"a\":1} broken"},
        {std::string("x\0passw", 7), std::string("x\0[5 bytes withheld]", 20)},
        // Valid JSON: member by member.
        {"{\"password\":\"abc\"}", "{\"password\":\"***\"}"},
        {"{\"password\":12345,\"u\":\"v\"}", "{\"password\":***,\"u\":\"v\"}"},
        {"{\"Password\" : [1, {\"a\":\"b\"}], \"u\":\"v\"}", "{\"Password\" : ***, \"u\":\"v\"}"},
        {"{\"db_passwd\":{\"v\":\"abc\"},\"job_id\":\"j\"}", "{\"db_passwd\":***,\"job_id\":\"j\"}"},
        {"{\"p\\u0061ssword\":\"abc\",\"x\":null}",
         "{\"p[12 bytes withheld]\":\"***\",\"x\":null}"},
        {"[{\"password\":\"a\"},{\"password\":\"b\"}]", "[{\"password\":\"***\"},{\"password\":\"***\"}]"},
        // ... a string that holds a nested text, a URL or a name is cut.
        {"{\"p\":\"{\\\"password\\\":\\\"abc\\\"}\",\"n\":1e400}",
         "{\"p\":\"{[21 bytes withheld]\",\"n\":1e400}"},
        {"{\"url\":\"mongodb://u:S3cret@h\"}", "{\"url\":\"mongodb[13 bytes withheld]\"}"},
        {"{\"note\":\"bad password\",\"job_id\":\"j\"}",
         "{\"note\":\"bad [8 bytes withheld]\",\"job_id\":\"j\"}"},
        {"{\"dump_tables\":\"shop.t,caf\xC3\xA9.t\"}", "{\"dump_tables\":\"shop.t,caf\xC3\xA9.t\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecretsForLog(c.in), c.out) << c.in;
}

// At most the bytes asked for are shown, cut between whole characters.
TEST(MaskSecretsForLog, ShownTextIsCutBetweenWholeCharacters) {
    const std::string text = "ab\xC3\xA9\xE2\x82\xAC" "cd passw";
    EXPECT_EQ(MaskSecretsForLog(text, 3), "ab[13 bytes withheld]");
    EXPECT_EQ(MaskSecretsForLog(text, 4), "ab\xC3\xA9[11 bytes withheld]");
    EXPECT_EQ(MaskSecretsForLog(text, 6), "ab\xC3\xA9[11 bytes withheld]");
    EXPECT_EQ(MaskSecretsForLog(text, 100), "ab\xC3\xA9\xE2\x82\xAC" "cd [5 bytes withheld]");
    const std::string json = "{\"a\":\"x\",\"password\":\"S3cret\"}";
    EXPECT_EQ(MaskSecretsForLog(json, 8), "{\"a\":\"x\"[21 bytes withheld]");
    EXPECT_EQ(MaskSecretsForLog(json, 22), "{\"a\":\"x\",\"password\":\"[8 bytes withheld]");
    EXPECT_EQ(MaskSecretsForLog(std::string(100000, 'x'), 10).size(),
              10 + std::string("[99990 bytes withheld]").size());
}

// Whatever stands between a secret's name and its value (a subscript, a
// separator of several characters), no part of the value is shown.
TEST(MaskSecretsForLog, AnySeparatorBetweenNameAndValue) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"password" => "s3cret")", R"({"password" =***)"},
        {R"({"password" => "s3cret", "x":1})", R"({"password" =***, "x":1})"},
        {"password := s3cret", "password :***"},
        {"password := s3cret next", "password :***"},
        {R"({"password": = "s3cret")", R"({"password": ***)"},
        {"password[0]=s3cret", "password[0]=***"},
        {R"(password["a b"] = s3cret next)", R"(password["a b"] = ***)"},
        {"user.password.new: s3cret", "user.password.new: ***"},
        {"password -> s3cret next", "password -> ***"},
        {"password <- s3cret next", "password <***"},
        {"password/new#1=s3cret next", "password/new#1=***"},
        {"password =~ s3cret next", "password =***"},
        {"password: => 's3 cret' next", "password: *** next"},
        {"password==s3cret next", "password=***"},
        {"password :=", "password :***"},
        {"password:=s3,cret next", "password:***"},
        // ... nested in a string.
        {R"({"p":"{\"password\" => \"s3cret\"}"})", R"({"p":"{\"password\" =***}"})"},
        {R"({"p":"{\"password\": = \"s3cret\", \"x\":1}"})", R"({"p":"{\"password\": ***, \"x\":1}"})"},
        {R"({"p":"{\"password\"\u003d>\"s3cret\"}"})", R"({"p":"{\"password\"\u003d***}"})"},
        // An object, or a value whose end is uncertain, after such a
        // separator: the rest is withheld.
        {R"({"password" :: {"v":"s3cret"}})", R"({"password" :[17 bytes withheld])"},
        {"password := 's3cret next", "password :[14 bytes withheld]"},
        {R"({"password" :=[1, "s3cret"]})", R"({"password" :[15 bytes withheld])"},
        // A JSON member's own value keeps its reading.
        {R"({"password":-1,"x":2})", R"({"password":***,"x":2})"},

        // Mentions of passwords without a value stay readable.
        {"Password expired; retry=3", "Password expired; retry=3"},
        {R"({"note":"password reset","metadb":"h:1"})", R"({"note":"password reset","metadb":"h:1"})"},
        {R"({"error":"password expired"})", R"({"error":"password expired"})"},
    };
    for (const auto& c : cases) {
        const std::string shown = MaskSecretsForLog(c.in);
        EXPECT_EQ(shown.find("cret"), std::string::npos) << c.in << " -> " << shown;
    }
}

// The leaks of the old reading: a name holding a separator character, a
// nested document whose name does, white space a reader may skip, and
// unquoted values holding blanks.  Nothing of a secret is shown, and the
// text before its name is.
TEST(MaskSecretsForLog, NoReadingShowsASecret) {
    struct {
        std::string in;
        std::string kept;                  // at most this is shown, at the start
        std::vector<std::string> secrets;  // never shown
    } cases[] = {
        {R"({"passwd->new": "S3cr3tXYZ")", R"({"passwd-)", {"S3cr3t"}},
        {R"({"passwd->new": "S3cr3tXYZ", "x": "y"})", R"({"passwd-)", {"S3cr3t"}},
        {R"({"password:": "S3cr3tXYZ")", R"({"password:)", {"S3cr3t"}},
        {R"({"password:": "S3cr3tXYZ", "user": "u"})", R"({"password:)", {"S3cr3t"}},
        {R"({"password=": "S3cr3tXYZ"})", R"({"password=)", {"S3cr3t"}},
        {R"({"password<x>": "S3cr3tXYZ"})", R"({"password<)", {"S3cr3t"}},
        {R"({"a:password": "S3cr3tXYZ"})", R"({"a:password)", {"S3cr3t"}},
        {R"({"p":"{\"password:\":\"S3cr3tXYZ\"}")", R"({"p":"{\"password:)", {"S3cr3t"}},
        {R"({"p":"{\"password:\":\"S3cr3tXYZ\"}"})", R"({"p":"{\"password:)", {"S3cr3t"}},
        {R"("{\"password:\":\"S3cr3tXYZ\"}")", R"("{\"password:)", {"S3cr3t"}},
        {R"(error {"passwd->new": "S3cr3tXYZ", "x": "y"})", R"(error {"passwd-)", {"S3cr3t"}},
        {R"(error {"password:": "S3cr3tXYZ"} more)", R"(error {"password:)", {"S3cr3t"}},
        {"password=\fS3cr3tXYZ rest", "password=", {"S3cr3t"}},
        {"password=\vS3cr3tXYZ rest", "password=", {"S3cr3t"}},
        {"password=\f\v S3cr3tXYZ", "password=", {"S3cr3t"}},
        {"{\"password\":\f\"S3cr3tXYZ\"", "{\"password\":", {"S3cr3t"}},
        {"password=correct horse battery", "password=", {"correct", "horse", "battery"}},
        {"Password: correct horse battery", "Password:", {"correct", "horse", "battery"}},
        {"password=correct\thorse battery", "password=", {"correct", "horse", "battery"}},
        {R"({"note":"password=correct horse battery","x":1})", R"({"note":"password=)",
         {"correct", "horse", "battery"}},
        {R"({"password": correct horse battery, "x":1})", R"({"password":)",
         {"correct", "horse", "battery"}},
        {"<td>password</td><td>correct horse battery</td>", "<td>password<",
         {"correct", "horse", "battery"}},
        // A JSON member's string value that closes where no member can end
        // (a quote the writer did not escape): what follows may be the
        // rest of the secret.
        {R"({"password":"ab" cd"})", R"({"password":)", {"cd"}},
        {R"({"password":"ab" cd", "x":1})", R"({"password":)", {"cd"}},
        {R"({"password": "ab"cd" ef"})", R"({"password":)", {"cd", "ef"}},
        {"{\"password\":\"ab\"\tcd\"}", R"({"password":)", {"cd"}},
        {R"({"password":"ab" "cd"})", R"({"password":)", {"cd"}},
        {R"({"p":"{\"password\":\"ab\" cd\"}"})", R"({"p":"{\"password\":)", {"cd"}},
        // The separator inside a name whose opening quote is spelled \u0022
        // and its value an array.
        {R"(error {"note": "dsn \u0022password:\":\t[\"S3cr]XYZ\"] tail"})",
         R"(error {"note": "dsn \u0022password:)", {"S3cr", "XYZ"}},
        // A quote in an unquoted value that closes only inside another
        // secret's value, whose end is then taken for this one's.
        {"error {\"a\": \"password=S3cr=']XYZ rest\",\n\"password\": {\"v\":\"S3cr',XYZ\"}}",
         "error {\"a\": \"password=", {"S3cr", "XYZ"}},
        {"password=a'b password='S3cr',XYZ", "password=", {"S3cr", "XYZ"}},
    };
    for (const auto& c : cases) {
        const std::string shown = MaskSecretsForLog(c.in);
        // What is shown is the start of the text, up to the secret's name.
        const std::string before_note = shown.substr(0, shown.find("[") == 0 ? 0 : shown.rfind('['));
        EXPECT_EQ(c.kept.rfind(before_note, 0), 0u) << c.in << " -> " << shown;
        for (const std::string& secret : c.secrets) {
            EXPECT_EQ(shown.find(secret), std::string::npos) << c.in << " -> " << shown;
        }
    }
}

// Generated texts: a name holding "passw" in many spellings (bare, quoted,
// with separator characters inside it), any separator, blanks a reader may
// skip, and a value that holds the secret after blanks of its own; around
// them pieces of JSON and of plain text, at the outermost level or inside a
// JSON text nested in a string (its quotes spelled \", as such a text
// writes them).  The secret is never shown.
TEST(MaskSecretsForLog, GeneratedTextsNeverShowTheSecret) {
    std::mt19937 rng(38);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    // Openings of the outermost level, and of a text nested in a string.
    const std::vector<std::vector<std::string>> openings = {
        {"", "{", "[", "{\"a\":1,", "error: ", "<p>", "[{\"a\":[", "{\"p\":{"},
        {"{\"p\":\"{", "{\"p\":\"", "\"{\\\"", "[{\"p\":[\"{", "{\"p\":\"text {\\\"a\\\":1,"}};
    const std::vector<std::string> junk = {"", "db_", "Pass", "->new", ":", "=", "<x>", " ", "-",
                                           "[0]", "/new", "old.", "word:"};
    const std::vector<std::string> blanks = {"", " ", "\f", "\v", "\t", "\\n", " \f\v ", "\n"};
    const std::vector<std::string> separators = {":", "=", ">", "<", "\\u003a", ": =", "=>", "::"};
    for (int i = 0; i < 20000; ++i) {
        const size_t level = rng() % 2;
        const std::string dq = level == 0 ? "\"" : "\\\"";  // a quote of this level
        const std::vector<std::string> quotes = {"", dq, "'"};
        const std::vector<std::string> between = {"", " ", "\t", dq + " ", " =", ":=", dq + " =>"};
        const std::vector<std::string> values = {
            "S3CRET", dq + "S3CRET" + dq, "'S3CRET'", "a S3CRET", "a\tS3CRET", dq + "a S3CRET" + dq,
            "'a S3CRET'", "S3CRET!x", "12 S3CRET", "a\fS3CRET", dq + "a" + dq + "S3CRET"};
        const std::vector<std::string> tails = {"", dq, dq + ",\"x\":1}", "}", ", " + dq + "x" + dq + "}",
                                                " next", "\\\"}\"}", "\n<p>", ",", "]"};
        const std::string q = pick(quotes);
        const std::string text = pick(openings[level]) + q + pick(junk) +
                                 (rng() % 2 ? "password" : "passwd") + pick(junk) + q +
                                 pick(between) + pick(separators) + pick(blanks) + pick(values) +
                                 pick(tails) + pick(tails);
        const std::string shown = MaskSecretsForLog(text);
        ASSERT_EQ(shown.find("S3CRET"), std::string::npos) << text << "\n -> " << shown;
    }
}

}  // namespace

namespace {

// `text` as the content of a JSON string: quotes and backslashes escaped.
std::string AsJsonString(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Each letter of `name` as a \u escape whose hex digits are written as \u
// escapes of the next reading ("\u0070" becomes "\\u\u0030\u0030\u0037\u0030").
std::string NestedUName(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        out += "\\\\u";
        for (char digit : {'0', '0', kHex[c >> 4], kHex[c & 15]}) {
            out += "\\u00";
            out += kHex[static_cast<unsigned char>(digit) >> 4];
            out += kHex[static_cast<unsigned char>(digit) & 15];
        }
    }
    return out;
}

// The forms an attacker used against the masker: a separator of two
// characters standing in its own quotes, and a name spelled with nested \u
// escapes eight string levels deep.  Nothing of the secret shows, and the
// text before the name does.
TEST(MaskSecretsForLog, SeparatorsInTheirOwnQuotesAndDeeplyEscapedNames) {
    for (const char* sep : {"=~", "=!", "=|", "=-", ":-", ":~"}) {
        const std::string text =
            std::string("{\"password\" \"") + sep + "\" \"S3cretQQ\"} broken";
        const std::string shown = MaskSecretsForLog(text);
        EXPECT_EQ(shown.find("S3cret"), std::string::npos) << text << " -> " << shown;
        EXPECT_EQ(shown.rfind("{\"", 0), 0u) << text << " -> " << shown;
    }
    std::string doc = "{\"" + NestedUName("password") + "\":\"S3cretQQ\"}";
    for (int level = 0; level < 8; ++level) doc = "{\"p\":\"" + AsJsonString(doc) + "\"}";
    for (const std::string& text : {doc, doc + " broken", "error: " + doc}) {
        const std::string shown = MaskSecretsForLog(text);
        EXPECT_EQ(shown.find("S3cret"), std::string::npos) << text.size() << " bytes";
    }
}

// Generated replies that are not JSON, holding a secret after a name in many
// spellings: any case, quoted or not, separators of one or two characters in
// their own quotes or not, \u escapes for letters, quotes and separators,
// nested strings, percent escapes for letters, quotes, separators and a
// URL's "://", URLs with user information.  No secret shows.
TEST(MaskSecretsForLog, FuzzedRepliesNeverShowASecret) {
    std::mt19937 rng(43);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    const std::vector<std::string> openings = {
        "", "{", "[", "{\"a\":1,", "error: ", "<p>", "{\"p\":\"{", "{\"p\":\"", "\"{\\\"", "x "};
    const std::vector<std::string> names = {
        "password", "PASSWORD", "Passwd", "meta_passwd", "p\\u0061ssword", "pa\\u0073sword",
        "pass\\u0077d", "db.password.new", "passwd->new", "password:", "p\\\\u0061ssword",
        "p\\\\\\u0061ssword", "\\u0070assword", "pASSw", "pass%77ord", "%70assword",
        "PASS%57ORD", "pa%73%73wd", "p%2561ssword"};
    const std::vector<std::string> quotes = {"", "\"", "\\\"", "'", "\\u0022", "\\\\\\\"", "%22"};
    const std::vector<std::string> separators = {
        ":", "=", "=~", "=!", "=|", "=-", ":-", ":~", "=>", ":=", "->", "<", ">", "\\u003a",
        "\\u003d", "\" \"=~\" \"", "\" \":-\" \"", " \"=!\" ", "::", "\\\":\\\"", "%3D", "%3a"};
    const std::vector<std::string> blanks = {"", " ", "\t", "\f", "\\n", "\n", " \v "};
    const std::vector<std::string> values = {
        "S3CRET", "\"S3CRET\"", "'S3CRET'", "\\\"S3CRET\\\"", "\\u0022S3CRET\\u0022", "a S3CRET",
        "[\"S3CRET\"]", "{\"v\":\"S3CRET\"}", "S3CRET!x", "\"a\" S3CRET", "S\\u0033CRET"};
    const std::vector<std::string> tails = {"", "\"", ",\"x\":1}", "}", " broken", "\\\"}\"}",
                                            "\n<p>", ",", "]", " password=", "\\"};
    const std::vector<std::string> urls = {"mongodb://u:S3CRET@h:27017/db", "http://u:S3CRET@h/",
                                           "mysql://root:S3CRET@[::1]:3306",
                                           "mysql%3A%2F%2Froot%3AS3CRET%40db1",
                                           "mongodb%3a//u:S3CRET@h", "http:%2F%2Fu:S3CRET@h/"};
    for (int i = 0; i < 30000; ++i) {
        std::string text = pick(openings);
        if (rng() % 8 == 0) {
            text += pick(quotes) + pick(urls) + pick(quotes);
        } else {
            const std::string q = pick(quotes);
            text += q + pick(names) + q + pick(blanks) + pick(separators) + pick(blanks) +
                    pick(values);
        }
        text += pick(tails) + pick(tails) + " broken";
        const std::string shown = MaskSecretsForLog(text);
        ASSERT_EQ(shown.find("S3CRET"), std::string::npos) << text << "\n -> " << shown;
        ASSERT_EQ(shown.find("S\\u0033CRET"), std::string::npos) << text << "\n -> " << shown;
    }
}

// A percent escape can spell a password's name or a URL's "://" (form and
// URL encoding), so showing stops at one as it does at a backslash, in a
// text that is not JSON and in a JSON string alike; a "%" that is no escape
// is shown.
TEST(MaskSecretsForLog, PercentEscapesStopShowing) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"error: user=bob&pass%77ord=S3cretQQ", "error: user=bob&pass[15 bytes withheld]"},
        {"error: user=bob&%70assword=S3cretQQ", "error: user=bob&[19 bytes withheld]"},
        {"error: PASS%57ORD=S3cretQQ", "error: PASS[15 bytes withheld]"},
        {"redirect to mysql%3A%2F%2Froot%3AS3cretQQ%40db1", "redirect to mysql[30 bytes withheld]"},
        {"{\"form\":\"user=bob&pass%77ord=S3cretQQ\"}",
         "{\"form\":\"user=bob&pass[15 bytes withheld]\"}"},
        {"{\"dsn\":\"mysql%3A%2F%2Froot%3AS3cretQQ%40db1\"}",
         "{\"dsn\":\"mysql[30 bytes withheld]\"}"},
        {"load at 100% (5%x), %2", "load at 100% (5%x), %2"},
        // A member name that may spell a secret once more escapes are read:
        // its value is masked.
        {"{\"pass%77ord\":\"S3cretQQ\"}", "{\"pass[6 bytes withheld]\":\"***\"}"},
        {"{\"pass\\\\u0077ord\":\"S3cretQQ\"}", "{\"pass[10 bytes withheld]\":\"***\"}"},
    };
    for (const auto& c : cases) {
        const std::string shown = LoggableText(MaskSecretsForLog(c.in, 4096));
        EXPECT_EQ(shown, c.out) << c.in;
        EXPECT_EQ(shown.find("S3cretQQ"), std::string::npos) << c.in;
    }
}

}  // namespace
