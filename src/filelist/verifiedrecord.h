// The record of verified files: for every file of the install whose digest
// the launcher computed and found equal to the list's, or that it downloaded
// and checked, the file's stamp as the system gave it then and the digest.
// A later pass trusts a file whose stamp has not changed instead of reading
// it again. The record is the launcher's own data and must never make a
// damaged file pass: whatever is in doubt is read.
//
// The file, one text:
//   torvaniel-verified-files 2
//   root <device> <inode>                  the install root's folder
//   list <sha-256>                         the last list applied (optional)
//   etag <text>                            its validators from the server
//   modified <text>                        (each optional, only with list)
//   folder <name>                          each top-level folder that list
//   ...                                    named, in byte-wise order
//   <path>\t<size>\t<modified>\t<changed>\t<inode>\t<device>\t<recorded>\t<digest>
//   ...                                    one a file, in byte-wise order
//   end <count> <sha-256 of every byte before this line>
// Times are nanoseconds since the epoch; <recorded> is when the stamp was
// taken. A record that does not parse whole, to the letter, is no record.
// Lines of the head have no tab; every entry has seven.
//
// Beside it, <record>.journal holds what was recorded since, so that a run
// that downloads a few files of a large install does not write the whole
// record again and again:
//   torvaniel-verified-journal 1 <the end line's sha-256 of the record>
//   <an entry line as above>	<first 32 digits of the sha-256 of the record's
//                              sum, a line feed and the entry line>
//   ...
// It is read only on top of the record it names, up to its first line that
// does not hold (a write cut short), and goes when the record is saved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filelist/sha256.h"
#include "platform/filesystem.h"

struct VerifiedEntry {
    FileStamp stamp;
    Digest digest;
    std::int64_t recordedNs = 0; // wall clock when the stamp was taken
};

// Texts kept where they stay, in blocks, for as long as the store: a path
// costs its bytes, not a string and a heap block of its own.
class TextStore {
public:
    std::string_view Keep(std::string_view text);
    void Clear() {
        blocks_.clear();
        used_ = kBlockBytes;
    }

private:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = kBlockBytes; // of the last block
};

enum class RecordVerdict : unsigned char {
    UpToDate, // unchanged since it was verified, as the list has it: not read
    Changed,  // unchanged since it was verified, but listed anew: queued, not read
    Read,     // anything else: read and digested as if there were no record
};

// The list a run applied: the next start asks the server for it only if it
// changed, and knows which folders that list managed.
struct AppliedList {
    std::string digest; // of its bytes; empty when none is kept
    // The server's validators, as it sent them; empty when it sent none.
    std::string etag;
    std::string lastModified;
    // The top-level folders that the list named.
    std::vector<std::string> folders;

    bool operator==(const AppliedList& other) const {
        return digest == other.digest && etag == other.etag && lastModified == other.lastModified &&
               folders == other.folders;
    }
};

class VerifiedRecord {
public:
    VerifiedRecord() = default;
    // Its keys lie in its own store: never shared by a copy.
    VerifiedRecord(const VerifiedRecord&) = delete;
    VerifiedRecord& operator=(const VerifiedRecord&) = delete;

    static constexpr int kVersion = 2;
    // A file changed this close to the moment its stamp was taken, or after
    // it, may have changed again within the same tick of the file system's
    // clock without its stamp showing it: it is read, never trusted. Two
    // seconds, the coarsest file-system clock there is (FAT's); tests that
    // make their files a moment before a pass may narrow it.
    static std::int64_t racyMarginNs;

