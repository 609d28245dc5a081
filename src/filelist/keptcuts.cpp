/*
 * Keeps chunk cuts in a sorted map and turns that map into one checksummed byte string and back.
 * Load hands the file's bytes to LoadText, which checks the magic and the trailing sum before it
 * walks the records with a Reader; Save writes what Text builds. Both directions must go through
 * the fields in the same order, since nothing in the bytes tells one field from another. Put,
 * Forget and Find work on the map alone, and changed_ records whether it has moved away from what
 * was last loaded or saved.
 */
#include "filelist/keptcuts.h"

#include <limits>

#include "filelist/binaryfile.h"
#include "filelist/sha256.h"

namespace {

constexpr std::string_view kMagic = "torvaniel-kept-cuts 2\n";
// The first launchers' cuts, without marks: read, never written.
constexpr std::string_view kMagicWithoutMarks = "torvaniel-kept-cuts 1\n";
constexpr std::size_t kMarkBytes = sizeof(DigestMark);

// Reads from the front of `text`; false, and nothing more read, once it
// holds too few bytes.
struct Reader {
    // What is still unread. It is a view, as is what Take hands out, so the bytes behind it must
    // outlive both.
    std::string_view text;
    bool Take(std::size_t length, std::string_view& out) {
        if (text.size() < length) {
            return false;
        }
        out = text.substr(0, length);
        text.remove_prefix(length);
        return true;
    }
    bool U32(std::uint32_t& value) {
        std::string_view bytes;
        if (!Take(4, bytes)) {
            return false;
        }
        value = GetU32(bytes, 0);
        return true;
    }
    bool U64(std::uint64_t& value) {
        std::string_view bytes;
        if (!Take(8, bytes)) {
            return false;
        }
        value = GetU64(bytes, 0);
        return true;
    }
};

// A cut's marks: at most one for each whole MiB of its file.
bool ReadMarks(Reader& reader, std::uint64_t size, std::vector<DigestMark>& marks) {
    // The count is held against the file's size before it sizes a read or the vector, so a wild
    // count cannot ask for a huge allocation. A file of 2.5 MiB may carry 2 marks, which take 64
    // bytes.
    std::uint32_t count = 0;
    std::string_view bytes;
    if (!reader.U32(count) || count > size / kDigestMarkBytes ||
        !reader.Take(std::size_t{count} * kMarkBytes, bytes)) {
        return false;
    }
    marks.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t word = 0; word < marks[i].size(); ++word) {
            marks[i][word] = GetU32(bytes, i * kMarkBytes + 4 * word);
        }
    }
    return true;
}

} // namespace

bool KeptCuts::Load(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        cuts_.clear();
        changed_ = false;
        return false;
    }
    return LoadText(text);
}

bool KeptCuts::LoadText(std::string_view text) {
    // Emptied before the first check, so a refused text leaves no cuts from an earlier load
    // behind.
    cuts_.clear();
    changed_ = false;
    static_assert(kMagic.size() == kMagicWithoutMarks.size());
    const std::string_view magic = text.substr(0, kMagic.size());
    const bool withMarks = magic == kMagic;
    // The length test comes first: the subtraction that cuts out the records below would wrap on a
    // shorter text.
    if (text.size() < kMagic.size() + kFileSumBytes ||
        (!withMarks && magic != kMagicWithoutMarks) || !HoldsItsSum(text)) {
        return false;
    }
    Reader reader{text.substr(kMagic.size(), text.size() - kMagic.size() - kFileSumBytes)};
    std::string_view last;
    while (!reader.text.empty()) {
        std::uint32_t pathLength = 0, cutLength = 0;
        std::string_view path, cutBytes;
        FileStamp stamp;
        std::uint64_t size = 0, modified = 0, changed = 0;
        ChunkIndex cut;
        // The order of these tests is the order of the fields. A path must sort strictly after the
        // one before it, which also rules out duplicates, and the cut must agree with the recorded
        // size, which then bounds the marks.
        if (!reader.U32(pathLength) || !reader.Take(pathLength, path) || path.empty() ||
            (!cuts_.empty() && path <= last) || !reader.U64(size) || !reader.U64(modified) ||
            !reader.U64(changed) || !reader.U64(stamp.inode) || !reader.U64(stamp.device) ||
            !reader.U32(cutLength) || !reader.Take(cutLength, cutBytes) ||
            ParseChunkIndex(cutBytes, cut) != nullptr || cut.size != size ||
            (withMarks && !ReadMarks(reader, size, cut.marks))) {
            // One bad record drops the good ones before it as well: the load is all or nothing.
            cuts_.clear();
            return false;
        }
        // The casts undo those in Text, so a negative time comes back as it was.
        stamp.size = static_cast<std::int64_t>(size);
        stamp.modifiedNs = static_cast<std::int64_t>(modified);
        stamp.changedNs = static_cast<std::int64_t>(changed);
        // Not stored in the record: Put takes regular files only.
        stamp.regular = true;
        last = path;
        cuts_.emplace(std::string(path),
                      Kept{stamp, std::make_shared<const ChunkIndex>(std::move(cut))});
    }
    return true;
}

