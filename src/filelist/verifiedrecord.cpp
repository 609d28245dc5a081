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

// The lines before the first entry, a line at a time, to the letter: the
// head's lines come in their order, each at most once (folders as often as
// there are, in order).
class HeadParser {
public:
    enum class Step {
        More,    // taken: the head goes on
        Ended,   // not taken: the line is the first after the head
        Refused, // no head this record may have
    };
    HeadParser(const FileStamp& root, AppliedList& applied) : root_(root), applied_(applied) {
        applied_ = AppliedList();
    }
    // A whole line, without its line feed.
    Step Line(std::string_view line);
    // Its first two lines, which every head has, are in.
    bool Whole() const { return at_ != kMagicLine && at_ != kRootLine; }

private:
    const FileStamp& root_;
    AppliedList& applied_;
    enum { kMagicLine, kRootLine, kNone, kList, kEtag, kModified, kFolders } at_ = kMagicLine;
};

HeadParser::Step HeadParser::Line(std::string_view line) {
    if (at_ == kMagicLine) {
        at_ = kRootLine;
        return line == std::string(kMagic) + " " + std::to_string(VerifiedRecord::kVersion)
                   ? Step::More
                   : Step::Refused;
    }
    if (at_ == kRootLine) {
        at_ = kNone;
        return line == "root " + std::to_string(root_.device) + " " + std::to_string(root_.inode)
                   ? Step::More
                   : Step::Refused;
    }
    if (line.find('\t') != std::string_view::npos || line.rfind("end ", 0) == 0) {
        return Step::Ended;
    }
    const std::string_view::size_type space = line.find(' ');
    if (space == std::string_view::npos) {
        return Step::Refused;
    }
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "list" && at_ == kNone && IsDigestText(value)) {
        applied_.digest.assign(value);
        at_ = kList;
    } else if (key == "etag" && at_ == kList && IsValidator(value)) {
        applied_.etag.assign(value);
        at_ = kEtag;
    } else if (key == "modified" && (at_ == kList || at_ == kEtag) && IsValidator(value)) {
        applied_.lastModified.assign(value);
        at_ = kModified;
    } else if (key == "folder" && IsFolderName(value) &&
               (applied_.folders.empty() || applied_.folders.back() < value)) {
        applied_.folders.emplace_back(value);
        at_ = kFolders;
    } else {
        return Step::Refused;
    }
    return Step::More;
}

} // namespace

std::string_view TextStore::Keep(std::string_view text) {
    if (text.empty()) {
        return std::string_view();
    }
    if (used_ + text.size() > kBlockBytes) {
        // A text longer than a block has one of its own.
        blocks_.push_back(std::make_unique<char[]>(std::max(text.size(), kBlockBytes)));
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), at);
    used_ += text.size();
    return std::string_view(at, text.size());
}

void VerifiedRecord::Reset() {
    entries_.clear();
    paths_.Clear();
    applied_ = AppliedList();
    sum_.clear();
    journalInUse_ = false;
    ++generation_;
}

void VerifiedRecord::Set(std::string_view relative, const VerifiedEntry& entry) {
    const auto found = entries_.find(relative);
    if (found != entries_.end()) {
        found->second = entry;
    } else {
        entries_.emplace(paths_.Keep(relative), entry);
    }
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

void VerifiedRecord::EntryLine(std::string_view path, const VerifiedEntry* entry,
                               std::string& line) {
    line.append(path);
    const VerifiedEntry none;
    const VerifiedEntry& e = entry != nullptr ? *entry : none;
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
    if (entry != nullptr) {
        e.digest.AppendHex(line); // a forgotten path has none
    }
}

bool VerifiedRecord::Journal(const std::string& recordPath, std::string_view relative) {
    return Journal(recordPath, std::vector<std::string>{std::string(relative)});
}

bool VerifiedRecord::Journal(const std::string& recordPath,
                             const std::vector<std::string>& relatives) {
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
    std::string line;
    for (const std::string& relative : relatives) {
        // An entry that went is written with no stamp: a forgotten file.
        line.clear();
        EntryLine(relative, Find(relative), line);
        text += line;
        text += '\t';
        text += LineCheck(sum_, line);
        text += '\n';
    }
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
            entries_.erase(path); // forgotten since
            continue;
        }
        Digest::FromHex(digest, entry.digest);
        Set(path, entry);
    }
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
    HeadParser parser(root, head);
    // Whole only with the line after it: an entry or the end line.
    for (std::string_view::size_type at = 0;;) {
        const std::string_view::size_type lineEnd = text.find('\n', at);
        const HeadParser::Step step = lineEnd == std::string_view::npos
                                          ? HeadParser::Step::Refused
                                          : parser.Line(text.substr(at, lineEnd - at));
        if (step == HeadParser::Step::Ended) {
            return true;
        }
        if (step == HeadParser::Step::Refused) {
            head = AppliedList();
            return false;
        }
        at = lineEnd + 1;
    }
}

