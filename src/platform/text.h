// Byte-exact text and path helpers. A text is an 8-bit string; indices and
// counts are signed 32-bit, -1 meaning "not found", and "to the end" is
// capped at the largest int rather than std::string::npos.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

using TextList = std::vector<std::string>;

// Texts one after another in one buffer, each reached by its index: a list
// of a million paths costs their bytes and an offset each, not a string and
// a heap block each. A text handed out stays valid until the next Add.
class PackedTexts {
public:
    class const_iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        using pointer = void;
        using iterator_category = std::forward_iterator_tag;
        const_iterator(const PackedTexts& texts, std::size_t index)
            : texts_(&texts), index_(index) {}
        std::string_view operator*() const { return (*texts_)[index_]; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

    private:
        const PackedTexts* texts_;
        std::size_t index_;
    };

    void push_back(std::string_view text) {
        bytes_.append(text);
        ends_.push_back(bytes_.size());
    }
    std::string_view operator[](std::size_t index) const {
        const std::size_t start = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(bytes_.data() + start, ends_[index] - start);
    }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    const_iterator begin() const { return const_iterator(*this, 0); }
    const_iterator end() const { return const_iterator(*this, size()); }
    void shrink_to_fit() {
        bytes_.shrink_to_fit();
        ends_.shrink_to_fit();
    }

    bool operator==(const PackedTexts& other) const {
        return ends_ == other.ends_ && bytes_ == other.bytes_;
    }
    bool operator!=(const PackedTexts& other) const { return !(*this == other); }
    bool operator==(const TextList& texts) const {
        if (texts.size() != size()) {
            return false;
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if ((*this)[i] != texts[i]) {
                return false;
            }
        }
        return true;
    }
    bool operator!=(const TextList& texts) const { return !(*this == texts); }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_; // of each text in bytes_
};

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

// Cuts bytes that come in pieces into lines, without their line feeds. A
// line within one piece is handed on as it stands; a line that runs on into
// the next piece is held, at most `most` bytes of it (the rest is dropped and
// the line handed on as overlong), so that memory stays bounded whatever the
// bytes are.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t most = std::numeric_limits<std::size_t>::max())
        : most_(most) {}

    // line(std::string_view text, bool overlong) for every line the bytes end.
    template <typename Line> void Add(const char* data, std::size_t length, Line&& line) {
        const char* end = data + length;
        while (data < end) {
            const char* lineEnd = static_cast<const char*>(
                std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            const char* stop = lineEnd == nullptr ? end : lineEnd;
            const std::size_t piece = static_cast<std::size_t>(stop - data);
            if (!open_ && lineEnd != nullptr) {
                line(std::string_view(data, piece), false);
            } else {
                const std::size_t room = held_.size() < most_ ? most_ - held_.size() : 0;
                held_.append(data, std::min(piece, room));
                overlong_ = overlong_ || piece > room;
                open_ = true;
                if (lineEnd != nullptr) {
                    line(std::string_view(held_), overlong_);
                    Clear();
                }
            }
            data = lineEnd == nullptr ? end : lineEnd + 1;
        }
    }
    // Hands on the last line when the bytes ended without a line feed; false
    // when they ended with one.
    template <typename Line> bool Finish(Line&& line) {
        if (!open_) {
            return false;
        }
        line(std::string_view(held_), overlong_);
        Clear();
        return true;
    }

private:
    void Clear() {
        held_.clear();
        overlong_ = false;
        open_ = false;
    }

    std::size_t most_;
    std::string held_;
    bool overlong_ = false;
    bool open_ = false; // a line runs on from an earlier piece
};

// ASCII letters in lower case, every other byte as it is (whatever the C
// locale says): the case that names compare in wherever a file system
// ignores it.
std::string AsciiLower(std::string_view text);

// What keeps one name (a path component) from being stored on Windows as
// written, or null: a device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to
// LPT9, with or without an extension, in any case), a trailing dot or space,
// one of < > : " | ? * or a control character. Windows would open the device,
// or store another name than the one listed.
const char* WindowsNameProblem(std::string_view name);

// True when the bytes are UTF-8 as the standard has it: no overlong form, no
// surrogate, nothing past U+10FFFF, no sequence cut short.
bool IsValidUtf8(const std::string& text);

// The bytes as Windows-1252 (the ANSI code page of the lists made for the
// first launchers: "Å" is the byte C5), in UTF-8. The five bytes the code
// page leaves undefined stand for the control characters of their value, as
// Windows' own conversion has them.
std::string Windows1252ToUtf8(std::string_view text);

// The path's bytes as they may stand in a URL: each byte that is not an
// unreserved character (letters, digits, "-", ".", "_", "~") nor a "/"
// becomes %XX, so "%", "?", "#", spaces and non-ASCII names reach the
// server as the names they are.
std::string EncodeUrlPath(const std::string& path);

// The `count` decimal digits at `at` as a number: a fixed-width field of a
// date, say. False when the text is shorter or a character is no digit.
inline bool ReadDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at > text.size() || count > text.size() - at) {
        return false;
    }
    int read = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        read = read * 10 + (text[i] - '0');
    }
    value = read;
    return true;
}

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
