// The event record and its containers.
#include "block_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/dynamic_str.h"
#include "events/record_test_support.h"

using namespace tovrin;
using namespace tovrin::testhost;

// FindStr gives the offset of the first match of a C-string needle inside the range, or str_npos.
// An empty needle gives str_npos, not 0. A needle that would run past the end never matches: for
// "cd" in "abc", 'c' is found at 2, but only one byte is left there.
TEST(StrWithLen, FindStr) {
    struct Case {
        const char* hay;
        const char* needle;
        uint32_t want;
    } cases[] = {
        {"abc", "", StrWithLen::str_npos},      // empty needle
        {"abc", "abcd", StrWithLen::str_npos},  // longer than the range
        {"abc", "abc", 0},                      // as long, equal
        {"abc", "abd", StrWithLen::str_npos},   // as long, different
        {"abc", "bc", 1},
        {"abc", "cd", StrWithLen::str_npos},  // first byte matches at 2, too few left
        {"xx_ab", "_ab", 2},
        {"a_$$_b", "_$$_", 1},
    };
    for (const Case& c : cases) {
        std::string hay = c.hay;
        StrWithLen s;
        s.InitStr(hay);
        EXPECT_EQ(s.FindStr(c.needle), c.want) << c.hay << " / " << c.needle;
    }
    // A default StrWithLen has a null pointer and zero length. Later tests use this state as the
    // "no pointer at all" case.
    StrWithLen empty;
    EXPECT_EQ(empty.str_, nullptr);
    EXPECT_EQ(empty.len_, 0u);
}

// Callers compare against str_npos through references (EXPECT_EQ takes its
// arguments by const reference) and may take its address: both must link.
TEST(StrWithLen, NposBindsToReferences) {
    StrWithLen empty;
    EXPECT_EQ(empty.FindStr("a"), StrWithLen::str_npos);
    const uint32_t* npos = &StrWithLen::str_npos;
    // str_npos is the largest uint32_t, so it can never be a real offset inside a range.
    EXPECT_EQ(*npos, 0xFFFFFFFFu);
}

// Match compares as C strings, so bytes after an embedded NUL are ignored: "ab\0x" matches "ab\0y"
// because both stop after "ab". A different length still fails, as "ab" of length 2 does against
// this four-byte range.
TEST(StrWithLen, MatchStopsAtNul) {
    std::string with_nul("ab\0x", 4);
    StrWithLen s;
    s.InitStr(with_nul);
    EXPECT_TRUE(s.Match("ab\0y", 4));  // C-string comparison ends at the NUL
    EXPECT_FALSE(s.Match("ab", 2));
}

// A null pointer with zero length matches an empty string through both the pointer-and-length and
// the std::string overloads, and matches nothing else.
TEST(StrWithLen, MatchOnEmptyRanges) {
    StrWithLen none;  // no pointer at all
    EXPECT_TRUE(none.Match("", 0));
    EXPECT_TRUE(none.Match(std::string()));
    EXPECT_FALSE(none.Match("a", 1));
    std::string abc = "abc";
    StrWithLen s;
    s.InitStr(abc);
    EXPECT_TRUE(s.Match(std::string("abc")));
    EXPECT_FALSE(s.Match(std::string("abd")));
}

// Empty stays true while every used piece has zero length, so appending a zero-length piece
// changes nothing. Reset makes the text empty again.
TEST(BufStr, EmptyLooksAtUsedPiecesOnly) {
    BufStr text;
    EXPECT_TRUE(text.Empty());
    StrWithLen e = Piece("", 0), a = Piece("a");
    text.Append(e);
    EXPECT_TRUE(text.Empty());
    text.Append(a);
    EXPECT_FALSE(text.Empty());
    text.Reset();
    EXPECT_TRUE(text.Empty());
}

