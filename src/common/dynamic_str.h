// Growable byte string used to assemble names, values and statement text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "cdc_error.h"

namespace tovrin {

// A malloc'ed byte buffer that grows by one and a half times and is meant to
// be reused: size it once with initStr, clear it with setStr(nullptr) and
// append again, so that a buffer that has reached the size its texts need is
// not reallocated from event to event.
//
// The content is counted by length(), so it may hold zero bytes; while a
// block exists a zero byte follows the content (except after setStr(nullptr)
// and a bare realloc).  The comparisons and searches are C-string
// comparisons (strncmp) that stop at a zero byte present in both texts.
//
// Every operation returning bool returns false on success and true on
// failure (allocation).  A failed operation leaves content, block and
// capacity as they were.  The inherited error text is never written: callers
// report failures in their own words.
//
// Not thread-safe: one string is used by one thread at a time.
class DynamicStr : public ErrorBase {
public:
    static constexpr size_t str_npos = static_cast<size_t>(-1);

    DynamicStr() = default;
    ~DynamicStr() override;

    DynamicStr(const DynamicStr&) = delete;
    DynamicStr& operator=(const DynamicStr&) = delete;

    // Fresh block of max(init_alloc, strlen(init_str) + 1) bytes holding the
    // text; a block held before is released.  A null text is the empty text.
    bool initStr(const char* init_str, size_t init_alloc);

    // Appends `length` bytes and a terminator.  `append` may be null only
    // when `length` is 0 (which still leaves a block with a terminator), and
    // may point into the string's own content.
    bool appendMem(const void* append, size_t length);
    bool appendMem(const char* append);
    bool appendByte(char ch);

    // With a text: replaces the content by it.  With null: only sets the
    // length to 0, keeping the block and its bytes (the cheap clear before a
    // run of appends; no terminator is written).
    bool setStr(const char* init_str);

    // Ensures a capacity of at least `length`; no terminator is written.
    bool realloc(size_t length);

    // Drops `len` bytes (at most length()) from the end.  Returns false.
    bool trunc(size_t len);

    std::string toString() const;
    void fillStr(std::string& val) const;

    // True (a match) when `len` equals length() and the first `len` bytes
    // compare equal with strncmp.
    bool matchWithLen(const char* str, size_t len) const;

    // First / last position of the `len`-byte needle, or str_npos.  A `len`
    // of 0 never matches.
    size_t findStrWithLen(const char* str, size_t len) const;
    size_t rfindStrWithLen(const char* str, size_t len) const;

    // Appends printf-style formatted text.
    bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // The block (null while there is none): content followed by its terminator.
    char* str() { return str_; }
    const char* str() const { return str_; }
    size_t length() const { return length_; }
    // Size of the block in bytes (0 while there is none).
    size_t max_length() const { return max_length_; }

private:
    // Moves the first length_ bytes of `ptr` into a fresh block of `size`
    // bytes and frees `ptr`; returns null (with `ptr` untouched) on failure.
    void* crealloc(void* ptr, size_t size);
    // Replaces the block by one of `new_capacity` bytes, keeping the content.
    bool grow(size_t new_capacity);
    bool vprintf(const char* fmt, va_list ap);

    char* str_ = nullptr;
    size_t length_ = 0;
    size_t max_length_ = 0;
};

}  // namespace tovrin
