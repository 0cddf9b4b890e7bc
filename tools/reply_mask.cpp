// Masking of secrets in logged texts: a text that is not valid JSON is cut
// before the first place a secret could start; a valid JSON text is shown
// member by member.
#include "reply_mask.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kNone = std::string::npos;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HoldsStemAt(const std::string& s, size_t i, size_t end) {
    static const char kStem[] = "passw";
    if (end - i < sizeof(kStem) - 1) return false;
    for (size_t k = 0; k + 1 < sizeof(kStem); ++k) {
        if (Lower(s[i + k]) != kStem[k]) return false;
    }
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first place in s[from, to) where a secret could start, or kNone: a
// backslash or a percent escape (either can spell any character), "passw"
// in any case, or a URL's "://".
size_t FirstSecretStart(const std::string& s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (s[i] == '\\') return i;
        if (s[i] == '%' && to - i >= 3 && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) return i;
        if (HoldsStemAt(s, i, to)) return i;
        if (s[i] == ':' && to - i >= 3 && s[i + 1] == '/' && s[i + 2] == '/') return i;
    }
    return kNone;
}

// The index after the JSON string that opens at `i`, or kNone when none
// does (a control character, a bad escape, no closing quote).
size_t StringEnd(const std::string& s, size_t i) {
    const size_t n = s.size();
    for (size_t k = i + 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        if (c == '"') return k + 1;
        if (c < 0x20) return kNone;
        if (c != '\\') continue;
        if (++k >= n) return kNone;
        const char e = s[k];
        if (e == 'u') {
            if (n - k < 5) return kNone;
            for (size_t h = 1; h <= 4; ++h) {
                if (!IsHexDigit(s[k + h])) return kNone;
            }
            k += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
            return kNone;
        }
    }
    return kNone;
}

// The index after the number or literal that starts at `i`, or kNone.
size_t ScalarEnd(const std::string& s, size_t i) {
    const size_t n = s.size();
    const char* word = s[i] == 't' ? "true" : s[i] == 'f' ? "false" : s[i] == 'n' ? "null" : nullptr;
    if (word != nullptr) {
        const size_t len = std::strlen(word);
        return s.compare(i, len, word) == 0 ? i + len : kNone;
    }
    size_t k = i;
    if (k < n && s[k] == '-') ++k;
    if (k >= n || !IsDigit(s[k])) return kNone;
    if (s[k] == '0') {
        ++k;
    } else {
        while (k < n && IsDigit(s[k])) ++k;
    }
    if (k < n && s[k] == '.') {
        if (++k >= n || !IsDigit(s[k])) return kNone;
        while (k < n && IsDigit(s[k])) ++k;
    }
    if (k < n && (s[k] == 'e' || s[k] == 'E')) {
        ++k;
        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
        if (k >= n || !IsDigit(s[k])) return kNone;
        while (k < n && IsDigit(s[k])) ++k;
    }
    return k;
}

// Whether `s` is one JSON value with white space around it (RFC 8259),
// read without recursion.
bool IsJsonText(const std::string& s) {
    const size_t n = s.size();
    std::vector<char> open;  // '{' or '[' of each container not yet closed
    size_t i = 0;
    auto skip = [&] {
        while (i < n && IsSpace(s[i])) ++i;
    };
    enum { kValue, kKey, kAfterValue } want = kValue;
    for (;;) {
        skip();
        if (want == kAfterValue) {
            if (open.empty()) return i == n;
            if (i >= n) return false;
            const char c = s[i++];
            if (c == ',') {
                want = open.back() == '{' ? kKey : kValue;
            } else if (c == (open.back() == '{' ? '}' : ']')) {
                open.pop_back();
            } else {
                return false;
            }
            continue;
        }
        if (i >= n) return false;
        if (want == kKey) {
            if (s[i] != '"') return false;
            i = StringEnd(s, i);
            if (i == kNone) return false;
            skip();
            if (i >= n || s[i] != ':') return false;
            ++i;
            want = kValue;
            continue;
        }
        const char c = s[i];
        if (c == '{' || c == '[') {
            open.push_back(c);
            ++i;
            skip();
            if (i < n && s[i] == (c == '{' ? '}' : ']')) {
                open.pop_back();
                ++i;
                want = kAfterValue;
            } else {
                want = c == '{' ? kKey : kValue;
            }
            continue;
        }
        i = c == '"' ? StringEnd(s, i) : ScalarEnd(s, i);
        if (i == kNone) return false;
        want = kAfterValue;
    }
}

// Whether the name of the string s[a, b) (quotes included, valid JSON), its
// escapes read, may name a secret: it holds "passw" in any case, or still a
// backslash or a percent escape, either of which can spell it (or a URL's
// "://").  Characters beyond ASCII read as NUL.
bool NameHoldsStem(const std::string& s, size_t a, size_t b) {
    std::string name;
    for (size_t k = a + 1; k + 1 < b; ++k) {
        char c = s[k];
        if (c == '\\') {
            const char e = s[++k];
            if (e == 'u') {
                const unsigned long code = std::stoul(s.substr(k + 1, 4), nullptr, 16);
                c = code < 0x80 ? static_cast<char>(code) : '\0';
                k += 4;
            } else {
                c = e;
            }
        }
        name += Lower(c);
    }
    return FirstSecretStart(name, 0, name.size()) != kNone;
}

