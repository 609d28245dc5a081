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

// A digest's state as two lines: the bytes compressed so far, the eight
// words and the bytes waiting for a block.
std::string StateLines(const std::string& prefix, const Sha256& hash) {
    unsigned char words[32];
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 4; ++k) {
            words[i * 4 + k] = static_cast<unsigned char>(hash.hash[i] >> (24 - 8 * k));
        }
    }
    return "\n" + prefix + "hashed " + std::to_string(hash.totalLength) + "\n" + prefix + "state " +
           Hex(words, sizeof words) + " " +
           Hex(hash.block, static_cast<std::size_t>(hash.blockLength));
}

bool ReadState(const std::string& hashed, const std::string& state, Sha256& hash) {
    std::uint64_t total = 0;
    const std::string::size_type space = state.find(' ');
    if (!ReadNumber(hashed, total) || total % 64 != 0 || space != 64) {
        return false;
    }
    const std::string block = state.substr(space + 1);
    unsigned char words[32];
    if (block.size() % 2 != 0 || block.size() / 2 >= 64 ||
        !FromHex(state.substr(0, space), words, sizeof words) ||
        !FromHex(block, hash.block, block.size() / 2)) {
        return false;
    }
    hash.totalLength = total;
    hash.blockLength = block.size() / 2;
    for (int i = 0; i < 8; ++i) {
        hash.hash[i] = 0;
        for (int k = 0; k < 4; ++k) {
            hash.hash[i] = (hash.hash[i] << 8) | words[i * 4 + k];
        }
    }
    return true;
}

std::string Body(const ResumeNote& note) {
    std::string body = kFirstLine;
    body += "\nurl " + note.url;
    body += "\nvalidator " + note.validator;
    body += "\nsize " + std::to_string(note.listedSize);
    body += "\ndigest " + note.listedDigest;
    body += "\nboot " + note.boot;
    body += "\nbytes " + std::to_string(note.bytes);
    body += StateLines("", note.hash);
    body += "\nsynced " + std::to_string(note.syncedBytes);
    body += StateLines("synced", note.syncedHash);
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
    // Every line in its place, each once.
    const char* const keys[] = {"url ",    "validator ",    "size ",       "digest ",
                                "boot ",   "bytes ",        "hashed ",     "state ",
                                "synced ", "syncedhashed ", "syncedstate "};
    std::string values[sizeof keys / sizeof keys[0]];
    std::istringstream lines(body);
    std::string line;
    if (!std::getline(lines, line) || line != kFirstLine) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        const std::size_t length = std::strlen(keys[i]);
        if (!std::getline(lines, line) || line.compare(0, length, keys[i]) != 0) {
            return false;
        }
        values[i] = line.substr(length);
    }
    ResumeNote read;
    std::uint64_t size = 0;
    read.url = values[0];
    read.validator = values[1];
    read.listedDigest = values[3];
    read.boot = values[4];
    if (std::getline(lines, line) || !ReadNumber(values[2], size) ||
        size > static_cast<std::uint64_t>(INT64_MAX) || !IsDigestText(read.listedDigest) ||
        !ReadNumber(values[5], read.bytes) || !ReadState(values[6], values[7], read.hash) ||
        !ReadNumber(values[8], read.syncedBytes) ||
        !ReadState(values[9], values[10], read.syncedHash)) {
        return false;
    }
    read.listedSize = static_cast<std::int64_t>(size);
    // Each state must be of exactly the bytes it goes with, the synced ones
    // the first of those written, within the listed size.
    if (read.hash.totalLength + read.hash.blockLength != read.bytes ||
        read.syncedHash.totalLength + read.syncedHash.blockLength != read.syncedBytes ||
        read.syncedBytes > read.bytes || read.bytes > size) {
        return false;
    }
    note = std::move(read);
    return true;
}
