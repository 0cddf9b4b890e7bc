// Masking of secrets in texts that are logged though they are not valid JSON.
#include "reply_mask.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(MaskSecretsForLog, Cases) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"no secrets here", "no secrets here"},
        {"", ""},
        {"{\"password\":\"abc\"}", "{\"password\":\"***\"}"},
        {"{\"meta_passwd\" : \"a\\\"b\\\\\", \"x\":1", "{\"meta_passwd\" : \"***\", \"x\":1"},
        {"{\"password\":12345,\"u\":\"v\"}", "{\"password\":***,\"u\":\"v\"}"},
        {"{\"password\":\ttrue}", "{\"password\":\t***}"},
        {"{\"password\":", "{\"password\":"},
        // A NUL byte is neither white space nor the start of a number.
        {std::string("{\"password\":\\\0x\"", 16), "{\"password\":[4 bytes withheld]"},
        {std::string("{\"password\":\0x\"", 15), "{\"password\":[3 bytes withheld]"},
        // Nested one level inside a string value, with an escaped quote and a
        // trailing backslash in the password.
        {"{\"p\":\"{\\\"password\\\":\\\"a\\\\\\\"b\\\\\\\\\\\"}\"}",
         "{\"p\":\"{\\\"password\\\":\\\"***\\\"}\"}"},
        // Two levels deep.
        {"\"{\\\"q\\\":\\\"{\\\\\\\"password\\\\\\\":\\\\\\\"zz\\\\\\\"}\\\"}\"",
         "\"{\\\"q\\\":\\\"{\\\\\\\"password\\\\\\\":\\\\\\\"***\\\\\\\"}\\\"}\""},
        // Other spellings of a password member: any case, a prefix, \u
        // escapes for letters, quotes or the colon, escaped white space.
        {"{\"Password\":\"abc\"}", "{\"Password\":\"***\"}"},
        {"{\"db_passwd\":\"abc\",\"job_id\":\"j\"}", "{\"db_passwd\":\"***\",\"job_id\":\"j\"}"},
        {"{\"p\\u0061ssword\":\"abc\"}", "{\"p\\u0061ssword\":\"***\"}"},
        {"{\"p\":\"{\\\"password\\\"\\u003a\\\"abc\\\"}\"}",
         "{\"p\":\"{\\\"password\\\"\\u003a\\\"***\\\"}\"}"},
        {"{\"p\":\"{\\\"password\\\":\\n\\\"abc\\\"}\"}",
         "{\"p\":\"{\\\"password\\\":\\n\\\"***\\\"}\"}"},
        {"password=abc", "password=***"},
        // A value that is no plain string or scalar, or whose end cannot be
        // told for certain, is withheld to the end of the text.
        {"{\"password\":\"unterminated", "{\"password\":[13 bytes withheld]"},
        {"{\"password\":{\"v\":\"abc\"}},\"x\":1", "{\"password\":[18 bytes withheld]"},
        {"{\"password\":\"a\\u0062c\",\"x\":1}", "{\"password\":[17 bytes withheld]"},
        {"{\"p\":\"{\\\"password\\\":\\u0022abc\\u0022}\"}",
         "{\"p\":\"{\\\"password\\\":[18 bytes withheld]"},
        // A backslash spelled as \u005c can build escapes that are only seen
        // after two readings: nothing of such a text is shown.
        {"{\"p\":\"{\\\"p\\u005cu0061ssword\\\":\\\"abc\\\"}\"}", "[40 bytes withheld]"},
        // ... and so can an escaped backslash before a "u" spelled \u0075:
        // the next reading sees a \u escape there ("pa\u0073sword").
        {R"({"p":"{\"pa\\\u00750073sword\":\"S3CRET\"}")", "[43 bytes withheld]"},
        {R"({"p":"pa\\\u00750073sword=S3CRET"})", "[34 bytes withheld]"},
        {R"({"p":"{\"pa\\u007\u0033sword\":\"S3CRET\"}")", "[43 bytes withheld]"},
        // Texts that only mention passwords, or hold escapes, stay readable.
        {"{\"job_id\":\"caf\\u00e9\",\"x\"", "{\"job_id\":\"caf\\u00e9\",\"x\""},
        {"Password expired for user u", "Password expired for user u"},
        {"{\"dump_tables\":\"shop.passwords,shop.t\",", "{\"dump_tables\":\"shop.passwords,shop.t\","},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecretsForLog(c.in), c.out) << c.in;
}

