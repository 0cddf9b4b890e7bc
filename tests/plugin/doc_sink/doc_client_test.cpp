// The sink's connection URI and driver client, built directly (no server).
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/doc_sink/doc_client.h"
#include "plugin/doc_sink/init_fixture.h"

namespace tovrin {
namespace {

// User names and passwords are percent-encoded into the URI: the driver
// reads back exactly what was configured, and a text of unreserved
// characters stays as it is.
TEST(DocSinkClient, UserinfoEncodingRoundTripsThroughTheDriver) {
    const std::vector<std::string> texts = {
        "Pw0rd-._~Z9", "p@ss", "a:b/c?d#e[f]g", "100%", "%41", "sp ace", "!$&'()*+,;=",
        "\"<>\\^`{|}", "h\xc3\xa9llo", "\x01\x7f",
    };
    EXPECT_EQ(EncodeUriUserinfo("Pw0rd-._~Z9"), "Pw0rd-._~Z9");
    EXPECT_EQ(EncodeUriUserinfo("p@ss:/%"), "p%40ss%3A%2F%25");
    for (const std::string& t : texts) {
        std::string uri_text = "mongodb://" + EncodeUriUserinfo("u" + t) + ":" +
                               EncodeUriUserinfo(t) + "@127.0.0.1:1/db?authSource=admin";
        bson_error_t error;
        mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
        ASSERT_NE(uri, nullptr) << uri_text << ": " << error.message;
        EXPECT_EQ(std::string(mongoc_uri_get_username(uri)), "u" + t) << uri_text;
        EXPECT_EQ(std::string(mongoc_uri_get_password(uri)), t) << uri_text;
        const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri);
        ASSERT_NE(hosts, nullptr);
        EXPECT_STREQ(hosts->host, "127.0.0.1");
        EXPECT_EQ(hosts->next, nullptr);
        mongoc_uri_destroy(uri);
    }
}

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

// How an address is shown: everything from the first ":" to the last "@" is
// the password when the ":" comes first; an "@" elsewhere masks too much
// rather than too little.
TEST(DocSinkClient, PasswordInTheAddressIsMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:27017/db", "127.0.0.1:27017/db"},
        {"admin@h:1/db", "admin@h:1/db"},
        {"admin:pw@h:1/db", "admin:******@h:1/db"},
        {"admin:@h", "admin:******@h"},
        {"admin:p@w:d/x@h1:1,h2:2/db?w=1", "admin:******@h1:1,h2:2/db?w=1"},
        {"h:1/db?appname=a@b", "h:******@b"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(MaskUrlPassword(url), shown) << url;
}

// The value of every option whose name holds "password", "secret", "token"
// or "key" (in any case) is masked too, and so is a property of
// authMechanismProperties whose name does.  A value runs to the next "&"
// that starts another name=value option, as far as it could be part of it.
TEST(DocSinkClient, SecretOptionsInTheAddressAreMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"h:1/?tlsCertificateKeyFilePassword=S3cr&w=1",
         "h:1/?tlsCertificateKeyFilePassword=******&w=1"},
        {"h:1/?w=1&TLSCERTIFICATEKEYFILEPASSWORD=S3cr",
         "h:1/?w=1&TLSCERTIFICATEKEYFILEPASSWORD=******"},
        {"h:1/?sslClientCertificateKeyPassword=S3cr", "h:1/?sslClientCertificateKeyPassword=******"},
        {"h:1/?tlsCertificateKeyFile=/etc/k.pem&appname=x",
         "h:1/?tlsCertificateKeyFile=******&appname=x"},
        {"h:1/?mySecretThing=S3cr&apiToken=T0k", "h:1/?mySecretThing=******&apiToken=******"},
        {"h:1/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:T0k",
         "h:1/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:******"},
        {"h:1/?authMechanismProperties=SERVICE_NAME:mongo,aws_session_token:T0k,X:y&w=1",
         "h:1/?authMechanismProperties=SERVICE_NAME:mongo,aws_session_token:******,X:y&w=1"},
        // A value holding "&" or "?" as written: what follows up to the next
        // option is masked with it.
        {"h:1/?tlsCertificateKeyFilePassword=ab&cd&w=1",
         "h:1/?tlsCertificateKeyFilePassword=******&w=1"},
        {"h:1/?tlsCertificateKeyFilePassword=ab?cd=e&w=1",
         "h:1/?tlsCertificateKeyFilePassword=******&w=1"},
        // Options whose "?" follows an "@" in another option's value.
        {"h:1/db?appname=a@b&tlsCertificateKeyFilePassword=S3cr",
         "h:******@b&tlsCertificateKeyFilePassword=******"},
        {"admin:pw@h:1/?tlsCertificateKeyFilePassword=S3cr",
         "admin:******@h:1/?tlsCertificateKeyFilePassword=******"},
        {"h:1/?w=majority&appname=keyless", "h:1/?w=majority&appname=keyless"},
        {"h:1/?tls%43ertificateKeyFilePassword=S3cr", "h:1/?tls%43ertificateKeyFilePassword=******"},
        // The driver decodes the property list before it splits it at ","
        // and ":".
        {"h:1/?authMechanismProperties=AWS_SESSION_TOKEN%3AT0k%2cX:y&w=1",
         "h:1/?authMechanismProperties=AWS_SESSION_TOKEN%3A******%2cX:y&w=1"},
        {"h:1/?authMechanismProperties=X:y%2CAWS_SESSION_TOKEN%3aT0k",
         "h:1/?authMechanismProperties=X:y%2CAWS_SESSION_TOKEN%3a******"},
        {"h:1/?authMechanismProperties=AWS_SESSION_TOKEN:T0k%2CX:y",
         "h:1/?authMechanismProperties=AWS_SESSION_TOKEN:******%2CX:y"},
        // Options separated by ";" (the driver takes the rest as one value,
        // other readers as further options): a secret is masked either way.
        {"h:1/?tls=maybe;tlsCertificateKeyFilePassword=S3cr",
         "h:1/?tls=maybe;tlsCertificateKeyFilePassword=******"},
        {"h:1/?tlsCertificateKeyFilePassword=S3cr;w=1&appname=x",
         "h:1/?tlsCertificateKeyFilePassword=******&appname=x"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(MaskUrlPassword(url), shown) << url;
}

// Secrets in the options of a refused address show neither in the error
// text nor in the log, whether the sink or the driver quotes them; nor does
// any part of a secret that the driver quotes cut short (it ends its message
// at 503 bytes).
TEST_F(DocSinkInit, SecretsInRefusedAddressesAreNotShown) {
    const std::string long_pw(700, 'Q');
    struct Case {
        const char* name;
        std::string members;
        std::vector<std::string> secrets;  // none may show, nor 20 bytes of one
    };
    const std::vector<Case> cases = {
        {"options of an address the driver refuses",
         R"("mongo_url":"h:notaport/?tlsCertificateKeyFilePassword=S3cretTls&)"
         R"(authMechanismProperties=AWS_SESSION_TOKEN:S3ssTok")",
         {"S3cretTls", "S3ssTok"}},
        {"option refused beside a secret one",
         R"("mongo_url":"h:1/?tlsCertificateKeyFilePassword=S3cretTls&tlsInsecure=maybe")",
         {"S3cretTls"}},
        {"part of a secret option's value quoted by the driver",
         R"("mongo_url":"h:1/?tlsCertificateKeyFilePassword=S3cret&Tls9Part")",
         {"S3cret", "Tls9Part"}},
        {"long password quoted cut by the driver",
         R"("mongo_url":"h:1/?)" + long_pw + R"(","mongo_user":"u","mongo_passwd":")" + long_pw +
             "\"",
         {long_pw}},
        {"long option secret quoted cut by the driver",
         R"("mongo_url":"h:1/?tlsCertificateKeyFilePassword=)" + long_pw + "&" + long_pw + "\"",
         {long_pw}},
        // The driver decodes the property list before it splits it at ":".
        {"encoded colon in authMechanismProperties",
         R"("mongo_url":"h:1/?authMechanism=MONGODB-AWS&)"
         R"(authMechanismProperties=AWS_SESSION_TOKEN%3AS3ssTok9&tls=maybe")",
         {"S3ssTok9"}},
        // Options separated by ";", as connection strings may be written
        // (this driver takes the rest as the value of "tls", refuses it, and
        // quotes it).
        {"options separated by semicolons",
         R"("mongo_url":"h:1/?tls=maybe;tlsCertificateKeyFilePassword=S3cretTls9")",
         {"S3cretTls9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventMongo sink;
        EXPECT_TRUE(sink.Init("ch", "s", param(c.members), "j", SourceType::S_Mysql, false));
        const std::string err = sink.getErr();
        const std::string log = logText(err.substr(0, 30));
        EXPECT_NE(log.find("[CRIT]"), std::string::npos) << log;
        for (const std::string& secret : c.secrets) {
            const std::string piece = secret.substr(0, std::min<size_t>(secret.size(), 20));
            EXPECT_EQ(err.find(piece), std::string::npos) << err;
            EXPECT_EQ(log.find(piece), std::string::npos) << log;
        }
        sink.Close("ch", "s");
    }
}