// Reads a record a line at a time, as its bytes come: memory follows its
// entries, not its text. Entries are kept as they come and given up at the
// end if the whole does not hold.
class VerifiedRecord::Reader {
public:
    Reader(VerifiedRecord& record, const FileStamp& root)
        : record_(record), head_(root, record.applied_) {}

    void Add(const char* data, std::size_t length) {
        splitter_.Add(data, length, [this](std::string_view line, bool overlong) {
            // No line of a record is longer: a path is at most a line of the
            // list.
            ok_ = ok_ && !overlong;
            Line(line);
        });
    }

    // The record held whole, to the letter.
    bool Finish() {
        // Its last line, the end line, ends with a line feed too.
        if (splitter_.Finish([](std::string_view, bool) {}) || !ok_ || !ended_) {
            return false;
        }
        if (inHead_ && !head_.Whole()) {
            return false; // a body with no entries, but not without its head
        }
        std::string_view end[3];
        std::size_t count = 0;
        if (Fields(endLine_, ' ', end, 3) != 3 || end[0] != "end" ||
            !ReadPlainNumber(end[1], count) || end[2] != sum_.FinalHex()) {
            return false;
        }
        record_.sum_.assign(end[2]);
        return record_.entries_.size() == count;
    }

private:
    static constexpr std::size_t kMostLineBytes = 128 * 1024;

    // The end line sums every line before it. A line that could be it (no
    // tab: no entry) is kept aside, unsummed; any line after it makes it a
    // line of the body that no body may have.
    void Line(std::string_view line) {
        if (!ok_) {
            return;
        }
        if (ended_) {
            ok_ = false;
            return;
        }
        if (line.rfind("end ", 0) == 0 && line.find('\t') == std::string_view::npos) {
            endLine_.assign(line);
            ended_ = true;
            return;
        }
        Body(line);
    }

    void Body(std::string_view line) {
        sum_.Add(line.data(), line.size());
        sum_.Add("\n", 1);
        if (inHead_) {
            const HeadParser::Step step = head_.Line(line);
            if (step == HeadParser::Step::More) {
                return;
            }
            if (step == HeadParser::Step::Refused) {
                ok_ = false;
                return;
            }
            inHead_ = false; // the line is the first entry
        }
        VerifiedEntry entry;
        std::string_view path;
        std::string_view digest;
        if (!ReadEntryLine(line, path, digest, entry) ||
            (!previous_.empty() && !(previous_ < path)) || !IsDigestText(digest)) {
            ok_ = false;
            return;
        }
        Digest::FromHex(digest, entry.digest);
        previous_ = record_.paths_.Keep(path);
        record_.entries_.emplace(previous_, entry);
    }

    VerifiedRecord& record_;
    HeadParser head_;
    LineSplitter splitter_{kMostLineBytes};
    bool inHead_ = true;
    bool ok_ = true;
    Sha256 sum_;
    std::string endLine_;       // the line that ends the record, once it came
    bool ended_ = false;        // endLine_ holds it
    std::string_view previous_; // the last entry's path, in the record's store
};

bool VerifiedRecord::Load(const std::string& path, const FileStamp& root) {
    Reset();
    Reader reader(*this, root);
    const bool read =
        ReadFileChunks(path, [&reader](const unsigned char* data, std::size_t length) {
            reader.Add(reinterpret_cast<const char*>(data), length);
        });
    if (!read || !reader.Finish()) {
        Reset();
        return false;
    }
    std::string journal;
    if (ReadWholeFile(JournalPath(path), journal)) {
        ApplyJournal(journal);
    }
    return true;
}

