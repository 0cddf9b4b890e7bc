// Masking of secrets in logged texts that are not valid JSON: one reading
// from left to right, which follows the JSON strings of every nesting level
// and masks the value after each name that holds "passw".
#include "reply_mask.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

constexpr size_t kNone = std::string::npos;

bool IsOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// White space a reader may skip or end a word at; an escaped one (\n, \t,
// \r, \b, \f in a nested text) reads as a blank.
bool IsSpace(char c) { return IsOneOf(c, " \t\r\n\f\v"); }

// What may follow the name of a secret before its separator; these end the
// entry of a JSON text, a list or a query string instead.
bool EndsEntry(char c) { return IsOneOf(c, ",;{}&"); }

bool IsSeparator(char c) { return IsOneOf(c, ":=<>"); }

// Characters a separator of several characters is written with ("=>",
// ":=", "->", "=~"): after the first separator they may belong to the
// separator or to the value.
bool IsSeparatorRunChar(char c) { return IsOneOf(c, ":=<>-~|!"); }

// One character of the text as some JSON reader at some nesting depth may
// see it: a run of backslashes and the character after it are one unit.
struct Unit {
    size_t end;           // index after its spelling
    char ch;              // the character; '\0' for one outside ASCII
    size_t backslashes;   // a quote: the backslashes written before it
    bool quote;           // a '"' written with backslashes only
    bool by_u;            // spelled as \uXXXX
};

Unit ReadUnit(const std::string& s, size_t i) {
    const size_t n = s.size();
    if (s[i] != '\\') return Unit{i + 1, s[i], 0, s[i] == '"', false};
    size_t j = i;
    while (j < n && s[j] == '\\') ++j;
    if (j >= n) return Unit{n, '\\', 0, false, false};  // a run at the end of the text
    const char c = s[j];
    if (c == 'u' && j + 4 < n && IsHexDigit(s[j + 1]) && IsHexDigit(s[j + 2]) &&
        IsHexDigit(s[j + 3]) && IsHexDigit(s[j + 4])) {
        const unsigned long code = std::stoul(s.substr(j + 1, 4), nullptr, 16);
        return Unit{j + 5, code < 0x80 ? static_cast<char>(code) : '\0', 0, false, true};
    }
    if (IsOneOf(c, "ntrbf")) return Unit{j + 1, ' ', 0, false, false};
    if (c == '"') return Unit{j + 1, '"', j - i, true, false};
    return Unit{j + 1, c, 0, false, false};
}

// The nesting level a quote written after `backslashes` backslashes opens or
// closes a string at: 0 for ", 1 for \", 2 for \\\", ...  At level d the
// quote itself is written with 2^d - 1 backslashes; more of them before it
// are escaped backslashes of the string around it.
unsigned QuoteLevel(size_t backslashes) {
    return static_cast<unsigned>(__builtin_ctzll(static_cast<unsigned long long>(backslashes) + 1));
}

// Where the spelling of quote `u` at its own level starts.
size_t QuoteStart(const Unit& u) {
    return u.end - 1 - ((size_t{1} << QuoteLevel(u.backslashes)) - 1);
}

class Masker {
public:
    explicit Masker(const std::string& s) : s_(s), n_(s.size()) {
        size_t i = 0;
        while (i < n_ && IsSpace(s_[i])) ++i;
        tracked_ = i < n_ && (s_[i] == '{' || s_[i] == '[');
    }

    std::string Run() {
        static const char kStem[] = "passw";
        size_t i = 0;
        while (i < n_) {
            const Unit u = ReadUnit(s_, i);
            if (u.quote && tracked_) {
                followQuote(u);
                i = u.end;
                continue;
            }
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(u.ch)));
            if (c == kStem[matched_]) {
                if (++matched_ == sizeof(kStem) - 1) {
                    matched_ = 0;
                    marked_ = open_;  // every open string holds the name
                    expectSeparator(tracked_ ? open_ : 0);
                }
            } else {
                matched_ = c == kStem[0] ? 1 : 0;
            }
            if (pending_ && IsSeparator(u.ch)) {
                matched_ = 0;
                if (!maskValue(u.end, u.ch, i)) return out_;
                // The separator may have stood inside a name written between
                // quotes that this reading did not follow ("password:" in a
                // text that does not open as JSON): a separator after the
                // value, before the entry ends, starts another value.
                pending_ = true;
                pending_level_ = open_;
                continue;
            }
            if (pending_ && EndsEntry(u.ch)) pending_ = false;
            i = u.end;
        }
        out_.append(s_, shown_, kNone);
        return out_;
    }

