// A module that never started its logger: hand-overs are dropped.  Kept in a
// program of its own so that no other test can have started one.
#include <gtest/gtest.h>

#include "log/log.h"

namespace asynclog {
namespace {

TEST(NoLoggerTest, HandoffWithoutLoggerIsDropped) {
    ASSERT_EQ(nullptr, atomic_logger.load());
    LOG_INFO << "dropped " << 1 << std::string(500, 'x');
    LOG_CRIT << "dropped";
    EXPECT_EQ(nullptr, atomic_logger.load());
}

}  // namespace
}  // namespace asynclog