// An unquoted value is masked whole, whatever characters it holds: in a
// JSON member it ends at ",", "}", "]" or white space, in a name=value pair
// at white space, the end of the text or the quote that closes the string
// it is written in; quoted parts inside it are part of it.
TEST(MaskSecretsForLog, UnquotedValuesAreMaskedWhole) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        // JSON members.
        {R"({"password": 12ab#cd, "x":1})", R"({"password": ***, "x":1})"},
        {R"({"password":12ab#cd})", R"({"password":***})"},
        {R"({"password":1!2]})", R"({"password":***]})"},
        {"{\"password\":\t12ab#cd\t,\"x\":1}", "{\"password\":\t***\t,\"x\":1}"},
        {R"({"password":,"x":1})", R"({"password":***,"x":1})"},
        {R"({"p":"{\"password\":12ab#cd,\"x\":1}"})", R"({"p":"{\"password\":***,\"x\":1}"})"},
        {"Password: hunter2!x was rejected", "Password: ***"},
        // Quotes inside an unquoted value hold separators and blanks.
        {R"({"password": ab"c, d"e, "x":1})", R"({"password": ***, "x":1})"},
        {R"({"password": 'ab, cd', "x":1})", R"({"password": ***, "x":1})"},
        // name=value pairs in a text.
        {"auth failed: user=u password=1234!Zq9", "auth failed: user=u password=***"},
        {"password=1234!Zq9 rest", "password=***"},
        {"password = 1234!Zq9\nnext line", "password = ***\nnext line"},
        {"password=a,b;c}d&e next", "password=***"},
        {"password='it''s ok' rest", "password=*** rest"},
        {"password=\"a b\"c d", "password=***"},
        // ... inside a JSON string: its closing quote ends the value, an
        // escaped quote does not.
        {R"({"note":"login with password=1234!Zq9 failed","x":1})",
         R"({"note":"login with password=***","x":1})"},
        {R"({"dsn":"host=h password=ab,c}d","x":1})", R"({"dsn":"host=h password=***","x":1})"},
        {R"({"dsn":"password=ab\\","x":1})", R"({"dsn":"password=***","x":1})"},
        {R"({"dsn":"password=a\"b c\" d","x":1})", R"({"dsn":"password=*** d","x":1})"},
        // Multibyte text is part of the value.
        {"{\"password\": p\xC3\xA4sswo\xCC\x88rd\xE2\x82\xAC, \"x\":1}", "{\"password\": ***, \"x\":1}"},
        {"password=\xE5\xAF\x86\xE7\xA0\x81!1 next", "password=***"},
        {R"({"password": caf\u00e9!x, "y":1})", R"({"password": ***, "y":1})"},
        // A quote that does not close, or one spelled as a \u escape: the
        // end is uncertain and the rest is withheld.
        {"password=ab'cd ef", "password=[8 bytes withheld]"},
        {R"({"password": ab\u0022cd, ef\u0022, "x":1})", R"({"password": [28 bytes withheld])"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecretsForLog(c.in), c.out) << c.in;
}

// Whatever stands between a secret's name and its value (a subscript, a
// separator of several characters), no part of the value is shown: the
// separator's characters after its first ':', '=', '<' or '>' are withheld
// with the value, which then ends only at white space.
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
        EXPECT_EQ(shown, c.out) << c.in;
        EXPECT_EQ(shown.find("cret"), std::string::npos) << c.in;
    }
}

// The leaks of the old reading: a name holding a separator character, a
// nested document whose name does, white space a reader may skip, and
// unquoted values holding blanks.  Nothing of a secret is shown, and the
// text before its name is.
TEST(MaskSecretsForLog, NoReadingShowsASecret) {
    struct {
        std::string in;
        std::string kept;                  // shown as it is, at the start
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
        EXPECT_EQ(shown.rfind(c.kept, 0), 0u) << c.in << " -> " << shown;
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