private:
    // A quote of a text whose JSON strings are followed.
    void followQuote(const Unit& u) {
        matched_ = 0;
        const unsigned level = QuoteLevel(u.backslashes);
        if (level > open_) {
            // Escaped deeper than the strings open here: the text is no JSON
            // this reading can follow, so no string ends a value from now on.
            tracked_ = false;
            return;
        }
        if (level == open_) {
            ++open_;
            return;
        }
        open_ = level;  // closes the string of that level (and any inside it)
        if (pending_ && pending_level_ > open_) pending_ = false;
        if (marked_ > open_) {
            // The string just closed holds a name: its separator follows it.
            marked_ = open_;
            expectSeparator(open_);
        }
    }

    void expectSeparator(size_t level) {
        if (!pending_ || level < pending_level_) pending_level_ = level;
        pending_ = true;
    }

    bool closesEnclosing(const Unit& u, size_t level) const {
        return tracked_ && u.quote && QuoteLevel(u.backslashes) < level;
    }

    // After the closing quote of a JSON member's string value: whether the
    // member ends there (blanks, then ",", "}", "]", the end of the text or
    // of the string around it).  Anything else there means the quote may
    // not have been the value's end.
    bool memberEndsAt(size_t p, size_t level) const {
        while (p < n_) {
            const Unit u = ReadUnit(s_, p);
            if (!IsSpace(u.ch)) return IsOneOf(u.ch, ",}]") || closesEnclosing(u, level);
            p = u.end;
        }
        return true;
    }

    // A quoted part opened by `open` (whose spelling ends at `from`): the
    // index after its closing quote, with `close_start` where the closing
    // quote's spelling starts; kNone when it does not close for certain.
    size_t quotedPartEnd(const Unit& open, size_t from, size_t& close_start) const {
        if (!open.quote) {  // '...'
            for (size_t q = from; q < n_; q += s_[q] == '\\' ? 2 : 1) {
                if (s_[q] == '\'') {
                    close_start = q;
                    return q + 1;
                }
            }
            return kNone;
        }
        const unsigned level = QuoteLevel(open.backslashes);
        for (size_t q = from; q < n_;) {
            const Unit u = ReadUnit(s_, q);
            // A \u escape could spell the quote or backslash that ends it.
            if (u.by_u) return kNone;
            if (u.quote) {
                const unsigned l = QuoteLevel(u.backslashes);
                if (l == level) {
                    close_start = QuoteStart(u);
                    return u.end;
                }
                if (l < level) return kNone;  // a string around it ended first
            }
            q = u.end;
        }
        return kNone;
    }

    // The end of a value read from `x` on (see the header); kNone when it is
    // not certain.  `member`: the value of a JSON member, which also ends at
    // ",", "}" or "]" (white space before them is not part of it).
    size_t valueEnd(size_t x, bool member, size_t level, bool after_quote) const {
        size_t solid_end = x;
        // After a separator inside the value ("passwd->new = v"), the
        // value proper may only start on the next line.
        bool after_separator = false;
        for (size_t e = x; e < n_;) {
            const Unit u = ReadUnit(s_, e);
            if (u.by_u && (u.ch == '"' || u.ch == '\'')) return kNone;
            // A string that closes before anything but a separator was read
            // leaves the value somewhere else: not certain.
            if (closesEnclosing(u, level)) return after_separator ? kNone : QuoteStart(u);
            // A JSON member's value does not end at a blank after a quoted
            // part: the quote may be one its writer did not escape.
            if (after_quote && !member && (IsSpace(u.ch) || IsOneOf(u.ch, ",;&)}]"))) return e;
            const bool line_break = u.end == e + 1 && (u.ch == '\n' || u.ch == '\r');
            if (line_break && !after_separator) return e;
            if (!IsSpace(u.ch)) after_separator = IsSeparator(u.ch);
            if (member && IsOneOf(u.ch, ",}]")) return solid_end;
            if (u.quote || (u.end == e + 1 && u.ch == '\'')) {
                size_t close_start = 0;
                const size_t after = quotedPartEnd(u, u.end, close_start);
                if (after == kNone) return kNone;
                e = solid_end = after;
                after_quote = true;
                continue;
            }
            after_quote = false;
            if (!IsSpace(u.ch)) solid_end = u.end;
            e = u.end;
        }
        return n_;
    }

    // Masks the value after the separator `sep` that ends at `sep_end`, at
    // string level `open_`.  False when the rest of the text is withheld;
    // otherwise `next` is where reading goes on.
    bool maskValue(size_t sep_end, char sep, size_t& next) {
        const size_t level = open_;
        size_t v = sep_end;
        while (v < n_) {
            const Unit u = ReadUnit(s_, v);
            if (!IsSpace(u.ch)) break;
            v = u.end;
        }
        if (v >= n_) {
            next = n_;
            return true;
        }
        // More separator characters ("=> v", ": = v"): masked with the
        // value, which starts after them and their blanks.  A run written
        // against what follows (":=v", ": -1") is read with the value; it
        // is a JSON member's value only when it holds none of ":=<>".
        bool extra = false;
        size_t q = v;
        size_t opener = v;  // where an object or array value would start
        for (;;) {
            size_t r = q;
            bool separates = false;
            while (r < n_) {
                const Unit u = ReadUnit(s_, r);
                if (!IsSeparatorRunChar(u.ch)) break;
                separates = separates || IsSeparator(u.ch);
                r = u.end;
            }
            if (r == q) break;
            size_t b = r;
            while (b < n_) {
                const Unit u = ReadUnit(s_, b);
                if (!IsSpace(u.ch)) break;
                b = u.end;
            }
            if (b == r && b < n_) {
                extra = extra || separates;
                opener = r;
                break;
            }
            extra = true;
            q = opener = b;
        }
        if (q >= n_) return mask(v, n_, n_, next);
        const Unit first = ReadUnit(s_, q);
        const char open_ch = ReadUnit(s_, opener).ch;
        if (open_ch == '{' || open_ch == '[' || (first.by_u && IsOneOf(first.ch, "\"'"))) {
            return withhold(v);
        }
        // The string around the separator closes at once: the separator may
        // have stood inside a name, and the value be anywhere after it.
        if (closesEnclosing(first, level)) return withhold(v);
        const bool json_member = sep == ':' && !extra;
        if (json_member && first.quote) {
            size_t close_start = 0;
            const size_t after = quotedPartEnd(first, first.end, close_start);
            if (after == kNone) return withhold(v);
            // A string value keeps its quotes; reading goes on after the
            // closing one, which the strings followed never saw open.
            if (memberEndsAt(after, level)) return mask(first.end, close_start, after, next);
            // The quote may be one its writer did not escape, or the name's
            // own closing quote (the separator stood inside the name): the
            // value may hold anything after it.
            return withhold(v);
        }
        const size_t end = valueEnd(q, json_member && tracked_, level, false);
        if (end == kNone) return withhold(v);
        // Another secret's name inside what was read as this value: its own
        // value may reach past the end found here.
        if (holdsStem(q, end)) return withhold(v);
        return mask(v, end, end, next);
    }

    // Whether s_[from, to) holds "passw" (any case, any spelling).
    bool holdsStem(size_t from, size_t to) const {
        static const char kStem[] = "passw";
        size_t matched = 0;
        for (size_t i = from; i < to;) {
            const Unit u = ReadUnit(s_, i);
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(u.ch)));
            if (c == kStem[matched]) {
                if (++matched == sizeof(kStem) - 1) return true;
            } else {
                matched = c == kStem[0] ? 1 : 0;
            }
            i = u.end;
        }
        return false;
    }

    bool mask(size_t from, size_t to, size_t resume, size_t& next) {
        out_.append(s_, shown_, from - shown_);
        out_ += "***";
        shown_ = to;
        next = resume;
        return true;
    }

    bool withhold(size_t from) {
        out_.append(s_, shown_, from - shown_);
        out_ += "[" + std::to_string(n_ - from) + " bytes withheld]";
        shown_ = n_;
        return false;
    }

    const std::string& s_;
    const size_t n_;
    std::string out_;
    size_t shown_ = 0;     // text before this index is in out_ or masked
    bool tracked_;         // the text's JSON strings are followed
    size_t open_ = 0;      // strings open: of levels 0 .. open_ - 1
    size_t marked_ = 0;    // strings of levels 0 .. marked_ - 1 hold a name
    size_t matched_ = 0;   // characters of "passw" just read
    bool pending_ = false;  // a name was read; its separator may follow
    size_t pending_level_ = 0;  // ... at this string level or deeper
};

