// The result slots of a parse handle: the pool grows, never shrinks, and a
// list clears exactly its own ready flags.
#include "block_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace tovrin;

TEST(MemSqlBuf, ReserveClearsTheFlagsOfTheNewListOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemSqlBuf pool;
    ASSERT_FALSE(pool.Reserve(4));
    for (MemSqlEv* slot : pool.elems_) {
        EXPECT_FALSE(slot->GetState());
        slot->UpdateState(true);
    }
    ASSERT_FALSE(pool.Reserve(2));
    EXPECT_EQ(pool.elems_.size(), 4u);
    EXPECT_EQ(pool.used_num_, 2u);
    EXPECT_FALSE(pool.GetElemByPos(0)->GetState());
    EXPECT_FALSE(pool.GetElemByPos(1)->GetState());
    EXPECT_TRUE(pool.elems_[2]->GetState());  // outside the list: left alone
    EXPECT_DEATH(pool.GetElemByPos(2), "pos < used_num_");
    pool.Clear();
    EXPECT_EQ(pool.used_num_, 0u);
    EXPECT_EQ(pool.elems_.size(), 4u);
}

// Slots are made many at a time: growing and shrinking lists across those
// groups must clear exactly the flags of the list, keep every slot where it
// was, and give every slot a record of its own.
TEST(MemSqlBuf, ListsOfManySizesKeepSlotsAndClearExactlyTheirFlags) {
    MemSqlBuf pool;
    std::vector<MemSqlEv*> seen;
    for (size_t n : {1u, 63u, 64u, 65u, 150u, 70u, 128u, 0u, 300u, 129u}) {
        SCOPED_TRACE(n);
        for (MemSqlEv* slot : pool.elems_) {
            slot->UpdateState(true);
        }
        const size_t before = pool.elems_.size();
        ASSERT_FALSE(pool.Reserve(n));
        EXPECT_EQ(pool.used_num_, n);
        ASSERT_EQ(pool.elems_.size(), std::max(before, n));
        for (size_t i = 0; i < pool.elems_.size(); ++i) {
            EXPECT_EQ(pool.elems_[i]->GetState(), i >= n) << i;
        }
        // Slots already handed out stay put.
        for (size_t i = 0; i < seen.size(); ++i) {
            ASSERT_EQ(pool.elems_[i], seen[i]) << i;
        }
        seen = pool.elems_;
    }
    std::set<SqlEvent*> records;
    for (MemSqlEv* slot : pool.elems_) {
        ASSERT_NE(slot->sql_ev_, nullptr);
        records.insert(slot->sql_ev_);
    }
    EXPECT_EQ(records.size(), pool.elems_.size());
}