// Credentials written into mongo_url itself are masked wherever the address
// is shown, as mongo_passwd is: in the error text and in the log.
TEST_F(DocSinkInit, CredentialsInTheAddressAreMasked) {
    struct Case {
        const char* name;
        std::string members;
        std::string shown;                 // how the address shows
        std::vector<std::string> secrets;  // none may be shown
    };
    const std::vector<Case> cases = {
        {"with mongo_user and mongo_passwd",
         R"("mongo_url":"admin:UrlS3cret@127.0.0.1:34310/db","mongo_user":"u","mongo_passwd":"p")",
         "mongodb://u:******@admin:******@127.0.0.1:34310/db", {"UrlS3cret"}},
        {"alone", R"("mongo_url":"admin:UrlS3cret@h:notaport/db")",
         "mongodb://admin:******@h:notaport/db", {"UrlS3cret"}},
        {"@ and / in the password", R"("mongo_url":"admin:Url/S3@cr:et@h:notaport")",
         "mongodb://admin:******@h:notaport", {"Url/S3", "S3@cr", "cr:et"}},
        {"encoded password", R"("mongo_url":"admin:Url%40S3cret@h:notaport")",
         "mongodb://admin:******@h:notaport", {"Url%40S3cret", "Url@S3cret", "S3cret"}},
        // The driver quotes the password it could not read.  mongo_passwd
        // (without mongo_user it goes into no URI, but is masked all the
        // same) may be a part of the address's password or hold it: masking
        // one must leave no part of the other shown.
        {"mongo_passwd inside the address's password",
         R"("mongo_url":"admin:S3:cret@h","mongo_passwd":"cr")", "mongodb://admin:******@h",
         {"S3:", "et\""}},
        {"address's password inside mongo_passwd",
         R"("mongo_url":"admin:S3:c@h","mongo_passwd":"xS3:cy")", "mongodb://admin:******@h",
         {"S3:c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventMongo sink;
        EXPECT_TRUE(sink.Init("ch", "s", param(c.members), "j", SourceType::S_Mysql, false));
        std::string err = sink.getErr();
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        std::string log = logText(c.shown);
        EXPECT_NE(log.find(c.shown), std::string::npos) << log;
        for (const std::string& secret : c.secrets) {
            EXPECT_EQ(err.find(secret), std::string::npos) << err;
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
        }
        sink.Close("ch", "s");
    }
}

}  // namespace
}  // namespace tovrin
