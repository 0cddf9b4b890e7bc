// One log record: built on the logging thread in a compact binary form and
// rendered into a text line only later, on the logger's writer thread.
//
// Thread safety: a record belongs to one thread at a time (it is moved, never
// shared).  Texts stored by address (file, function, string literals) must
// live and stay unchanged for the life of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>

namespace asynclog {

enum class LogLevel : uint8_t { INFO = 0, WARN = 1, CRIT = 2 };

// "INFO", "WARN", "CRIT", or "XXXX" for any other value.
const char* to_string(LogLevel loglevel);

class LogLine {
public:
    // Marks a text that is stored by its address instead of being copied.
    struct string_literal_t {
        explicit string_literal_t(const char* s) : m_s(s) {}
        const char* m_s;
    };

    // `file` and `function` must outlive the program's logging (the
    // compiler's __FILE__ and __func__ texts do).
    LogLine(LogLevel level, const char* file, const char* function, uint32_t line);
    ~LogLine();

    LogLine(LogLine&&);
    LogLine& operator=(LogLine&&);
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    // Renders the record as one line (ended with std::endl) onto `os`.
    void stringify(std::ostream& os);

    LogLine& operator<<(char arg);
    LogLine& operator<<(int32_t arg);
    LogLine& operator<<(uint32_t arg);
    LogLine& operator<<(int64_t arg);
    LogLine& operator<<(uint64_t arg);
    // long long is a type of its own next to int64_t (long) on LP64; without
    // these a `long long` value (the MySQL client's row counts, for one)
    // would be ambiguous.  Same tags and bytes as the 64-bit forms.
    LogLine& operator<<(long long arg) { return *this << static_cast<int64_t>(arg); }
    LogLine& operator<<(unsigned long long arg) { return *this << static_cast<uint64_t>(arg); }
    LogLine& operator<<(double arg);
    LogLine& operator<<(const std::string& arg);

    // Any character array selects this form and is stored by address: pass
    // only string literals as arrays; pass changing buffers as pointers.
    template <size_t N>
    LogLine& operator<<(const char (&arg)[N]) {
        encode(string_literal_t(arg));
        return *this;
    }

    // Copied texts: exactly char* and const char* (a null pointer appends
    // nothing).
    template <typename Arg>
    typename std::enable_if<std::is_same<Arg, const char*>::value ||
                                std::is_same<Arg, char*>::value,
                            LogLine&>::type
    operator<<(const Arg& arg) {
        encode(arg);
        return *this;
    }

private:
    friend struct LogLineTestAccess;

    static constexpr size_t kInlineSize = 224;

    char* buffer();
    void resize_buffer_if_needed(size_t additional_bytes);

    // Raw value at the write position, no capacity check.
    template <typename Arg>
    void encode(Arg arg);
    // Tag byte then value, after making room.
    template <typename Arg>
    void encode(Arg arg, uint8_t type_id);

    void encode(char* arg);
    void encode(const char* arg);
    void encode(string_literal_t arg);
    void encode_c_string(const char* arg, size_t length);

    void stringify(std::ostream& os, char* start, const char* end);

    size_t m_bytes_used;
    size_t m_buffer_size;
    std::unique_ptr<char[]> m_heap_buffer;
    char m_stack_buffer[kInlineSize];
};

// Reads one value of the type `dummy` points to at `b`, writes it to `os`
// and returns the position just after it.
template <typename Arg>
char* decode(std::ostream& os, char* b, Arg* dummy);
template <>
char* decode(std::ostream& os, char* b, LogLine::string_literal_t* dummy);
template <>
char* decode(std::ostream& os, char* b, char** dummy);

}  // namespace asynclog