// The map iterates in byte-wise order of paths, the order LoadText insists on. Marks are written
// even for cuts that were read without them, as a count of 0.
std::string KeptCuts::Text() const {
    std::string out(kMagic);
    for (const auto& [path, kept] : cuts_) {
        PutU32(out, static_cast<std::uint32_t>(path.size()));
        out += path;
        PutU64(out, static_cast<std::uint64_t>(kept.stamp.size));
        PutU64(out, static_cast<std::uint64_t>(kept.stamp.modifiedNs));
        PutU64(out, static_cast<std::uint64_t>(kept.stamp.changedNs));
        PutU64(out, kept.stamp.inode);
        PutU64(out, kept.stamp.device);
        const std::string cut = WriteChunkIndex(*kept.cut);
        PutU32(out, static_cast<std::uint32_t>(cut.size()));
        out += cut;
        PutU32(out, static_cast<std::uint32_t>(kept.cut->marks.size()));
        for (const DigestMark& mark : kept.cut->marks) {
            for (const std::uint32_t word : mark) {
                PutU32(out, word);
            }
        }
    }
    // Must come last, since the sum covers the bytes before it.
    AppendSum(out);
    return out;
}

// With no cuts, a file that is already gone counts as saved. After a failure changed_ keeps its
// value, so the caller can still see that a save is due.
bool KeptCuts::Save(const std::string& path) const {
    const bool saved =
        cuts_.empty() ? RemoveFile(path) || !FileExists(path) : WriteFileReplacing(path, Text());
    if (saved) {
        changed_ = false;
    }
    return saved;
}

void KeptCuts::Put(const std::string& relative, const FileStamp& stamp, ChunkIndex cut) {
    // A cut that cannot be kept still removes the earlier one for this path, as that one describes
    // a former state of the file. The path's length must fit the u32 that Text writes for it.
    if (!stamp.regular || cut.sizes != ChunkSizes() ||
        cut.size != static_cast<std::uint64_t>(stamp.size) ||
        relative.size() > std::numeric_limits<std::uint32_t>::max()) {
        Forget(relative);
        return;
    }
    cuts_[relative] = Kept{stamp, std::make_shared<const ChunkIndex>(std::move(cut))};
    changed_ = true;
}

void KeptCuts::Forget(std::string_view relative) {
    const auto found = cuts_.find(relative);
    if (found != cuts_.end()) {
        cuts_.erase(found);
        // Set only when something was erased, so forgetting an unknown path does not call for a
        // save.
        changed_ = true;
    }
}

// A stamp or digest that differs gives null but leaves the entry in place. The caller shares
// ownership of the cut, so it stays valid after a later Put, Forget or load.
std::shared_ptr<const ChunkIndex> KeptCuts::Find(std::string_view relative, const FileStamp& stamp,
                                                 const Digest& digest) const {
    const auto found = cuts_.find(relative);
    if (found == cuts_.end() || found->second.stamp != stamp ||
        found->second.cut->digest != digest) {
        return nullptr;
    }
    return found->second.cut;
}
