#include "cdc_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CdcErrorCode, TextsByCode) {
    struct Case { int code; const char* text; } cases[] = {
        {0, "Ok"},
        {80001, "Post request miss job_type param"},
        {80010, "Parse mysql result failed"},
        {80015, "Cdc json parse failed"},
        {80016, "Post request del dump table job is not exist"},
        {79999, "Undefined Error code message"},
        {80000, "Undefined Error code message"},
        {80017, "Undefined Error code message"},
        {-1, "Undefined Error code message"},
        {1, "Undefined Error code message"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(tovrin::getErrcodeStr(c.code), c.text) << c.code;
    }
}

TEST(ErrorBase, KeepsLastTextUpTo4094Chars) {
    tovrin::ErrorBase e;
    EXPECT_STREQ(e.getErr(), "");
    e.setErr("first %d", 1);
    e.setErr("%s-%d", "second", 2);
    EXPECT_STREQ(e.getErr(), "second-2");

    std::string big(5000, 'x');
    int n = e.setErr("%s", big.c_str());
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(std::string(e.getErr()), std::string(4094, 'x'));

    tovrin::ErrorBase copy = e;  // copies the buffer whole
    EXPECT_EQ(std::string(copy.getErr()).size(), 4094u);
}

}  // namespace
