// String, time, hash and name-matching helpers, and the JSON type/data
// envelope.  Stateless: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/always_assert.h"

namespace tovrin {

// The pieces of `str` between occurrences of `delim`.
// - A delimiter of two or more characters splits with Split_KMP: empty
//   pieces at the start and between adjacent delimiters are kept, a trailing
//   delimiter gives no empty last piece.
// - A one-character delimiter drops every empty piece; an empty delimiter
//   gives the whole non-empty text as one piece.  The empty text gives none.
std::vector<std::string> Tokenize(const std::string& str, const char* delim);

// Appends to `result` the pieces of `text` between occurrences of the
// non-empty `pattern` (found with KMP, overlapping occurrences included).
// Elements already in `result` stay.
void Split_KMP(std::string pattern, const std::string& text, std::vector<std::string>& result);

// Fills the first txt.size() elements of `Lps` (which must hold that many)
// with the KMP prefix table of `txt`.
void lps_func(const std::string& txt, std::vector<int>& Lps);

// `from` without the leading and trailing bytes that occur in `chars`.
std::string Trim(const std::string& from, const std::string& chars);

// The decimal integer at the start of `text`, read the way atoi reads it
// (leading white space, an optional sign, then digits; 0 when no digit
// follows), but held to int's range instead of overflowing.
int LeadingInt(const std::string& text);

// 32-bit MurmurHash2 (seed 0xad5) of the `len` bytes at `key`.
uint32_t doMurmurHashCode(const char* key, uint16_t len);

// Sum of the one-byte hashes of the non-space bytes: ignores white space and
// byte order.
uint32_t calcuateStrHash(const std::string& str);

// Real-time clock in whole seconds since the epoch.
uint64_t GetNowTs();

// Seconds since the epoch of a local "Y-M-D h:m:s" text read as standard
// time (no daylight saving); -1 when the text does not hold all six numbers
// or the time cannot be represented.
int64_t StrTimeToTs(const char* str);

// A copy with every byte passed through tolower.
std::string ConvStrToLower(const std::string& str);

// The canonical absolute path (links and dot components resolved), or the
// empty string when it cannot be resolved.
std::string ConvertToAbsolutePath(const char* path);

// Blocks the calling thread for ever.
[[noreturn]] void waitForever();

// True when some entry "schema_pattern.table_pattern" of `dump_tables`
// matches both names.  An entry is split at its last "."; one without a dot
// is both patterns.  A pattern matches when it equals the name, is "*", or
// is an ECMAScript regular expression matching the whole name
// (case-sensitive).  An invalid expression raises std::regex_error.
// `isTovrin` is accepted and not used.
bool StrRegexMatch(const std::vector<std::string>& dump_tables, const std::string& schema,
                   const std::string& table, bool isTovrin);

// printf-style formatting into a standard string.  The result ends at the
// first NUL byte of the formatted text.
template <typename... Args>
std::string string_sprintf(const char* format, Args... args) {
    int length = snprintf(nullptr, 0, format, args...);
    TOVRIN_ASSERT(length >= 0);
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(length) + 1]);
    snprintf(buf.get(), static_cast<size_t>(length) + 1, format, args...);
    return std::string(buf.get());
}

// ---- Type/data envelope ---------------------------------------------------
//
// A flat object is a JSON object whose members are all strings; the envelope
// is an object with an int "type" and a string "data".  The readers take a
// caller's error buffer of at least 1024 bytes, written only on failure.

// `msg` becomes the compact JSON object of `key_val` (key order).  Returns
// false (there is no failure path).
bool serializeMapToStr(const std::map<std::string, std::string>& key_val, std::string& msg);

// Reads the envelope held in the `msg_len` bytes at `msg` (no terminator
// needed).  False on success with `msg_type`/`msg_data` set; true with the
// reason in `errmsg` otherwise.
bool deserializeStrToData(const char* msg, size_t msg_len, int& msg_type, std::string& msg_data,
                          char* errmsg);

// Reads the flat object `msg_data` into `key_val` (entries it names are set,
// others stay).  False on success; true with the reason in `errmsg`, and the
// map untouched, when the text is not a JSON object of string members.
bool deserializeDataToMap(const std::string& msg_data, std::map<std::string, std::string>& key_val,
                          char* errmsg);

}  // namespace tovrin
