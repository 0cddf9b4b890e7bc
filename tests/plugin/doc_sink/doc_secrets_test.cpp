// Secrets of mongo_url in the reasons of a refused address and in the
// driver's own messages, written as an operator may write them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/doc_sink/captured_stderr.h"
#include "plugin/doc_sink/doc_client.h"
#include "plugin/doc_sink/init_fixture.h"

namespace tovrin {
namespace {

// A secret of `n` bytes that no other text of the test holds.
std::string LongSecret(char first, size_t n) {
    std::string s(1, first);
    const char kAlphabet[] = "Kq7ZxW2mRv9TjH4bNc";
    for (size_t i = 1; i < n; ++i) s += kAlphabet[(i * 7 + first) % (sizeof(kAlphabet) - 1)];
    return s;
}

// Whether `text` holds 20 consecutive bytes of `secret`.
bool HoldsPieceOf(const std::string& text, const std::string& secret) {
    for (size_t i = 0; i + 20 <= secret.size(); ++i) {
        if (text.find(secret.substr(i, 20)) != std::string::npos) return true;
    }
    return false;
}

// The driver refuses a deprecated option name written beside its current
// name with another value, and its message quotes both values between
// single quotes, cut at about 500 bytes: a long secret then shows cut
// short, where no mask of the whole secret finds it.
TEST_F(DocSinkInit, DeprecatedAndCurrentSecretOptionsShowNoPartOfEither) {
    const std::string old_pw = LongSecret('P', 600);
    const std::string new_pw = LongSecret('Q', 600);
    struct Case {
        const char* name;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"deprecated name first",
         "h:1/?sslClientCertificateKeyPassword=" + old_pw + "&tlsCertificateKeyFilePassword=" + new_pw},
        {"current name first",
         "h:1/?tlsCertificateKeyFilePassword=" + new_pw + "&sslClientCertificateKeyPassword=" + old_pw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventMongo sink;
        ASSERT_TRUE(sink.Init("ch", "s", param("\"mongo_url\":\"" + c.url + "\""), "j",
                              SourceType::S_Mysql, false));
        const std::string err = sink.getErr();
        const std::string log = logText(err.substr(0, 30));
        EXPECT_NE(log.find("[CRIT]"), std::string::npos) << log;
        for (const std::string& secret : {old_pw, new_pw}) {
            EXPECT_FALSE(HoldsPieceOf(err, secret)) << err;
            EXPECT_FALSE(HoldsPieceOf(log, secret)) << log;
        }
        sink.Close("ch", "s");
    }
}

// The key file named by tlsCertificateKeyFile is masked wherever the sink
// shows the address; the driver's own message about a key file it cannot
// read, written to standard error through the sink's handler, quotes it.
TEST(DocSinkDriverLog, KeyFileOptionDoesNotShowOnStandardError) {
    // A listener that takes the connection and never answers: the driver
    // opens its TLS context (and reads the key file) before the handshake.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string secret_path = "/nonexistent/" + LongSecret('K', 40) + ".pem";

    MongoConf conf;
    conf.mongo_url_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                      "/?tls=true&tlsCertificateKeyFile=" + secret_path +
                      "&connectTimeoutMS=200&serverSelectionTimeoutMS=200";
    MongoDriverUsed();
    std::string err;
    std::string stderr_text;
    {
        CapturedStderr captured;
        mongoc_client_t* client = NewMongoClient(conf, err);
        ASSERT_NE(client, nullptr) << err;
        bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
        bson_error_t error;
        EXPECT_FALSE(mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &error));
        bson_destroy(ping);
        DestroyMongoClient(client);
        stderr_text = captured.text();
    }
    close(listener);
    EXPECT_NE(stderr_text, "") << "the driver wrote nothing about the key file";
    EXPECT_EQ(stderr_text.find(secret_path.substr(13, 20)), std::string::npos) << stderr_text;
    EXPECT_EQ(MaskUrlPassword(conf.mongo_url_).find(secret_path.substr(13, 20)), std::string::npos);
}

}  // namespace
}  // namespace tovrin
