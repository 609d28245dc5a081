/*
 * Searches, cuts, joins and converts strings byte by byte, giving the same result under any C
 * locale. The search helpers find with std::string's own positions and then narrow them to int, so
 * that -1 can mean "not found"; the cutting helpers take those ints back and clamp them.
 * ParentPath is built from these pieces. The rest checks or converts encodings: names for Windows,
 * Windows-1252 to UTF-8, UTF-8 validity and URL paths.
 */
#include "platform/text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

const std::string lowerCaseLetters("\xE5\xE4\xF6");
const std::string upperCaseLetters("\xC5\xC4\xD6");

namespace {

// Positions past INT_MAX are capped, so a large one cannot turn negative and read as "not found".
int ToIndex(std::string::size_type position) {
    return position == std::string::npos
               ? -1
               : static_cast<int>(std::min<std::string::size_type>(position, INT_MAX));
}

int Length(const std::string& text) {
    return static_cast<int>(std::min<std::string::size_type>(text.size(), INT_MAX));
}

} // namespace

std::string ToLower(std::string& text) {
    for (char& c : text) {
        // The C locale's tolower, done by hand: the toolkit may switch the
        // process to the user's locale, which would lower Latin-1 bytes too.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            continue;
        }
        // The position in one constant is used in the other, so both must keep the same length and
        // order: C5 at 0 becomes E5. The text must be Windows-1252, since C4 and C5 are lead bytes
        // in UTF-8 and would be changed there.
        const std::string::size_type letter = upperCaseLetters.find(c);
        if (letter != std::string::npos) {
            c = lowerCaseLetters[letter];
        }
    }
    return text;
}

bool Equals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int LastIndexOf(const std::string& text, const std::string& part) {
    if (part.size() > text.size()) {
        return -1;
    }
    // The last place where part still fits: for "ab" in "abcab" it is 3, which is also the match.
    // The size check above keeps the subtraction from wrapping.
    const std::string::size_type from =
        std::min<std::string::size_type>(text.size() - part.size(), INT_MAX);
    return ToIndex(text.rfind(part, from));
}

int LastBackslash(const std::string& text) {
    // Without this, size() - 1 would wrap round.
    if (text.empty()) {
        return -1;
    }
    const std::string::size_type from = std::min<std::string::size_type>(text.size() - 1, INT_MAX);
    return ToIndex(text.rfind('\\', from));
}

void TruncateAt(std::string& text, int index) {
    if (index < 0) {
        index = 0;
    }
    // Only ever shortens: resize with a larger index would pad the text with NULs.
    if (static_cast<std::string::size_type>(index) < text.size()) {
        text.resize(static_cast<std::string::size_type>(index));
    }
}

std::string Substring(const std::string& text, int start, int count) {
    // A start equal to the length passes and gives an empty text. The remainder below is then
    // never negative: "abcdef" from 4 with count 10 takes min(10, 2) bytes, "ef".
    if (start < 0 || start > Length(text) || count <= 0) {
        return std::string();
    }
    return text.substr(static_cast<std::string::size_type>(start),
                       static_cast<std::string::size_type>(std::min(count, Length(text) - start)));
}

void Prepend(std::string& text, const std::string& prefix) {
    text.insert(0, prefix);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to, int start) {
    if (from.empty()) {
        return;
    }
    std::string::size_type position = static_cast<std::string::size_type>(std::max(start, 0));
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Stepping over the new text also ends the loop when `to` contains `from`, as in "a" to
        // "aa".
        position += to.size();
    }
}

void Split(const std::string& text, const std::string& delimiter, TextList& list) {
    if (delimiter.empty()) {
        list.push_back(text);
        return;
    }
    std::string::size_type position = 0;
    std::string::size_type found;
    while ((found = text.find(delimiter, position)) != std::string::npos) {
        list.emplace_back(text, position, found - position);
        position = found + delimiter.size();
    }
    // What follows the last delimiter, even if empty: "a,,b" gives "a", "", "b", "a," gives "a",
    // "", and an empty text gives one empty field.
    list.emplace_back(text, position);
}