// GetStr appends the pieces' bytes to the output in the order they were appended, and it never
// clears the output first. A BufStr with no pieces leaves the output exactly as it was.
TEST(BufStr, GetStrAppendsPiecesInOrder) {
    BufStr text;
    StrWithLen a = Piece("ab"), e = Piece("", 0), c = Piece("c");
    text.Append(a);
    text.Append(e);
    text.Append(c);
    DynamicStr out;
    text.GetStr(&out);
    EXPECT_EQ(out.toString(), "abc");

    DynamicStr prefixed;
    prefixed.appendMem("x");
    text.GetStr(&prefixed);  // not cleared first
    EXPECT_EQ(prefixed.toString(), "xabc");

    BufStr none;
    DynamicStr untouched;
    untouched.appendMem("q");
    none.GetStr(&untouched);
    EXPECT_EQ(untouched.toString(), "q");
}

// Reset only zeroes used_num_, and the pointers stay in elems_. The next Append reuses the first
// pooled StrWithLen, and the pool stays at its high-water mark of 2.
TEST(BufStr, ResetReusesPieces) {
    BufStr text;
    StrWithLen a = Piece("a"), b = Piece("b");
    text.Append(a);
    text.Append(b);
    StrWithLen* first = text.elems_[0];
    text.Reset();
    EXPECT_EQ(text.used_num_, 0u);
    StrWithLen z = Piece("zz");
    text.Append(z);
    EXPECT_EQ(text.elems_.size(), 2u);
    EXPECT_EQ(text.elems_[0], first);
    EXPECT_EQ(Text(text), "zz");
}

// Reserve(n) grows elems_ to at least n texts and sets used_num_ to n. A smaller n only lowers the
// count. GetElemByPos checks pos < used_num_, so position 2 dies after Reserve(2) even though five
// texts exist.
TEST(NameStrList, ReserveNeverShrinksPool) {
    NameStrList list;
    list.Reserve(5);
    list.Reserve(2);
    EXPECT_EQ(list.elems_.size(), 5u);
    EXPECT_EQ(list.used_num_, 2u);
    EXPECT_NE(list.GetElemByPos(1), nullptr);
    EXPECT_DEATH(list.GetElemByPos(2), "pos < used_num_");
}

// Append checks pos against the pool size, not the used count. After Reserve(3) then Reserve(1),
// position 2 is accepted, and appending an empty BufStr leaves it with no pieces. Position 3 is
// past the pool and dies.
TEST(NameStrList, AppendChecksThePoolNotTheCount) {
    NameStrList list;
    list.Reserve(3);
    list.Reserve(1);
    BufStr other;
    list.Append(2, other);  // inside the pool: no effect, no stop
    EXPECT_EQ(list.elems_[2]->used_num_, 0u);
    EXPECT_DEATH(list.Append(3, other), "pos < elems_.size\\(\\)");
}

// Reset walks the whole pool, not just the used count, so text 2 is cleared too.
TEST(NameStrList, ResetClearsEveryPooledText) {
    NameStrList list;
    list.Reserve(3);
    StrWithLen a = Piece("a");
    list.GetElemByPos(2)->Append(a);
    list.Reserve(1);  // text 2 is outside the used count but still reset
    list.Reset();
    EXPECT_EQ(list.elems_[2]->used_num_, 0u);
    EXPECT_EQ(list.used_num_, 0u);
}

// Reset and Reserve keep the stored words: Reserve(3) still shows 12 at position 2, and Reserve(7)
// keeps 14 at position 4 while the newly added slots read 0. Append here checks against used_num_,
// so position 7 dies.
TEST(ConstIntList, ReserveKeepsOldWords) {
    ConstIntList words;
    words.Reserve(5);
    for (size_t i = 0; i < 5; ++i) {
        words.Append(i, static_cast<uint32_t>(10 + i));
    }
    words.Reset();
    words.Reserve(3);
    EXPECT_EQ(words.GetElemByPos(2), 12u);
    words.Reserve(7);
    EXPECT_EQ(words.GetElemByPos(4), 14u);
    EXPECT_EQ(words.GetElemByPos(6), 0u);  // appended by this call
    EXPECT_DEATH(words.Append(7, 1), "pos < used_num_");
}

