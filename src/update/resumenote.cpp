/*
 * Turns the state of an unfinished download into a text note kept beside its partial file, and
 * back into that state. Writing goes through Body and StateLines, then adds a digest over the
 * whole text. Reading checks that digest before it parses a line, and gives a note back only when
 * every value fits the others. ReadKeptNote then ties the note to one url, size and digest, and
 * KeptPartBytes also holds it against the partial file on disk. Writer and reader share one fixed
 * order of lines, so they must change together.
 */
#include "update/resumenote.h"

#include "platform/filesystem.h"
#include "platform/text.h"
#include "platform/time.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

const char* const kPartSuffix = ".part";
const char* const kNoteSuffix = ".resume";
// Compared whole when a note is read: with any other text here, notes already on disk are refused.
const char* const kFirstLine = "torvaniel-resume 1";

// The text must be longer than the suffix: a name that is nothing but ".part" does not match, so
// KeptPartTarget never cuts a name down to nothing.
bool EndsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// A digest's state as two lines: the bytes compressed so far, the eight
// words and the bytes waiting for a block.
std::string StateLines(const std::string& prefix, const Sha256& hash) {
    // The words are written high byte first whatever the machine's byte order: 0x01020304 becomes
    // 01020304.
    unsigned char words[32];
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 4; ++k) {
            words[i * 4 + k] = static_cast<unsigned char>(hash.hash[i] >> (24 - 8 * k));
        }
    }
    std::string lines =
        "\n" + prefix + "hashed " + std::to_string(hash.totalLength) + "\n" + prefix + "state ";
    AppendHexBytes(words, sizeof words, lines);
    lines += ' ';
    // Only the filled part of the block is written. After 100 bytes, 64 are compressed and 36 wait
    // here as 72 digits; after 64 bytes none wait, and the line ends with the space.
    AppendHexBytes(hash.block, static_cast<std::size_t>(hash.blockLength), lines);
    return lines;
}

bool ReadState(const std::string& hashed, const std::string& state, Sha256& hash) {
    std::uint64_t total = 0;
    // The space must stand right after the 64 digits of the eight words. A missing one gives npos,
    // which fails the same test before anything is cut out by it.
    const std::string::size_type space = state.find(' ');
    // Lower case only, as written: a note that reads is the one text that
    // writes it.
    if (!ReadPlainNumber(hashed, total) || total % 64 != 0 || space != 64 ||
        std::any_of(state.begin(), state.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
        return false;
    }
    const std::string block = state.substr(space + 1);
    unsigned char words[32];
    // At most 63 bytes can wait, since a full block would have been compressed. The length is
    // tested before the digits are read into hash.block, so that a longer text cannot run past it.
    if (block.size() % 2 != 0 || block.size() / 2 >= 64 ||
        !ReadHexBytes(std::string_view(state).substr(0, space), words, sizeof words) ||
        !ReadHexBytes(block, hash.block, block.size() / 2)) {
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

// The url, validator and boot go in as they are: a line break in one would add a line, and
// ReadResumeNote would refuse the note.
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
    // The last "check " is the one that counts, so the same word inside a url does no harm. It
    // must begin a line and be followed by exactly 64 digits and a line break.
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
    // A value may be empty, as a validator can be, but its line must still be there.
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
    // A line left over after the last key fails the note. The size must also fit the signed
    // listedSize it is cast to below.
    if (std::getline(lines, line) || !ReadPlainNumber(values[2], size) ||
        size > static_cast<std::uint64_t>(INT64_MAX) || !IsDigestText(read.listedDigest) ||
        !ReadPlainNumber(values[5], read.bytes) || !ReadState(values[6], values[7], read.hash) ||
        !ReadPlainNumber(values[8], read.syncedBytes) ||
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
    // Set only here, so a refused note leaves the caller's as it was.
    note = std::move(read);
    return true;
}

// The validator is not compared here, only handed back in the note.
bool ReadKeptNote(const std::string& target, const std::string& url, std::int64_t listedSize,
                  const std::string& listedDigest, ResumeNote& note) {
    std::string text;
    ResumeNote read;
    if (!ReadWholeFile(ResumeNotePath(target), text) || !ReadResumeNote(text, read) ||
        read.url != url || read.listedSize != listedSize || read.listedDigest != listedDigest) {
        return false; // another file's, another version's, or no note
    }
    // After a power cut only what reached the disk is counted on.
    read.KeepOnlyWhatSurvived(BootIdentity());
    note = std::move(read);
    return true;
}

std::int64_t KeptPartBytes(const std::string& target, const std::string& url,
                           std::int64_t listedSize, const std::string& listedDigest) {
    ResumeNote note;
    FileStamp part;
    // A part longer than its note is accepted, but only the noted bytes count: with 1000 noted, a
    // part of 1200 gives 1000 and one of 900 gives 0.
    if (!ReadKeptNote(target, url, listedSize, listedDigest, note) ||
        !ReadFileStamp(KeptPartPath(target), part) ||
        part.size < static_cast<std::int64_t>(note.bytes)) {
        return 0;
    }
    return static_cast<std::int64_t>(note.bytes);
}
