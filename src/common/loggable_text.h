// How text from outside (a name, a value, a document, a server's message)
// is shown in a log line or an error text: on one line, whatever it holds,
// and byte for byte recoverable.
//
//   setErr("rows of %s are refused", LoggableText(name).c_str());
//
// A backslash is written as two; NUL, line feed, carriage return and tab as
// \0, \n, \r and \t; every other control byte (below 0x20, and 0x7f) and
// every byte that is not part of well-formed UTF-8 as \xHH (lower-case hex).
// Well-formed multi-byte UTF-8 stays as it is.  Linear in the text.
//
// A text that must be cut (an error text of a fixed size) is cut with
// LoggableCutLength, so that it ends on a whole character and a whole escape.
//
// Header-only: the plug-ins (old string ABI) and sync_audit (new ABI) each
// compile it with their own std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrin {

// Length of the well-formed UTF-8 sequence of two to four bytes that starts
// at `p` (of `avail` bytes), or 0 when none starts there: no overlong forms,
// no surrogates, nothing above U+10FFFF.
inline size_t Utf8MultiByteLength(const unsigned char* p, size_t avail) {
    const unsigned char b0 = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return len;
}

// Appends `text` to `out` as the header says.
inline void AppendLoggableText(std::string& out, const char* text, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < len) {
        const unsigned char u = p[i];
        if (u >= 0x20 && u < 0x7f) {
            if (u == '\\') out += '\\';
            out += static_cast<char>(u);
            ++i;
            continue;
        }
        switch (u) {
            case '\0': out += "\\0"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (u >= 0x80) {
            const size_t n = Utf8MultiByteLength(p + i, len - i);
            if (n > 0) {
                out.append(text + i, n);
                i += n;
                continue;
            }
        }
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0x0f];
        ++i;
    }
}

// The length of the longest start of `text` (`len` bytes; escaped text, maybe
// with other text around it) of at most `max` bytes that ends on a whole
// UTF-8 character and a whole escape: a backslash and what it escapes (\x
// and its two digits) are one unit, and so is a well-formed multi-byte
// character; a unit that runs past `len` counts as cut.  Linear.
inline size_t LoggableCutLength(const char* text, size_t len, size_t max) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < len) {
        size_t unit = 1;
        if (p[i] == '\\') {
            unit = i + 1 < len && p[i + 1] == 'x' ? 4 : 2;
        } else if (p[i] >= 0xC2 && p[i] <= 0xF4) {
            const size_t n = Utf8MultiByteLength(p + i, len - i);
            const size_t wanted = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : 2;
            if (n > 0) {
                unit = n;
            } else if (len - i < wanted) {
                break;  // the character's bytes go on past the end
            }
        }
        if (unit > max - i || unit > len - i) break;
        i += unit;
    }
    return i;
}

inline std::string LoggableText(const char* text, size_t len) {
    std::string out;
    out.reserve(len);
    AppendLoggableText(out, text, len);
    return out;
}

inline std::string LoggableText(std::string_view text) {
    return LoggableText(text.data(), text.size());
}

}  // namespace tovrin