bool IsPlainName(const std::string& s, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
        const char c = s[k];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                        c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The text shown: parts of the input as they are and notes in their place,
// at most `cap` bytes, after which the rest of the input is withheld.
class Shown {
public:
    Shown(const std::string& s, size_t cap) : s_(s), cap_(cap) {}

    bool done() const { return done_; }

    // Shows the input up to `upto`.
    void showUpTo(size_t upto) {
        if (done_ || upto <= copied_) return;
        const size_t room = cap_ - shown_;
        if (upto - copied_ <= room) {
            out_.append(s_, copied_, upto - copied_);
            shown_ += upto - copied_;
            copied_ = upto;
            return;
        }
        size_t cut = copied_ + room;
        // Not inside a UTF-8 character: back over its continuation bytes.
        for (int k = 0; k < 3 && cut > copied_ &&
                        (static_cast<unsigned char>(s_[cut]) & 0xC0) == 0x80;
             ++k) {
            --cut;
        }
        out_.append(s_, copied_, cut - copied_);
        copied_ = cut;
        withholdFrom(cut);
    }

    // Shows `note` instead of the input [from, to).
    void replace(size_t from, size_t to, const std::string& note) {
        showUpTo(from);
        if (done_) return;
        if (note.size() > cap_ - shown_) {
            withholdFrom(from);
            return;
        }
        out_ += note;
        shown_ += note.size();
        copied_ = to;
    }

    // Withholds the input from `from`, where showing stopped, to its end.
    void withholdFrom(size_t from) {
        if (done_) return;
        out_ += "[" + std::to_string(s_.size() - from) + " bytes withheld]";
        done_ = true;
    }

    std::string take() {
        showUpTo(s_.size());
        return std::move(out_);
    }

private:
    const std::string& s_;
    const size_t cap_;
    std::string out_;
    size_t copied_ = 0;  // input before this is shown or replaced
    size_t shown_ = 0;   // bytes of out_ counted against the cap
    bool done_ = false;
};

// A string s[a, b) that is not a secret's value: shown up to the first
// place a secret could start, the rest of it withheld.
void ShowString(const std::string& s, size_t a, size_t b, bool name, Shown& out) {
    if (name && IsPlainName(s, a + 1, b - 1)) return;
    const size_t p = FirstSecretStart(s, a + 1, b - 1);
    if (p == kNone) return;
    out.replace(p, b - 1, "[" + std::to_string(b - 1 - p) + " bytes withheld]");
}

// Masks a valid JSON text member by member.
std::string MaskJson(const std::string& s, size_t cap) {
    Shown out(s, cap);
    const size_t n = s.size();
    size_t depth = 0;
    std::vector<bool> in_object;  // per open container
    bool expect_name = false;
    bool mask_next = false;          // the next value is a secret's
    size_t masked_depth = kNone;     // a masked container ends at this depth
    size_t masked_from = 0;
    size_t i = 0;
    while (i < n && !out.done()) {
        const char c = s[i];
        if (IsSpace(c) || c == ':') {
            ++i;
            continue;
        }
        if (c == '{' || c == '[') {
            if (mask_next) {
                mask_next = false;
                masked_depth = depth;
                masked_from = i;
            }
            ++depth;
            in_object.push_back(c == '{');
            expect_name = c == '{';
            ++i;
            continue;
        }
        if (c == '}' || c == ']') {
            --depth;
            in_object.pop_back();
            expect_name = false;
            ++i;
            if (depth == masked_depth) {
                out.replace(masked_from, i, "***");
                masked_depth = kNone;
            }
            continue;
        }
        if (c == ',') {
            expect_name = !in_object.empty() && in_object.back();
            ++i;
            continue;
        }
        const size_t end = c == '"' ? StringEnd(s, i) : ScalarEnd(s, i);
        if (masked_depth == kNone) {
            if (expect_name) {
                mask_next = NameHoldsStem(s, i, end);
                ShowString(s, i, end, true, out);
            } else if (mask_next) {
                mask_next = false;
                if (c == '"') {
                    out.replace(i + 1, end - 1, "***");
                } else {
                    out.replace(i, end, "***");
                }
            } else if (c == '"') {
                ShowString(s, i, end, false, out);
            }
        }
        expect_name = false;
        i = end;
    }
    return out.take();
}

}  // namespace

std::string MaskSecretsForLog(const std::string& text, size_t max_shown) {
    if (IsJsonText(text)) return MaskJson(text, max_shown);
    Shown out(text, max_shown);
    const size_t start = FirstSecretStart(text, 0, text.size());
    if (start != kNone) {
        out.showUpTo(start);
        out.withholdFrom(start);
    }
    return out.take();
}
