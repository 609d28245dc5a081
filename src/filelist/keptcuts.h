// The cuts of the install's large files, beside the record: each with the
// stamp the file had when it was cut (or written from a patch), so that the
// next patch of a file the record still vouches for starts from its cut
// instead of reading the old copy to cut it again, and digests only what
// follows the start it keeps. A cut is only a plan: the start a patch
// keeps is checked chunk by chunk, and the patched file against its listed
// digest, before it takes the old copy's place, so a cut that is wrong
// costs bytes, never a file.
//
// The file, little-endian:
//   "torvaniel-kept-cuts 2\n"
//   for each file, in byte-wise order of paths: u32 the path's length, the
//   path, u64 size, modified, changed, inode and device, u32 the cut's
//   length, the cut as a chunk index holds it (filelist/chunkindex.h), u32
//   the count of its digest marks, each as eight u32 (filelist/sha256.h)
//   the SHA-256 of every byte before it
// A file of version 1, as the first launchers wrote it, holds no marks; it
// is read, and written again as version 2.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "filelist/chunkindex.h"
#include "platform/filesystem.h"

class KeptCuts {
public:
    // The cuts at path, whole; otherwise, or when it is missing, none and
    // false.
    bool Load(const std::string& path);
    bool LoadText(std::string_view text);
    // Written beside path and put in its place once whole; with no cut, the
    // file goes.
    bool Save(const std::string& path) const;
    std::string Text() const;

    // The file at `relative`, as it stands with this stamp, is cut so. Only
    // the chunker's own sizes are kept: a patch by other sizes cuts again.
    void Put(const std::string& relative, const FileStamp& stamp, ChunkIndex cut);
    void Forget(std::string_view relative);
    // The cut of the file as it stands with this stamp and digest, or null.
    std::shared_ptr<const ChunkIndex> Find(std::string_view relative, const FileStamp& stamp,
                                           const Digest& digest) const;
    // Drops every cut whose file `keep` refuses.
    template <typename Keep> void KeepOnly(const Keep& keep) {
        for (auto it = cuts_.begin(); it != cuts_.end();) {
            if (keep(it->first, it->second.stamp, it->second.cut->digest)) {
                ++it;
            } else {
                it = cuts_.erase(it);
                changed_ = true;
            }
        }
    }
    std::size_t Size() const { return cuts_.size(); }
    // Something was put or forgotten since the last load or save.
    bool Changed() const { return changed_; }

private:
    struct Kept {
        FileStamp stamp;
        std::shared_ptr<const ChunkIndex> cut;
    };
    std::map<std::string, Kept, std::less<>> cuts_;
    mutable bool changed_ = false;
};
