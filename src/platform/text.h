// Byte-exact text and path helpers. A text is an 8-bit string; indices and
// counts are signed 32-bit, -1 meaning "not found", and "to the end" is
// capped at the largest int rather than std::string::npos.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

using TextList = std::vector<std::string>;

// Windows-1252 forms of the three letters that lower-casing knows beyond ASCII:
// upperCaseLetters[i] lowers to lowerCaseLetters[i].
extern const std::string lowerCaseLetters; // E5 E4 F6
extern const std::string upperCaseLetters; // C5 C4 D6

// Lowers A-Z and the three letters above in place and returns a copy.
// Every other byte, ASCII or not, is left alone whatever the C locale is.
std::string ToLower(std::string& text);

bool Equals(const std::string& a, const std::string& b);
bool Contains(const std::string& text, const std::string& part);
int LastIndexOf(const std::string& text, const std::string& part);
int LastBackslash(const std::string& text);

// Keeps the first `index` bytes. An index past the end removes nothing; a
// negative one is taken as 0.
void TruncateAt(std::string& text, int index);

// At most `count` bytes from `start`. A start outside the text gives an empty
// text, a negative count nothing.
std::string Substring(const std::string& text, int start, int count);

void Prepend(std::string& text, const std::string& prefix);

// Replaces every `from` at or after `start`; the search resumes behind the
// inserted text, so `to` is never searched again. An empty `from` changes
// nothing.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to, int start);

// Appends the fields of `text` to `list`; empty fields are kept. An empty
// delimiter yields the whole text as one field.
void Split(const std::string& text, const std::string& delimiter, TextList& list);

// "1234567" -> "1 234 567".
std::string GroupThousands(std::string digits);

// Turns "/" into "\" and drops `levels` trailing components. With fewer
// components than levels the result is the empty text.
std::string ParentPath(std::string path, int levels);

// True when the bytes are UTF-8 as the standard has it: no overlong form, no
// surrogate, nothing past U+10FFFF, no sequence cut short.
bool IsValidUtf8(const std::string& text);

// The path's bytes as they may stand in a URL: each byte that is not an
// unreserved character (letters, digits, "-", ".", "_", "~") nor a "/"
// becomes %XX, so "%", "?", "#", spaces and non-ASCII names reach the
// server as the names they are.
std::string EncodeUrlPath(const std::string& path);

// A number as a strict format writes it: decimal digits only, no sign, no
// leading zero but for 0 itself, no more than the type holds.
template <typename Number> bool ReadPlainNumber(std::string_view text, Number& value) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    unsigned long long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (result > (~0ULL - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    if (result > static_cast<unsigned long long>(std::numeric_limits<Number>::max())) {
        return false;
    }
    value = static_cast<Number>(result);
    return true;
}