    // The record at path, when it was written for the install whose root
    // folder has this stamp; otherwise, or when it is missing, truncated,
    // corrupt or of another version, an empty record and false.
    bool Load(const std::string& path, const FileStamp& root);
    // Only the record's head (the list applied, its validators, its folders),
    // read without the rest: not proven by the checksum, so good for what
    // may be wrong without harm (whether to ask the server if the list
    // changed), never for what to trust. False, and an empty head, when it
    // is not whole within the file's first bytes.
    static bool ReadHead(const std::string& path, const FileStamp& root, AppliedList& head);
    // The same two from a text in memory (what the file would hold).
    // With `journal`, the journal's text is read on top, as Load reads the
    // file beside the record.
    bool LoadText(const std::string& text, const FileStamp& root,
                  const std::string* journal = nullptr);
    static bool ReadHeadText(std::string_view text, const FileStamp& root, AppliedList& head);
    // Written beside path and put in its place once whole.
    bool Save(const std::string& path, const FileStamp& root);
    // The text, handed to `out` a piece at a time; the sum its end line
    // gives.
    std::string Write(const FileStamp& root,
                      const std::function<void(std::string_view)>& out) const;
    static std::string JournalPath(const std::string& recordPath);
    // Adds the path's entry (or that it has none) to the journal of the
    // record at recordPath, which must be the one last loaded or saved;
    // false when there is no such record, or the write failed.
    bool Journal(const std::string& recordPath, std::string_view relative);
    // The same for several paths, in one write.
    bool Journal(const std::string& recordPath, const std::vector<std::string>& relatives);
    // A journal was read with the record, or written since it was saved.
    bool JournalInUse() const { return journalInUse_; }
    // The whole text, as Save writes it.
    std::string Text(const FileStamp& root) const;

    RecordVerdict Decide(std::string_view relative, const FileStamp& now,
                         const Digest& listedDigest, std::int64_t nowNs) const;
    // The same for an entry held elsewhere (null: none).
    static RecordVerdict Decide(const VerifiedEntry* entry, const FileStamp& now,
                                const Digest& listedDigest, std::int64_t nowNs);
    // The end line's sum of the record on disk that this one was loaded
    // from or saved as; empty when there is none.
    const std::string& Sum() const { return sum_; }
    // The sum that the end line of the record at path gives, read from its
    // last bytes alone: which record stands there, not that it holds.
    static bool ReadSum(const std::string& path, std::string& sum);
    // The journal beside the record at path is that of the record with this
    // sum (what Load would read on top of it); false for none, or another's.
    static bool HasJournalOf(const std::string& path, const std::string& sum);
    void Put(std::string_view relative, const FileStamp& stamp, const Digest& digest,
             std::int64_t recordedNs);
    // The digest in hexadecimal; anything else forgets the path.
    void Put(std::string_view relative, const FileStamp& stamp, std::string_view digest,
             std::int64_t recordedNs);
    void Forget(std::string_view relative);
    // Drops every entry whose path `keep` refuses.
    void KeepOnly(const std::function<bool(std::string_view)>& keep);
    // The entry for the path, or null.
    const VerifiedEntry* Find(std::string_view relative) const {
        const auto found = entries_.find(relative);
        return found == entries_.end() ? nullptr : &found->second;
    }
    // Forgets the files; the applied list stays.
    void Clear() {
        entries_.clear();
        paths_.Clear();
        ++generation_;
    }
    const AppliedList& Applied() const { return applied_; }
    // A validator that a record line cannot hold (a control character, say)
    // is dropped: the next fetch is then unconditional.
    void SetApplied(AppliedList applied);
    std::size_t Size() const { return entries_.size(); }
    // Room for this many entries, so that a pass that records every listed
    // file does not grow the table as it goes.
    void Reserve(std::size_t count) { entries_.reserve(count); }
    // Grows with every change: what was saved at one generation need not be
    // saved again at the same.
    std::uint64_t Generation() const { return generation_; }

private:
    class Reader;

    // Applies the journal of the record just parsed, as far as it holds.
    void ApplyJournal(const std::string& text);
    // The entry's line, without its line feed; with no entry, the line of
    // a path forgotten.
    static void EntryLine(std::string_view path, const VerifiedEntry* entry, std::string& line);
    // Adds or replaces the path's entry.
    void Set(std::string_view relative, const VerifiedEntry& entry);
    void Reset();

    // Keyed by paths in paths_: a record of a million files holds each path
    // once.
    TextStore paths_;
    std::unordered_map<std::string_view, VerifiedEntry> entries_;
    AppliedList applied_;
    std::uint64_t generation_ = 0;
    // The end line's sum of the record on disk that this one was loaded
    // from or saved as; empty when there is none.
    std::string sum_;
    bool journalInUse_ = false;
};
