// Secrets of mongo_url in spellings the driver reads as secrets, and what
// the driver writes of an address on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/doc_sink/init_fixture.h"

namespace tovrin {
namespace {

// The address is refused (an option value the driver does not take), so
// that it is shown in the error text and the CRIT line; the secret it holds
// must show in neither.
TEST_F(DocSinkInit, SecretsInFurtherSpellingsAreNotShownWhenTheAddressIsRefused) {
    struct Case {
        const char* name;
        std::string url;
        std::string secret;
    };
    const std::vector<Case> cases = {
        // The driver decodes the property list before it splits it at ":".
        {"encoded colon in authMechanismProperties",
         "h:1/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN%3AS3ssTok9&"
         "tls=maybe",
         "S3ssTok9"},
        // Options separated by ";", as connection strings may be written
        // (this driver takes the rest as the value of "tls" and refuses it).
        {"options separated by semicolons",
         "h:1/?tls=maybe;tlsCertificateKeyFilePassword=S3cretTls9", "S3cretTls9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventMongo sink;
        EXPECT_TRUE(sink.Init("ch", "s", param("\"mongo_url\":\"" + c.url + "\""), "j",
                              SourceType::S_Mysql, false));
        const std::string err = sink.getErr();
        const std::string log = logText(err.substr(0, 30));
        EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
        EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
        sink.Close("ch", "s");
    }
}

// An option the driver does not know is accepted with a warning that quotes
// its name.  Whatever reaches standard error of the host process shows
// outside text escaped, on its own line.
TEST_F(DocSinkInit, UnknownOptionNamesReachNoOutputRaw) {
    char path[] = "/tmp/trial_doc_stderr_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    CEventMongo sink;
    const bool failed = sink.Init(
        "ch", "s", param(R"("mongo_url":"127.0.0.1:1/?x\u001b[2J\nFORGED LINE=1")"), "j",
        SourceType::S_Mysql, false);
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string written;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) written.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    EXPECT_FALSE(failed) << sink.getErr();
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
    EXPECT_EQ(written.find("\nforged line"), std::string::npos) << written;
    sink.Close("ch", "s");
}

}  // namespace
}  // namespace tovrin