std::string GroupThousands(std::string digits) {
    // Counted from the right end of the text as it was before any space went in.
    for (std::string::size_type i = digits.size(); i > 3;) {
        // An insertion moves only the bytes to its right, so the smaller positions still to come
        // stay correct. "1234567" gets spaces at 4 and then 1; "123456" gets one at 3 and stops,
        // with none in front.
        i -= 3;
        digits.insert(i, 1, ' ');
    }
    return digits;
}

std::string ParentPath(std::string path, int levels) {
    ReplaceAll(path, "/", "\\", 0);
    for (int level = 0; level < levels; ++level) {
        // A trailing separator counts as a level of its own: one level off "C:\a\" leaves "C:\a",
        // while two off "C:\a\b\c" also leave "C:\a".
        const int backslash = LastBackslash(path);
        if (backslash < 0) {
            return std::string();
        }
        TruncateAt(path, backslash);
    }
    // Left over when levels is 0 or separators were doubled; just one is dropped.
    if (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
    return path;
}

// Unlike ToLower, this works on a copy and leaves every byte above ASCII alone, so UTF-8 stays
// intact.
std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Returns the first problem found, as a string literal the caller must not free. Slashes and
// backslashes are not reported, so a path has to be split into its components first.
const char* WindowsNameProblem(std::string_view name) {
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return "a control character";
        }
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
            return "one of < > : \" | ? *";
        }
    }
    // This also catches "." and "..".
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        return "a trailing dot or space";
    }
    // The device is the name up to its first dot, trailing spaces aside.
    std::string_view base = name.substr(0, name.find('.'));
    // "con .txt" has the base "con " and is still the device.
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    const std::string lower = AsciiLower(base);
    for (const char* device : {"con", "prn", "aux", "nul"}) {
        if (lower == device) {
            return "a device name";
        }
    }
    // COM1 to COM9 and LPT1 to LPT9, and the superscript digits 1, 2, 3.
    if (lower.size() >= 4 && (lower.compare(0, 3, "com") == 0 || lower.compare(0, 3, "lpt") == 0)) {
        // All that follows the three letters, so "com1.log" is a device but "com10" is not. The
        // superscripts are compared as two-byte UTF-8, which the name must therefore be in.
        const std::string_view digit = std::string_view(lower).substr(3);
        if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
            digit == "\xC2\xB2" || digit == "\xC2\xB3") {
            return "a device name";
        }
    }
    return nullptr;
}

std::string Windows1252ToUtf8(std::string_view text) {
    // 0x80 to 0x9F; the rest of the high half is Latin-1, the code point
    // of its byte.
    static const std::uint16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string utf8;
    utf8.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Every point is below 0x10000, so three bytes are enough. Byte C5 stays U+00C5 and
        // becomes C3 85; byte 80 maps to U+20AC and becomes E2 82 AC.
        const std::uint32_t point = byte < 0x80 ? byte : byte < 0xA0 ? kHigh[byte - 0x80] : byte;
        if (point < 0x80) {
            utf8 += static_cast<char>(point);
        } else if (point < 0x800) {
            utf8 += static_cast<char>(0xC0 | (point >> 6));
            utf8 += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (point >> 12));
            utf8 += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return utf8;
}

bool IsValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t code = 0;
        // The smallest code that needs this many bytes; a lower result is an overlong form, such
        // as C0 80 for 0.
        std::uint32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so the loop below stays inside the text.
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // ED A0 80 decodes to D800, a surrogate, and F4 90 80 80 to 110000, past the last code
        // point; both have well-formed bytes and are caught only here.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string EncodeUrlPath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    // Unsigned, because a negative char would give c >> 4 a negative index into hex. "%" is itself
    // encoded, so a path must pass through only once: a second pass turns "%20" into "%2520".
    for (const unsigned char c : path) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~' || c == '/';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}