// The column type is read from the low 16 bits, so 4|0x10000 is still float. Bit 31 alone decides
// "generated". Bit 30 counts as current-timestamp only for some types: with it set, 7, 12, 17 and
// 18 report true, but 3 does not.
TEST(ConstIntList, ColumnTests) {
    const uint32_t cur = 1u << 30, gen = 1u << 31;
    struct Case {
        uint32_t word;
        bool generated, is_float, json, cur_ts;
    } cases[] = {
        {4, false, true, false, false},
        {5, false, false, false, false},  // DOUBLE is not counted as float
        {245, false, false, true, false},
        {7 | cur, false, false, false, true},
        {12 | cur, false, false, false, true},
        {17 | cur, false, false, false, true},
        {18 | cur | gen, true, false, false, true},
        {7, false, false, false, false},
        {3 | cur, false, false, false, false},  // flag counts for time types only
        {3 | gen, true, false, false, false},
        {4 | 0x10000, false, true, false, false},  // bits above 15 are not the type
    };
    ConstIntList words;
    // The list is reserved to the case count first, because each Append below must fall inside it.
    words.Reserve(sizeof(cases) / sizeof(cases[0]));
    size_t i = 0;
    for (const Case& c : cases) {
        words.Append(i++, c.word);
    }
    i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(words.IsGenerateColumn(i), c.generated);
        EXPECT_EQ(words.IsFloatType(i), c.is_float);
        EXPECT_EQ(words.IsJsonType(i), c.json);
        EXPECT_EQ(words.IsCurrentTimestampColumn(i), c.cur_ts);
        ++i;
    }
}

// Reserve(rows, cols) sets the row count and sizes each counted row to cols texts, and zero rows
// allocates nothing. Shrinking to 2 rows of 5 only resizes rows 0 and 1, so row 2 keeps its 2
// texts.
TEST(RowStrList, Reserve) {
    RowStrList rows;
    rows.Reserve(0, 4);
    EXPECT_EQ(rows.used_num_, 0u);
    EXPECT_TRUE(rows.elems_.empty());

    rows.Reserve(3, 2);
    ASSERT_EQ(rows.elems_.size(), 3u);
    rows.Reserve(2, 5);  // shrinks the count only
    EXPECT_EQ(rows.elems_.size(), 3u);
    EXPECT_EQ(rows.used_num_, 2u);
    EXPECT_EQ(rows.GetElemByPos(1)->used_num_, 5u);
    EXPECT_EQ(rows.elems_[2]->used_num_, 2u);  // rows past the count are left alone
    EXPECT_DEATH(rows.GetElemByPos(2), "pos < used_num_");
}

// Reset empties every text, list and row container and zeroes original_commit_ts_ and ev_len_. It
// keeps type_, so the event still reads as T_UPDATE.
TEST(SqlEvent, ResetKeepsTypeAndZeroesCounts) {
    Decoder d;
    BlockList blocks;
    EventDesc evd = Update("db", "t", {{"a", 3}}, {{"1"}}, {{"2"}});
    evd.original_commit_ts = 5;
    d.Decode(blocks.Add(evd));
    d.ev.Reset();
    EXPECT_EQ(d.ev.type_, EventType::T_UPDATE);
    for (const BufStr* t : {&d.ev.db_name_, &d.ev.tb_name_, &d.ev.gtid_, &d.ev.sql_, &d.ev.xid_}) {
        EXPECT_EQ(t->used_num_, 0u);
    }
    EXPECT_EQ(d.ev.col_names_.used_num_, 0u);
    EXPECT_EQ(d.ev.col_states_.used_num_, 0u);
    EXPECT_EQ(d.ev.datas_.used_num_, 0u);
    EXPECT_EQ(d.ev.olds_.used_num_, 0u);
    EXPECT_EQ(d.ev.original_commit_ts_, 0u);
    EXPECT_EQ(d.ev.ev_len_, 0u);
}
