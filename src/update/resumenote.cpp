#include "update/resumenote.h"

#include <cstring>
#include <sstream>

namespace {

const char* const kPartSuffix = ".part";
const char* const kNoteSuffix = ".resume";
const char* const kFirstLine = "torvaniel-resume 1";

std::string Hex(const unsigned char* data, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}

bool FromHex(const std::string& text, unsigned char* data, std::size_t length) {
    if (text.size() != length * 2) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[i * 2 + static_cast<std::size_t>(k)];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            value = value * 16 + digit;
        }
        data[i] = static_cast<unsigned char>(value);
    }
    return true;
}

bool EndsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

bool ReadNumber(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

std::string Body(const ResumeNote& note) {
    unsigned char words[32];
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 4; ++k) {
            words[i * 4 + k] = static_cast<unsigned char>(note.hash.hash[i] >> (24 - 8 * k));
        }
    }
    std::string body = kFirstLine;
    body += "\nurl " + note.url;
    body += "\nvalidator " + note.validator;
    body += "\nsize " + std::to_string(note.listedSize);
    body += "\ndigest " + note.listedDigest;
    body += "\nbytes " + std::to_string(note.bytes);
    body += "\nhashed " + std::to_string(note.hash.totalLength);
    body += "\nstate " + Hex(words, sizeof words);
    body += "\nblock " + Hex(note.hash.block, static_cast<std::size_t>(note.hash.blockLength));
    body += "\n";
    return body;
}

} // namespace

std::string KeptPartPath(const std::string& target) {
    return target + kPartSuffix;
}

std::string ResumeNotePath(const std::string& target) {
    return target + kNoteSuffix;
}

std::string KeptPartTarget(const std::string& path) {
    for (const char* suffix : {kPartSuffix, kNoteSuffix}) {
        if (EndsWith(path, suffix)) {
            return path.substr(0, path.size() - std::strlen(suffix));
        }
    }
    return std::string();
}

std::string ResumeNoteText(const ResumeNote& note) {
    const std::string body = Body(note);
    // The last line vouches for the rest: a note cut short or changed is no
    // note at all.
    return body + "check " + Sha256Hex(body) + "\n";
}

bool ReadResumeNote(const std::string& text, ResumeNote& note) {
    const std::string::size_type checkAt = text.rfind("check ");
    if (checkAt == std::string::npos || (checkAt > 0 && text[checkAt - 1] != '\n') ||
        text.size() != checkAt + 6 + 64 + 1 || text.back() != '\n') {
        return false;
    }
    const std::string body = text.substr(0, checkAt);
    if (text.compare(checkAt + 6, 64, Sha256Hex(body)) != 0) {
        return false;
    }
    std::istringstream lines(body);
    std::string line;
    ResumeNote read;
    std::uint64_t size = 0;
    std::uint64_t hashed = 0;
    std::string state;
    std::string block;
    const char* const keys[] = {"url ",   "validator ", "size ",  "digest ",
                                "bytes ", "hashed ",    "state ", "block "};
    if (!std::getline(lines, line) || line != kFirstLine) {
        return false;
    }
    for (const char* key : keys) {
        const std::size_t length = std::strlen(key);
        if (!std::getline(lines, line) || line.compare(0, length, key) != 0) {
            return false;
        }
        const std::string value = line.substr(length);
        bool ok = true;
        switch (key[0]) {
        case 'u':
            read.url = value;
            break;
        case 'v':
            read.validator = value;
            break;
        case 's':
            if (key[1] == 'i') {
                ok = ReadNumber(value, size);
            } else {
                state = value;
            }
            break;
        case 'd':
            read.listedDigest = value;
            ok = IsDigestText(value);
            break;
        case 'b':
            if (key[1] == 'y') {
                ok = ReadNumber(value, read.bytes);
            } else {
                block = value;
            }
            break;
        case 'h':
            ok = ReadNumber(value, hashed);
            break;
        }
        if (!ok) {
            return false;
        }
    }
    unsigned char words[32];
    if (std::getline(lines, line) || size > static_cast<std::uint64_t>(INT64_MAX) ||
        hashed % 64 != 0 || block.size() % 2 != 0 || block.size() / 2 >= 64 ||
        !FromHex(state, words, sizeof words) ||
        !FromHex(block, read.hash.block, block.size() / 2)) {
        return false;
    }
    read.listedSize = static_cast<std::int64_t>(size);
    read.hash.totalLength = hashed;
    read.hash.blockLength = block.size() / 2;
    for (int i = 0; i < 8; ++i) {
        read.hash.hash[i] = 0;
        for (int k = 0; k < 4; ++k) {
            read.hash.hash[i] = (read.hash.hash[i] << 8) | words[i * 4 + k];
        }
    }
    // The state must be of exactly the bytes the note counts, within the
    // listed size.
    if (read.hash.totalLength + read.hash.blockLength != read.bytes || read.bytes > size) {
        return false;
    }
    note = std::move(read);
    return true;
}