// Escapes that only a second reading sees: a backslash spelled \u005c, a
// "u" spelled \u0075 after a backslash, or a hex digit spelled as a \u
// escape within the four places after a "\u" whose backslash is escaped
// ("pa\\u007\u0033sword" reads "pa\u0073sword", then "password").
bool SpellsEscape(const std::string& text) {
    const size_t n = text.size();
    size_t nested_u = kNone;  // the last "\u" written after a backslash
    for (size_t i = text.find("\\u"); i != kNone; i = text.find("\\u", i + 1)) {
        const bool after_backslash = i > 0 && text[i - 1] == '\\';
        if (i + 5 < n && IsHexDigit(text[i + 2]) && IsHexDigit(text[i + 3]) &&
            IsHexDigit(text[i + 4]) && IsHexDigit(text[i + 5])) {
            const unsigned long code = std::stoul(text.substr(i + 2, 4), nullptr, 16);
            if (code == 0x5c) return true;
            if (code == 0x75 && after_backslash) return true;
            if (code < 0x80 && IsHexDigit(static_cast<char>(code)) && nested_u != kNone &&
                nested_u != i && i - nested_u <= 30) {
                return true;
            }
        }
        if (after_backslash) nested_u = i;
    }
    return false;
}

}  // namespace

std::string MaskSecretsForLog(const std::string& text) {
    if (SpellsEscape(text)) return "[" + std::to_string(text.size()) + " bytes withheld]";
    return Masker(text).Run();
}
