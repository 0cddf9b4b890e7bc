// Replies that spell a password's name, or a URL's user information, with
// percent escapes, as form-encoded and URL texts do.
#include "reply_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "log_text.h"

namespace {

TEST(MaskSecretsForLogPercentEscapes, SecretsSpelledWithPercentEscapesAreNotShown) {
    const std::string texts[] = {
        // Not JSON.
        "error: user=bob&pass%77ord=S3cretQQ",
        "error: user=bob&%70assword=S3cretQQ",
        "error: PASS%57ORD=S3cretQQ",
        "redirect to mysql%3A%2F%2Froot%3AS3cretQQ%40db1",
        // A string value of valid JSON, under a name that is no secret's.
        "{\"form\":\"user=bob&pass%77ord=S3cretQQ\"}",
        "{\"dsn\":\"mysql%3A%2F%2Froot%3AS3cretQQ%40db1\"}",
    };
    for (const std::string& text : texts) {
        const std::string shown = LoggableText(MaskSecretsForLog(text, 4096));
        EXPECT_EQ(shown.find("S3cretQQ"), std::string::npos) << text << "\n  shown: " << shown;
    }
}

}  // namespace
