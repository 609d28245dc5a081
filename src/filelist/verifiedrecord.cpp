#include "filelist/verifiedrecord.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include "filelist/filelist.h"
#include "filelist/sha256.h"
#include "platform/text.h"

std::int64_t VerifiedRecord::racyMarginNs = 2000000000;

namespace {

const char kMagic[] = "torvaniel-verified-files";

// A validator as a record line can hold it: printable ASCII, which is all
// that a header value may hold.
bool IsValidator(std::string_view text) {
    return !text.empty() && text.size() <= 1024 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool IsFolderName(std::string_view text) {
    return !text.empty() && text.find_first_of("\\\t") == std::string_view::npos &&
           IsSafeRelativePath(std::string(text));
}

// Cuts up to `most` fields at `separator` into `fields`; the count, or
// most + 1 when there are more.
std::size_t Fields(std::string_view line, char separator, std::string_view* fields,
                   std::size_t most) {
    std::size_t count = 0;
    std::string_view::size_type start = 0;
    for (;;) {
        const std::string_view::size_type end = line.find(separator, start);
        if (count == most) {
            return most + 1;
        }
        fields[count++] = line.substr(start, end == std::string_view::npos ? end : end - start);
        if (end == std::string_view::npos) {
            return count;
        }
        start = end + 1;
    }
}

// The lines before the first entry, from `at` on; `at` ends at the first
// entry (a line with a tab) or at the end line, and false when the head is
// not whole to the letter. The head's lines come in their order, each at
// most once (folders as often as there are, in order).
bool ParseHead(std::string_view text, const FileStamp& root, AppliedList& applied,
               std::string_view::size_type& at) {
    applied = AppliedList();
    auto nextLine = [&text, &at](std::string_view& line) {
        const std::string_view::size_type lineEnd = text.find('\n', at);
        if (lineEnd == std::string_view::npos) {
            return false;
        }
        line = text.substr(at, lineEnd - at);
        return true;
    };
    auto take = [&text, &at]() { at = text.find('\n', at) + 1; };
    std::string_view line;
    if (!nextLine(line) ||
        line != std::string(kMagic) + " " + std::to_string(VerifiedRecord::kVersion)) {
        return false;
    }
    take();
    if (!nextLine(line) ||
        line != "root " + std::to_string(root.device) + " " + std::to_string(root.inode)) {
        return false;
    }
    take();
    enum { kNone, kList, kEtag, kModified, kFolders } head = kNone;
    for (;;) {
        if (at == text.size()) {
            return true; // a body with no entries
        }
        if (!nextLine(line)) {
            return false;
        }
        if (line.find('\t') != std::string_view::npos || line.rfind("end ", 0) == 0) {
            return true;
        }
        const std::string_view::size_type space = line.find(' ');
        if (space == std::string_view::npos) {
            return false;
        }
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (key == "list" && head == kNone && IsDigestText(value)) {
            applied.digest.assign(value);
            head = kList;
        } else if (key == "etag" && head == kList && IsValidator(value)) {
            applied.etag.assign(value);
            head = kEtag;
        } else if (key == "modified" && (head == kList || head == kEtag) && IsValidator(value)) {
            applied.lastModified.assign(value);
            head = kModified;
        } else if (key == "folder" && IsFolderName(value) &&
                   (applied.folders.empty() || applied.folders.back() < value)) {
            applied.folders.emplace_back(value);
            head = kFolders;
        } else {
            return false;
        }
        take();
    }
}

} // namespace

bool VerifiedRecord::Load(const std::string& path, const FileStamp& root) {
    entries_.clear();
    applied_ = AppliedList();
    sum_.clear();
    journalInUse_ = false;
    ++generation_;
    std::string text;
    if (!ReadWholeFile(path, text)) {
        return false;
    }
    std::string journal;
    const bool journaled = ReadWholeFile(JournalPath(path), journal);
    return LoadText(text, root, journaled ? &journal : nullptr);
}

std::string VerifiedRecord::JournalPath(const std::string& recordPath) {
    return recordPath + ".journal";
}

namespace {

constexpr std::string_view kJournalMagic = "torvaniel-verified-journal 1 ";

std::string LineCheck(const std::string& sum, std::string_view line) {
    std::string text = sum;
    text += '\n';
    text.append(line);
    return Sha256Hex(text).substr(0, 32);
}

// An entry line of the record or its journal: its path, its digest as
// written (the caller judges it) and the rest; false when a field is not
// what it must be, or the path is none the install may have.
bool ReadEntryLine(std::string_view line, std::string_view& path, std::string_view& digest,
                   VerifiedEntry& entry) {
    std::string_view fields[8];
    entry.stamp.regular = true;
    if (Fields(line, '\t', fields, 8) != 8 || !ReadPlainNumber(fields[1], entry.stamp.size) ||
        !ReadPlainNumber(fields[2], entry.stamp.modifiedNs) ||
        !ReadPlainNumber(fields[3], entry.stamp.changedNs) ||
        !ReadPlainNumber(fields[4], entry.stamp.inode) ||
        !ReadPlainNumber(fields[5], entry.stamp.device) ||
        !ReadPlainNumber(fields[6], entry.recordedNs) ||
        !IsSafeRelativePath(std::string(fields[0]))) {
        return false;
    }
    path = fields[0];
    digest = fields[7];
    return true;
}

} // namespace

void VerifiedRecord::EntryLine(const std::string& path, const VerifiedEntry& e, std::string& line) {
    line += path;
    char digits[24];
    for (const unsigned long long value : {static_cast<unsigned long long>(e.stamp.size),
                                           static_cast<unsigned long long>(e.stamp.modifiedNs),
                                           static_cast<unsigned long long>(e.stamp.changedNs),
                                           static_cast<unsigned long long>(e.stamp.inode),
                                           static_cast<unsigned long long>(e.stamp.device),
                                           static_cast<unsigned long long>(e.recordedNs)}) {
        line += '\t';
        line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }
    line += '\t';
    line += e.digest;
}

bool VerifiedRecord::Journal(const std::string& recordPath, const std::string& relative) {
    if (sum_.empty()) {
        return false;
    }
    const std::string journal = JournalPath(recordPath);
    std::string text;
    if (!FileExists(journal)) {
        text.append(kJournalMagic);
        text += sum_;
        text += '\n';
    }
    // An entry that went is written with no stamp: a forgotten file.
    std::string line;
    const auto found = entries_.find(relative);
    if (found != entries_.end()) {
        EntryLine(found->first, found->second, line);
    } else {
        EntryLine(relative, VerifiedEntry{}, line);
    }
    text += line;
    text += '\t';
    text += LineCheck(sum_, line);
    text += '\n';
    if (!AppendToFile(journal, text)) {
        return false;
    }
    journalInUse_ = true;
    return true;
}

void VerifiedRecord::ApplyJournal(const std::string& whole) {
    const std::string_view text(whole);
    const std::string_view::size_type headEnd = text.find('\n');
    if (headEnd == std::string_view::npos ||
        text.substr(0, headEnd) != std::string(kJournalMagic) + sum_) {
        return; // another record's, or none
    }
    journalInUse_ = true;
    std::string_view::size_type at = headEnd + 1;
    for (;;) {
        const std::string_view::size_type lineEnd = text.find('\n', at);
        if (lineEnd == std::string_view::npos) {
            return; // a line cut short ends it
        }
        const std::string_view line = text.substr(at, lineEnd - at);
        at = lineEnd + 1;
        const std::string_view::size_type lastTab = line.rfind('\t');
        if (lastTab == std::string_view::npos ||
            line.substr(lastTab + 1) != LineCheck(sum_, line.substr(0, lastTab))) {
            return;
        }
        VerifiedEntry entry;
        std::string_view path;
        std::string_view digest;
        if (!ReadEntryLine(line.substr(0, lastTab), path, digest, entry)) {
            return;
        }
        if (!IsDigestText(digest)) {
            entries_.erase(std::string(path)); // forgotten since
            continue;
        }
        entry.digest.assign(digest);
        entries_[std::string(path)] = std::move(entry);
    }
}

bool VerifiedRecord::LoadText(const std::string& text, const FileStamp& root,
                              const std::string* journal) {
    entries_.clear();
    journalInUse_ = false;
    ++generation_;
    if (!Parse(text, root)) {
        entries_.clear();
        applied_ = AppliedList();
        sum_.clear();
        return false;
    }
    if (journal != nullptr) {
        ApplyJournal(*journal);
    }
    return true;
}

bool VerifiedRecord::ReadHead(const std::string& path, const FileStamp& root, AppliedList& head) {
    // The head is a few lines; a validator is at most 1 KiB.
    std::string text;
    if (!ReadFileStart(path, 64 * 1024, text)) {
        head = AppliedList();
        return false;
    }
    return ReadHeadText(text, root, head);
}

bool VerifiedRecord::ReadHeadText(std::string_view text, const FileStamp& root, AppliedList& head) {
    std::string_view::size_type at = 0;
    if (!ParseHead(text, root, head, at) || at == text.size()) {
        head = AppliedList();
        return false;
    }
    return true;
}

bool VerifiedRecord::Parse(const std::string& whole, const FileStamp& root) {
    const std::string_view text(whole);
    // The last line is the end line; everything before it is what it sums.
    if (text.empty() || text.back() != '\n') {
        return false;
    }
    const std::string_view::size_type endStart = text.rfind('\n', text.size() - 2);
    if (endStart == std::string_view::npos) {
        return false;
    }
    const std::string_view body = text.substr(0, endStart + 1);
    std::string_view end[3];
    std::size_t count = 0;
    if (Fields(text.substr(endStart + 1, text.size() - endStart - 2), ' ', end, 3) != 3 ||
        end[0] != "end" || !ReadPlainNumber(end[1], count)) {
        return false;
    }
    if (end[2] != Sha256Hex(body)) {
        return false;
    }
    sum_.assign(end[2]);

    std::string_view::size_type at = 0;
    if (!ParseHead(body, root, applied_, at)) {
        return false;
    }
    auto nextLine = [&body, &at](std::string_view& line) {
        const std::string_view::size_type lineEnd = body.find('\n', at);
        if (lineEnd == std::string_view::npos) {
            return false;
        }
        line = body.substr(at, lineEnd - at);
        at = lineEnd + 1;
        return true;
    };
    // The count is not under the checksum: room for no more entries than
    // the body can hold (a line is at least 80 bytes), whatever it says.
    entries_.reserve(std::min<std::size_t>(count, body.size() / 80));
    std::string_view line;
    std::string_view previous;
    while (nextLine(line)) {
        VerifiedEntry entry;
        std::string_view path;
        std::string_view digest;
        if (!ReadEntryLine(line, path, digest, entry) ||
            (!previous.empty() && !(previous < path)) || !IsDigestText(digest)) {
            return false;
        }
        entry.digest.assign(digest);
        previous = path;
        entries_.emplace(std::string(path), std::move(entry));
    }
    return entries_.size() == count;
}

std::string VerifiedRecord::Write(const FileStamp& root,
                                  const std::function<void(std::string_view)>& out) const {
    std::vector<const std::pair<const std::string, VerifiedEntry>*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& entry : entries_) {
        sorted.push_back(&entry);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    // Made and handed on a piece at a time: a record of a million files is
    // some 160 MB, never held whole.
    constexpr std::size_t kPieceBytes = 1 << 20;
    std::string text;
    text.reserve(kPieceBytes + 8192);
    Sha256 sum;
    auto handOn = [&text, &sum, &out] {
        sum.Add(text.data(), text.size());
        out(text);
        text.clear();
    };
    auto number = [&text](unsigned long long value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text.append(digits, end);
    };
    text += kMagic;
    text += ' ';
    number(kVersion);
    text += "\nroot ";
    number(root.device);
    text += ' ';
    number(root.inode);
    text += '\n';
    if (!applied_.digest.empty()) {
        text += "list " + applied_.digest + "\n";
        if (!applied_.etag.empty()) {
            text += "etag " + applied_.etag + "\n";
        }
        if (!applied_.lastModified.empty()) {
            text += "modified " + applied_.lastModified + "\n";
        }
    }
    for (const std::string& folder : applied_.folders) {
        text += "folder " + folder + "\n";
    }
    for (const auto* entry : sorted) {
        EntryLine(entry->first, entry->second, text);
        text += '\n';
        if (text.size() >= kPieceBytes) {
            handOn();
        }
    }
    handOn();
    const std::string total = sum.FinalHex();
    text += "end ";
    number(sorted.size());
    text += ' ';
    text += total;
    text += '\n';
    out(text);
    return total;
}

std::string VerifiedRecord::Text(const FileStamp& root) const {
    std::string text;
    Write(root, [&text](std::string_view piece) { text.append(piece); });
    return text;
}

bool VerifiedRecord::Save(const std::string& path, const FileStamp& root) {
    PartFile part(path, 0644);
    if (!part.IsOpen()) {
        return false;
    }
    const std::string sum =
        Write(root, [&part](std::string_view piece) { part.Write(piece.data(), piece.size()); });
    if (!part.Commit()) {
        return false;
    }
    // The journal is of the record it replaced.
    sum_ = sum;
    RemoveFile(JournalPath(path));
    journalInUse_ = false;
    return true;
}

RecordVerdict VerifiedRecord::Decide(const std::string& relative, const FileStamp& now,
                                     const std::string& listedDigest, std::int64_t nowNs) const {
    const auto found = entries_.find(relative);
    if (found == entries_.end() || !now.regular || now != found->second.stamp) {
        return RecordVerdict::Read;
    }
    const VerifiedEntry& entry = found->second;
    const std::int64_t lastChange = std::max(entry.stamp.modifiedNs, entry.stamp.changedNs);
    // Racy: changed within the margin of the moment the stamp was taken.
    // A clock that has gone back since the stamp was taken is a doubt too.
    if (lastChange > entry.recordedNs - racyMarginNs || entry.recordedNs > nowNs) {
        return RecordVerdict::Read;
    }
    return entry.digest == listedDigest ? RecordVerdict::UpToDate : RecordVerdict::Changed;
}

void VerifiedRecord::Put(const std::string& relative, const FileStamp& stamp,
                         const std::string& digest, std::int64_t recordedNs) {
    if (!stamp.regular || !IsDigestText(digest) || !IsSafeRelativePath(relative)) {
        Forget(relative);
        return;
    }
    entries_[relative] = VerifiedEntry{stamp, digest, recordedNs};
    ++generation_;
}

void VerifiedRecord::Forget(const std::string& relative) {
    if (entries_.erase(relative) != 0) {
        ++generation_;
    }
}

void VerifiedRecord::KeepOnly(const std::function<bool(const std::string&)>& keep) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (keep(entry->first)) {
            ++entry;
        } else {
            entry = entries_.erase(entry);
            ++generation_;
        }
    }
}

void VerifiedRecord::SetApplied(AppliedList applied) {
    if (!IsDigestText(applied.digest)) {
        applied = AppliedList{std::string(), std::string(), std::string(), applied.folders};
    }
    if (!IsValidator(applied.etag)) {
        applied.etag.clear();
    }
    if (!IsValidator(applied.lastModified)) {
        applied.lastModified.clear();
    }
    std::sort(applied.folders.begin(), applied.folders.end());
    applied.folders.erase(std::unique(applied.folders.begin(), applied.folders.end()),
                          applied.folders.end());
    applied.folders.erase(std::remove_if(applied.folders.begin(), applied.folders.end(),
                                         [](const std::string& f) { return !IsFolderName(f); }),
                          applied.folders.end());
    if (!(applied == applied_)) {
        applied_ = std::move(applied);
        ++generation_;
    }
}
