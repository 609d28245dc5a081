// What a start needs to know that nothing changed, in the form it is used
// in: the list's files in list order with the record's stamp and digest for
// each, the folders, and what the list's reading logged. Written beside the
// record by a pass that found every listed file as the record vouches for
// it; a later start whose list the server has not changed checks the
// install against it without reading either text. It stands only beside
// the record it was made from (the sum of that record's end line) with no
// journal on top: anything the record learnt since makes it stale, and the
// start then goes the long way. It is a copy of what the record proved, so
// it can never make a file pass that the record would not.
//
// The file, little-endian, read in place:
//   head     "torvaniel-start-table 1\n" (24 bytes), then u32 counts of
//            files, folders, top-level folders and log lines, u32 bytes of
//            text, u64 root device and inode, u64 the list's bytes, u64
//            the kept list's size, modified time, inode and device, the
//            list's digest (32), the record's sum (64 digits)
//   files    one row each, in list order: u32 path's offset and length in
//            the text, i64 size, modified, changed, u64 inode, device, i64
//            recorded, the digest (32 bytes)
//   order    u32 file numbers in the byte-wise order of their paths
//   texts    u32 offset and length for each folder, top-level folder and
//            log line, in that order, then the text
//   sum      the SHA-256 of every byte before it
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filelist/filelist.h"
#include "filelist/verifiedrecord.h"
#include "platform/filesystem.h"

// What the pass knew of the list besides its lines.
struct StartTableList {
    Digest digest;
    std::uint64_t bytes = 0;
    std::vector<std::string> logged; // what reading it logged, in order
    std::vector<std::string> topLevel;
    // The kept copy of the list as it stood then.
    FileStamp kept;
};

class StartTable {
public:
    // The table for this list and record, or false (and nothing written)
    // when some listed file is not vouched for with its listed digest, or
    // lies in a folder the list does not name: a start would then find
    // something to do anyway.
    static bool Write(const std::string& path, const FileList& list, const VerifiedRecord& record,
                      const std::string& recordSum, const FileStamp& root,
                      const StartTableList& facts);

    // The table at path, whole and made for the install whose root has
    // this stamp; false for anything else.
    bool Read(const std::string& path, const FileStamp& root);
    bool ReadText(std::string text, const FileStamp& root);

    std::size_t Files() const { return files_; }
    std::string_view Path(std::size_t file) const;
    VerifiedEntry Entry(std::size_t file) const;
    // The file whose path is the k-th in byte-wise order.
    std::size_t Sorted(std::size_t k) const;
    std::size_t Folders() const { return folders_; }
    std::string_view Folder(std::size_t k) const { return Text(k); }
    std::size_t TopLevelFolders() const { return topLevel_; }
    std::string_view TopLevelFolder(std::size_t k) const { return Text(folders_ + k); }
    std::size_t LoggedLines() const { return logged_; }
    std::string_view LoggedLine(std::size_t k) const { return Text(folders_ + topLevel_ + k); }
    const Digest& ListDigest() const { return listDigest_; }
    std::uint64_t ListBytes() const { return listBytes_; }
    // The kept list's stamp then, without its change time (which a second
    // name for it moves); `regular` is not kept.
    const FileStamp& KeptList() const { return kept_; }
    // The end line's sum of the record it was made from.
    std::string_view RecordSum() const { return recordSum_; }

private:
    std::string_view Text(std::size_t k) const;

    std::string bytes_;
    std::size_t files_ = 0, folders_ = 0, topLevel_ = 0, logged_ = 0;
    std::size_t rowsAt_ = 0, orderAt_ = 0, spansAt_ = 0, textAt_ = 0, textBytes_ = 0;
    Digest listDigest_;
    std::uint64_t listBytes_ = 0;
    FileStamp kept_;
    std::string recordSum_;
};