bool VerifiedRecord::LoadText(const std::string& text, const FileStamp& root,
                              const std::string* journal) {
    Reset();
    Reader reader(*this, root);
    reader.Add(text.data(), text.size());
    if (!reader.Finish()) {
        Reset();
        return false;
    }
    if (journal != nullptr) {
        ApplyJournal(*journal);
    }
    return true;
}

std::string VerifiedRecord::Write(const FileStamp& root,
                                  const std::function<void(std::string_view)>& out) const {
    std::vector<const std::pair<const std::string_view, VerifiedEntry>*> sorted;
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
        EntryLine(entry->first, &entry->second, text);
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

RecordVerdict VerifiedRecord::Decide(std::string_view relative, const FileStamp& now,
                                     const Digest& listedDigest, std::int64_t nowNs) const {
    const auto found = entries_.find(relative);
    return Decide(found == entries_.end() ? nullptr : &found->second, now, listedDigest, nowNs);
}

RecordVerdict VerifiedRecord::Decide(const VerifiedEntry* entry, const FileStamp& now,
                                     const Digest& listedDigest, std::int64_t nowNs) {
    if (entry == nullptr || !now.regular || now != entry->stamp) {
        return RecordVerdict::Read;
    }
    const std::int64_t lastChange = std::max(entry->stamp.modifiedNs, entry->stamp.changedNs);
    // Racy: changed within the margin of the moment the stamp was taken.
    // A clock that has gone back since the stamp was taken is a doubt too.
    if (lastChange > entry->recordedNs - racyMarginNs || entry->recordedNs > nowNs) {
        return RecordVerdict::Read;
    }
    return entry->digest == listedDigest ? RecordVerdict::UpToDate : RecordVerdict::Changed;
}

bool VerifiedRecord::HasJournalOf(const std::string& path, const std::string& sum) {
    const std::string head = std::string(kJournalMagic) + sum + "\n";
    std::string start;
    return ReadFileStart(JournalPath(path), head.size(), start) && start == head;
}

bool VerifiedRecord::ReadSum(const std::string& path, std::string& sum) {
    sum.clear();
    FileReader reader(path);
    // "end <count> <64 digits>\n": a count of at most 20 digits.
    constexpr std::size_t kMostEndBytes = 4 + 20 + 1 + 64 + 1;
    if (!reader.IsOpen() || reader.Size() < kMostEndBytes - 20) {
        return false;
    }
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(reader.Size(), kMostEndBytes + 1));
    std::string tail(length, '\0');
    if (!reader.ReadAt(reader.Size() - length, &tail[0], length) || tail.back() != '\n') {
        return false;
    }
    const std::string_view text(tail.data(), tail.size() - 1);
    const std::string_view::size_type start = text.rfind('\n');
    if (start == std::string_view::npos) {
        return false; // no end line of the record's shape begins here
    }
    const std::string_view line = text.substr(start + 1);
    const std::string_view::size_type space = line.rfind(' ');
    if (line.rfind("end ", 0) != 0 || space == std::string_view::npos ||
        !IsDigestText(line.substr(space + 1))) {
        return false;
    }
    sum.assign(line.substr(space + 1));
    return true;
}

void VerifiedRecord::Put(std::string_view relative, const FileStamp& stamp, const Digest& digest,
                         std::int64_t recordedNs) {
    if (!stamp.regular || !IsSafeRelativePath(std::string(relative))) {
        Forget(relative);
        return;
    }
    Set(relative, VerifiedEntry{stamp, digest, recordedNs});
    ++generation_;
}

void VerifiedRecord::Put(std::string_view relative, const FileStamp& stamp, std::string_view digest,
                         std::int64_t recordedNs) {
    Digest read;
    if (!IsDigestText(digest) || !Digest::FromHex(digest, read)) {
        Forget(relative);
        return;
    }
    Put(relative, stamp, read, recordedNs);
}

void VerifiedRecord::Forget(std::string_view relative) {
    if (entries_.erase(relative) != 0) {
        ++generation_;
    }
}

void VerifiedRecord::KeepOnly(const std::function<bool(std::string_view)>& keep) {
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
