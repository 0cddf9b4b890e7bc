/*
 * Packs one log record into a byte buffer on the logging thread and turns it back into a text line
 * on the writer thread. The constructor writes a fixed header (timestamp, thread id, the file and
 * function addresses, the line and the level). Each operator<< then appends a one-byte tag
 * followed by the raw bytes of its value. Copied texts are stored inline with a closing NUL, and
 * literals are stored as a pointer. Bytes go into the inline array until they stop fitting, then
 * into a heap array that grows by doubling. stringify reads the header back in the constructor's
 * order and decodes tagged values until the used bytes run out or an unknown tag appears.
 */
#include "log/log_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <thread>
#include <type_traits>

namespace asynclog {
namespace {

// Records carry the raw thread identifier; the writer thread renders it.
static_assert(sizeof(std::thread::id) == 8, "thread id takes 8 bytes in a record");
static_assert(std::is_trivially_copyable<std::thread::id>::value,
              "thread id is copied as raw bytes");

// Sizes of the header fields the constructor writes, in the order it writes them: timestamp,
// thread id, file, function, line, level.
constexpr size_t kHeaderSize = 8 + 8 + 8 + 8 + 4 + 1;

uint64_t timestamp_now() {
    // Microseconds since the epoch on the system clock; format_timestamp splits this value at
    // 1,000,000.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Reading the identifier once per thread keeps it off the hot path.
std::thread::id this_thread_id() {
    static thread_local const std::thread::id id = std::this_thread::get_id();
    return id;
}

// "[YYYY-mm-dd HH:MM:SS.uuuuuu]" in UTC.  gmtime_r keeps no shared state, so
// several writer threads may convert at once.
void format_timestamp(std::ostream& os, uint64_t timestamp) {
    // Example: the value 5,000,042 splits into 5 whole seconds and a fraction that "%06llu" prints
    // as "000042".
    std::time_t seconds = static_cast<std::time_t>(timestamp / 1000000);
    std::tm gmtime;
    char date_time[32] = {0};
    // If the conversion fails, date_time stays empty and only the six fraction digits appear
    // between the brackets.
    if (gmtime_r(&seconds, &gmtime) != nullptr) {
        std::strftime(date_time, sizeof(date_time), "%Y-%m-%d %T.", &gmtime);
    }
    char micro[24];
    std::snprintf(micro, sizeof(micro), "%06llu",
                  static_cast<unsigned long long>(timestamp % 1000000));
    os << '[' << date_time << micro << ']';
}

// The one-byte tag in front of every argument; the numbers are part of the
// log format.
enum class ArgTag : uint8_t {
    kChar = 0,
    kUint32 = 1,
    kUint64 = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 5,
    kLiteral = 6,  // stored by address
    kText = 7,     // copied, NUL-terminated
};

// The tag of each value type, for encoding.
template <typename T>
struct TagOf;
template <>
struct TagOf<char> : std::integral_constant<ArgTag, ArgTag::kChar> {};
template <>
struct TagOf<uint32_t> : std::integral_constant<ArgTag, ArgTag::kUint32> {};
template <>
struct TagOf<uint64_t> : std::integral_constant<ArgTag, ArgTag::kUint64> {};
template <>
struct TagOf<int32_t> : std::integral_constant<ArgTag, ArgTag::kInt32> {};
template <>
struct TagOf<int64_t> : std::integral_constant<ArgTag, ArgTag::kInt64> {};
template <>
struct TagOf<double> : std::integral_constant<ArgTag, ArgTag::kDouble> {};
template <>
struct TagOf<LogLine::string_literal_t> : std::integral_constant<ArgTag, ArgTag::kLiteral> {};
template <>
struct TagOf<char*> : std::integral_constant<ArgTag, ArgTag::kText> {};

// Gives the tag byte that encode writes in front of a value of type T.
template <typename T>
constexpr uint8_t tag_of() {
    return static_cast<uint8_t>(TagOf<T>::value);
}

}  // namespace

const char* to_string(LogLevel loglevel) {
    switch (loglevel) {
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARN:
            return "WARN";
        case LogLevel::CRIT:
            return "CRIT";
    }
    // Reached only for a byte that matches none of the enum's values.
    return "XXXX";
}

template <typename Arg>
char* decode(std::ostream& os, char* b, Arg* /*dummy*/) {
    // memcpy is used because a value that follows a one-byte tag sits at an arbitrary offset, with
    // no alignment guarantee.
    Arg arg;
    std::memcpy(&arg, b, sizeof(Arg));
    os << arg;
    return b + sizeof(Arg);
}

template <>
char* decode(std::ostream& os, char* b, LogLine::string_literal_t* /*dummy*/) {
    // Only the pointer was stored, so the text it addresses must still exist when the record is
    // rendered.
    const char* s;
    std::memcpy(&s, b, sizeof(s));
    os << s;
    return b + sizeof(s);
}

template <>
char* decode(std::ostream& os, char* b, char** /*dummy*/) {
    // The text was copied into the buffer, so decoding steps over its characters and the
    // terminating NUL.
    os << static_cast<const char*>(b);
    return b + std::strlen(b) + 1;
}

LogLine::LogLine(LogLevel level, const char* file, const char* function, uint32_t line)
    : m_bytes_used(0), m_buffer_size(sizeof(m_stack_buffer)) {
    // This order must match the reads in stringify. The unchecked encode is enough here because
    // these 37 bytes always fit in the 224-byte inline array of a new record.
    encode<uint64_t>(timestamp_now());
    encode<std::thread::id>(this_thread_id());
    encode<string_literal_t>(string_literal_t(file));
    encode<string_literal_t>(string_literal_t(function));
    encode<uint32_t>(line);
    encode<LogLevel>(level);
}

LogLine::~LogLine() = default;

LogLine::LogLine(LogLine&& other)
    : m_bytes_used(other.m_bytes_used),
      m_buffer_size(other.m_buffer_size),
      m_heap_buffer(std::move(other.m_heap_buffer)) {
    // The whole inline array is copied even when the heap buffer holds the data, so the size of a
    // move never depends on content.
    std::memcpy(m_stack_buffer, other.m_stack_buffer, sizeof(m_stack_buffer));
}

LogLine& LogLine::operator=(LogLine&& other) {
    if (this != &other) {
        m_bytes_used = other.m_bytes_used;
        m_buffer_size = other.m_buffer_size;
        m_heap_buffer = std::move(other.m_heap_buffer);
        std::memcpy(m_stack_buffer, other.m_stack_buffer, sizeof(m_stack_buffer));
    }
    return *this;
}

char* LogLine::buffer() {
    // Returns the write position, which is in the heap array once one exists and in the inline
    // array before that.
    return (m_heap_buffer ? m_heap_buffer.get() : m_stack_buffer) + m_bytes_used;
}

// Example: with 220 bytes used, appending a tagged double needs 229 bytes, which exceeds 224. A
// 512-byte heap array is then made and the 220 bytes are copied into it. Later, a need of 600
// bytes grows that array to max(1024, 600), which is 1024.
void LogLine::resize_buffer_if_needed(size_t additional_bytes) {
    const size_t required_size = m_bytes_used + additional_bytes;
    if (required_size <= m_buffer_size) return;

    if (!m_heap_buffer) {
        m_buffer_size = std::max(static_cast<size_t>(512), required_size);
        m_heap_buffer.reset(new char[m_buffer_size]);
        std::memcpy(m_heap_buffer.get(), m_stack_buffer, m_bytes_used);
    } else {
        const size_t new_size = std::max(2 * m_buffer_size, required_size);
        std::unique_ptr<char[]> new_heap_buffer(new char[new_size]);
        std::memcpy(new_heap_buffer.get(), m_heap_buffer.get(), m_bytes_used);
        m_heap_buffer = std::move(new_heap_buffer);
        m_buffer_size = new_size;
    }
}

template <typename Arg>
void LogLine::encode(Arg arg) {
    // Performs no capacity check: the caller must already have made room, as the tagged form and
    // the header do.
    std::memcpy(buffer(), &arg, sizeof(Arg));
    m_bytes_used += sizeof(Arg);
}

template <typename Arg>
void LogLine::encode(Arg arg, uint8_t type_id) {
    // Makes room for the tag byte and the value together, so both unchecked writes below stay
    // inside the buffer.
    resize_buffer_if_needed(sizeof(Arg) + sizeof(uint8_t));
    encode<uint8_t>(type_id);
    encode<Arg>(arg);
}

void LogLine::encode(string_literal_t arg) { encode<string_literal_t>(arg, tag_of<string_literal_t>()); }

// A null pointer adds nothing to the record, and an empty text adds nothing either, because of the
// length check in encode_c_string.
void LogLine::encode(char* arg) {
    if (arg != nullptr) encode_c_string(arg, std::strlen(arg));
}

void LogLine::encode(const char* arg) {
    if (arg != nullptr) encode_c_string(arg, std::strlen(arg));
}

void LogLine::encode_c_string(const char* arg, size_t length) {
    if (length == 0) return;
    // Each copied text takes one tag byte, its characters and one NUL; for example, "abc" takes 5
    // bytes.
    resize_buffer_if_needed(length + 2);
    char* b = buffer();
    *reinterpret_cast<uint8_t*>(b++) = tag_of<char*>();
    std::memcpy(b, arg, length);
    b[length] = '\0';
    m_bytes_used += length + 2;
}

LogLine& LogLine::operator<<(char arg) {
    encode<char>(arg, tag_of<char>());
    return *this;
}

LogLine& LogLine::operator<<(int32_t arg) {
    encode<int32_t>(arg, tag_of<int32_t>());
    return *this;
}

LogLine& LogLine::operator<<(uint32_t arg) {
    encode<uint32_t>(arg, tag_of<uint32_t>());
    return *this;
}

LogLine& LogLine::operator<<(int64_t arg) {
    encode<int64_t>(arg, tag_of<int64_t>());
    return *this;
}

LogLine& LogLine::operator<<(uint64_t arg) {
    encode<uint64_t>(arg, tag_of<uint64_t>());
    return *this;
}

LogLine& LogLine::operator<<(double arg) {
    encode<double>(arg, tag_of<double>());
    return *this;
}

LogLine& LogLine::operator<<(const std::string& arg) {
    // Rendering stops a copied text at its first NUL and reads on from the
    // byte after it, so bytes behind an embedded NUL would be taken for tags:
    // keep only the text before the first NUL.
    const void* nul = std::memchr(arg.data(), '\0', arg.size());
    const size_t length =
        nul ? static_cast<size_t>(static_cast<const char*>(nul) - arg.data()) : arg.size();
    encode_c_string(arg.data(), length);
    return *this;
}

void LogLine::stringify(std::ostream& os) {
    // Reads from the start of whichever array holds the data, which is the same choice buffer()
    // makes.
    char* b = m_heap_buffer ? m_heap_buffer.get() : m_stack_buffer;
    const char* const end = b + m_bytes_used;

    uint64_t timestamp;
    std::memcpy(&timestamp, b, sizeof(timestamp));
    b += sizeof(timestamp);
    std::thread::id threadid;
    std::memcpy(&threadid, b, sizeof(threadid));
    b += sizeof(threadid);
    string_literal_t file(nullptr);
    std::memcpy(&file, b, sizeof(file));
    b += sizeof(file);
    string_literal_t function(nullptr);
    std::memcpy(&function, b, sizeof(function));
    b += sizeof(function);
    uint32_t line;
    std::memcpy(&line, b, sizeof(line));
    b += sizeof(line);
    LogLevel loglevel;
    std::memcpy(&loglevel, b, sizeof(loglevel));
    b += sizeof(loglevel);

    format_timestamp(os, timestamp);
    os << '[' << to_string(loglevel) << ']';
    os << '[' << threadid << ']';
    os << '[' << file.m_s << ':' << function.m_s << ':' << line << "] ";

    // Everything after the header is tagged arguments; the loop below ends at the used-byte count.
    stringify(os, b, end);

    os << std::endl;
    if (loglevel > LogLevel::WARN) os.flush();
}

void LogLine::stringify(std::ostream& os, char* start, const char* end) {
    while (start < end) {
        // Reads the tag byte and steps past it; the decode that follows consumes the value and
        // returns the position of the next tag.
        switch (static_cast<ArgTag>(*start++)) {
            case ArgTag::kChar:
                start = decode(os, start, static_cast<char*>(nullptr));
                break;
            case ArgTag::kUint32:
                start = decode(os, start, static_cast<uint32_t*>(nullptr));
                break;
            case ArgTag::kUint64:
                start = decode(os, start, static_cast<uint64_t*>(nullptr));
                break;
            case ArgTag::kInt32:
                start = decode(os, start, static_cast<int32_t*>(nullptr));
                break;
            case ArgTag::kInt64:
                start = decode(os, start, static_cast<int64_t*>(nullptr));
                break;
            case ArgTag::kDouble:
                start = decode(os, start, static_cast<double*>(nullptr));
                break;
            case ArgTag::kLiteral:
                start = decode(os, start, static_cast<string_literal_t*>(nullptr));
                break;
            case ArgTag::kText:
                // Copied texts are decoded through the char** overload, which prints the inline
                // characters rather than reading a pointer.
                start = decode(os, start, static_cast<char**>(nullptr));
                break;
            default:
                // Not a tag of this format: the rest cannot be decoded.
                return;
        }
    }
}

}  // namespace asynclog
