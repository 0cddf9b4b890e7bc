/*
 * Implements the members of the event record types: borrowed-range search on StrWithLen, and the
 * pooled containers that hand their growing and resetting to the record_arena helpers with a null
 * arena. Each container owns every object in elems_ and deletes them all on destruction. used_num_
 * marks the prefix that the current event uses. The column tests mask a state word's low 16 bits
 * for the type code and check bits 30 and 31 for the flags.
 */
#include "events/event_record.h"

#include <cstring>

#include "common/always_assert.h"
#include "common/dynamic_str.h"
#include "events/record_arena.h"

namespace tovrin {

namespace {

// Column state word.
const uint32_t kColTypeMask = 0xFFFF;
const uint32_t kColCurrentTimestamp = 1u << 30;
const uint32_t kColGenerated = 1u << 31;
// MySQL column type codes (enum_field_types numbering) the tests look for.
const uint32_t kMysqlTypeFloat = 4;
const uint32_t kMysqlTypeTimestamp = 7;
const uint32_t kMysqlTypeDatetime = 12;
const uint32_t kMysqlTypeTimestamp2 = 17;
const uint32_t kMysqlTypeDatetime2 = 18;
const uint32_t kMysqlTypeJson = 245;

}  // namespace

void StrWithLen::InitStr(const std::string& str) {
    str_ = str.data();
    len_ = static_cast<uint32_t>(str.size());
}

bool StrWithLen::Match(const char* str, size_t len) {
    // An empty range may have no pointer at all; strncmp must not see it.
    return len == len_ && (len == 0 || strncmp(str_, str, len) == 0);
}

uint32_t StrWithLen::FindStr(const char* str) {
    return FindStr(str, static_cast<uint32_t>(strlen(str)));
}

// Scans for the needle's first byte and compares from there; for "abcab", "bx" fails at 1 and
// stops at 4 (one byte left), giving str_npos.
uint32_t StrWithLen::FindStr(const char* str, uint32_t len) {
    if (len == 0 || len > len_) {
        return str_npos;
    }
    if (len == len_) {
        return strncmp(str_, str, len) == 0 ? 0 : str_npos;
    }
    for (uint32_t i = 0; i < len_; ++i) {
        if (str_[i] != str[0]) {
            continue;
        }
        // A start with fewer than len bytes left cannot match, and later starts have even fewer,
        // so the search ends.
        if (len_ - i < len) {
            return str_npos;
        }
        if (strncmp(str_ + i, str, len) == 0) {
            return i;
        }
    }
    return str_npos;
}

// Deletes pooled pieces beyond used_num_ too, since the pool keeps them across resets.
BufStr::~BufStr() {
    for (StrWithLen* piece : elems_) {
        delete piece;
    }
}

// Null arena: a piece not in the pool is allocated on its own, not taken from an arena.
void BufStr::Append(StrWithLen& str) { appendPiece(*this, str, nullptr); }

// Only the used pieces are appended; pooled ones past used_num_ may still point at bytes from an
// earlier event.
void BufStr::GetStr(DynamicStr* str) {
    for (size_t i = 0; i < used_num_; ++i) {
        str->appendMem(static_cast<const void*>(elems_[i]->str_), elems_[i]->len_);
    }
}

void BufStr::Set(BufStr& /*str*/) {}

// A text with no used piece counts as empty, as does one whose pieces are all zero-length.
bool BufStr::Empty() const {
    for (size_t i = 0; i < used_num_; ++i) {
        if (elems_[i]->len_ != 0) {
            return false;
        }
    }
    return true;
}

NameStrList::~NameStrList() {
    for (BufStr* text : elems_) {
        delete text;
    }
}

void NameStrList::Reserve(size_t num) { reserveTexts(*this, num, nullptr); }

void NameStrList::Reset() { resetTexts(*this); }

BufStr* NameStrList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

void NameStrList::Append(size_t pos, BufStr& elem) {
    TOVRIN_ASSERT(pos < elems_.size());
    elems_[pos]->Set(elem);
}

void ConstIntList::Reserve(size_t num) { reserveWords(*this, num); }

void ConstIntList::Append(size_t pos, uint32_t elem) {
    TOVRIN_ASSERT(pos < used_num_);
    elems_[pos] = elem;
}

uint32_t ConstIntList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

bool ConstIntList::IsGenerateColumn(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return (elems_[pos] & kColGenerated) != 0;
}

bool ConstIntList::IsFloatType(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return (elems_[pos] & kColTypeMask) == kMysqlTypeFloat;
}

bool ConstIntList::IsJsonType(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return (elems_[pos] & kColTypeMask) == kMysqlTypeJson;
}

// Word 0x40000007 gives type 7 with bit 30 set, so true; 0x40000004 has bit 30 but is FLOAT, so
// false.
bool ConstIntList::IsCurrentTimestampColumn(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    uint32_t type = elems_[pos] & kColTypeMask;
    bool time_type = type == kMysqlTypeTimestamp || type == kMysqlTypeDatetime ||
                     type == kMysqlTypeTimestamp2 || type == kMysqlTypeDatetime2;
    return time_type && (elems_[pos] & kColCurrentTimestamp) != 0;
}

RowStrList::~RowStrList() {
    for (NameStrList* row : elems_) {
        delete row;
    }
}

void RowStrList::Reserve(size_t num, size_t col_num) {
    reserveRows(*this, num, col_num, nullptr);
}

NameStrList* RowStrList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

void RowStrList::Reset() { resetRows(*this); }

void SqlEvent::Reset() { resetRecord(*this); }

}  // namespace tovrin
