/*
 * Every growth goes through grow. Grow has crealloc copy the length_ content bytes into a fresh
 * malloc'ed block and free the old one only after the new one exists, so a failed step changes
 * nothing. Callers size the new block as the larger of grownCapacity and what they need, once
 * sumOverflows has ruled out a size_t wrap.
 */
#include "common/dynamic_str.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovrin {

namespace {

// One and a half times the capacity, rounded down (0 stays 0, 1 stays 1).
size_t grownCapacity(size_t capacity) { return capacity / 2 * 3 + capacity % 2 * 3 / 2; }

// True when a + b (+ c) would not fit a size_t.
bool sumOverflows(size_t a, size_t b, size_t c = 0) {
    // max - b is the room left for a, and a + b is tested against max - c only after the first
    // test has shown that the sum cannot wrap.
    size_t max = static_cast<size_t>(-1);
    return a > max - b || a + b > max - c;
}

}  // namespace

DynamicStr::~DynamicStr() { free(str_); }

void* DynamicStr::crealloc(void* ptr, size_t size) {
    if (ptr == nullptr) return malloc(size);
    void* fresh = malloc(size);
    if (fresh == nullptr) return nullptr;
    // Only the content is copied, not its terminator; callers that need a terminator write it
    // afterwards.
    memcpy(fresh, ptr, length_);
    free(ptr);
    return fresh;
}

bool DynamicStr::grow(size_t new_capacity) {
    void* block = crealloc(str_, new_capacity);
    if (block == nullptr) return true;
    str_ = static_cast<char*>(block);
    max_length_ = new_capacity;
    return false;
}

bool DynamicStr::initStr(const char* init_str, size_t init_alloc) {
    if (init_str == nullptr) init_str = "";
    size_t len = strlen(init_str);
    size_t size = len + 1 > init_alloc ? len + 1 : init_alloc;
    char* block = static_cast<char*>(malloc(size));
    if (block == nullptr) return true;
    memcpy(block, init_str, len + 1);
    // The old block is freed only once the new one holds the text, so a failed malloc keeps the
    // previous content.
    free(str_);
    str_ = block;
    length_ = len;
    max_length_ = size;
    return false;
}

bool DynamicStr::appendMem(const void* append, size_t length) {
    if (sumOverflows(length_, length, 1)) return true;
    // Grow unless the content, the new bytes and the terminator fit.
    if (length_ + length >= max_length_) {
        // The bytes may be a piece of this very block, which growing frees:
        // keep their offset and read them from the new block.
        const uintptr_t from = reinterpret_cast<uintptr_t>(append);
        const uintptr_t block = reinterpret_cast<uintptr_t>(str_);
        const bool own_bytes = str_ != nullptr && from >= block && from < block + max_length_;
        size_t wanted = length_ + length + 1;
        // Example: with length 10 and capacity 11, appending 3 bytes gives 13 >= 11, wanted is 14
        // and grownCapacity(11) is 15 + 1 = 16, so the block becomes 16 bytes.
        size_t grown = grownCapacity(max_length_);
        if (grow(grown > wanted ? grown : wanted)) return true;
        if (own_bytes) append = str_ + (from - block);
    }
    if (length > 0) memcpy(str_ + length_, append, length);
    length_ += length;
    // With no block and a length of 0, the growth above still makes a 1-byte block, so this write
    // has room.
    str_[length_] = '\0';
    return false;
}

bool DynamicStr::appendMem(const char* append) { return appendMem(append, strlen(append)); }

bool DynamicStr::appendByte(char ch) { return appendMem(&ch, 1); }

bool DynamicStr::setStr(const char* init_str) {
    if (init_str == nullptr) {
        length_ = 0;
        return false;
    }
    size_t len = strlen(init_str);
    if (len + 1 > max_length_) {
        if (sumOverflows(length_, len, 2)) return true;
        size_t wanted = length_ + len + 2;
        size_t grown = grownCapacity(max_length_);
        if (grow(grown > wanted ? grown : wanted)) return true;
    }
    // memmove: the text may be a piece of this very block.
    memmove(str_, init_str, len + 1);
    length_ = len;
    return false;
}

bool DynamicStr::realloc(size_t length) {
    // A request of 0, or one the block already meets, succeeds without allocating; any larger one
    // gets room for length plus one byte.
    if (length == 0 || length <= max_length_) return false;
    if (sumOverflows(length, 1)) return true;
    size_t grown = grownCapacity(max_length_);
    return grow(grown > length + 1 ? grown : length + 1);
}

bool DynamicStr::trunc(size_t len) {
    length_ -= len;
    if (str_ != nullptr) str_[length_] = '\0';
    return false;
}

std::string DynamicStr::toString() const {
    return str_ == nullptr ? std::string() : std::string(str_, length_);
}

void DynamicStr::fillStr(std::string& val) const {
    if (str_ == nullptr) {
        val.clear();
    } else {
        val.assign(str_, length_);
    }
}

bool DynamicStr::matchWithLen(const char* str, size_t len) const {
    if (len != length_) return false;
    // An empty match returns before strncmp, which would otherwise be handed a null block.
    if (len == 0) return true;
    return strncmp(str_, str, len) == 0;
}

size_t DynamicStr::findStrWithLen(const char* str, size_t len) const {
    if (len == 0 || len > length_) return str_npos;
    if (len == length_) return strncmp(str_, str, len) == 0 ? 0 : str_npos;
    for (size_t i = 0; i < length_; ++i) {
        if (str_[i] != str[0]) continue;
        // A needle that starts here cannot fit, and neither can any later one.
        if (length_ - i < len) return str_npos;
        if (strncmp(str_ + i, str, len) == 0) return i;
    }
    return str_npos;
}

size_t DynamicStr::rfindStrWithLen(const char* str, size_t len) const {
    if (len == 0 || len > length_) return str_npos;
    if (len == length_) return strncmp(str_, str, len) == 0 ? 0 : str_npos;
    // The loop starts at length_ - len, the last place a needle fits, and counts down to 0; for
    // example, with 5 bytes of content and a 2-byte needle it tries 3, 2, 1 and 0.
    for (size_t i = length_ - len + 1; i-- > 0;) {
        if (str_[i] == str[0] && strncmp(str_ + i, str, len) == 0) return i;
    }
    return str_npos;
}

bool DynamicStr::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool failed = vprintf(fmt, ap);
    va_end(ap);
    return failed;
}

bool DynamicStr::vprintf(const char* fmt, va_list ap) {
    if (max_length_ - length_ < 64) {
        if (sumOverflows(length_, 64) || realloc(length_ + 64)) return true;
    }
    for (;;) {
        size_t room = max_length_ - length_ - 1;
        va_list copy;
        va_copy(copy, ap);
        int r = vsnprintf(str_ + length_, room, fmt, copy);
        va_end(copy);
        if (r < 0) {
            // The formatter may have left partial output: restore the terminator.
            str_[length_] = '\0';
            return true;
        }
        size_t n = static_cast<size_t>(r);
        if (n < room) {
            length_ += n;
            return false;
        }
        // Did not fit (the terminator included): grow and format again.
        if (sumOverflows(length_, n, n) || realloc(length_ + 2 * n)) {
            str_[length_] = '\0';
            return true;
        }
    }
}

}  // namespace tovrin
