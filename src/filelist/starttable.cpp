/*
 * Packs a file list, the stamps and digests of a verified record, and a few facts about the list
 * into one binary string, and reads it back with no parsing per file. Write refuses unless the
 * list and the record agree, then lays out head, rows, order, spans and text and closes them with
 * a sum. ReadText checks sum, root, size and every offset once, then keeps the bytes whole. Path,
 * Entry, Sorted and Text afterwards only compute positions in those bytes, without checks of their
 * own, so they are for use after a successful read and with indexes below the counts.
 */
#include "filelist/starttable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "filelist/binaryfile.h"

namespace {

constexpr char kMagic[] = "torvaniel-start-table 1\n";
// Less one for the terminating NUL, which is not written: 24 bytes, so the head comes to 24 + 20 +
// 56 + 32 + 64 = 196.
constexpr std::size_t kMagicBytes = sizeof kMagic - 1;
constexpr std::size_t kSumDigits = 64;
// The head: magic, five u32, seven u64, the list's digest, the record's sum.
constexpr std::size_t kHeadBytes = kMagicBytes + 5 * 4 + 7 * 8 + 32 + kSumDigits;
// path offset, length; size, modified, changed, inode, device, recorded; digest
constexpr std::size_t kRowBytes = 2 * 4 + 6 * 8 + 32;
constexpr std::size_t kSpanBytes = 2 * 4;

// The texts after the spans, in the order they are added.
struct Texts {
    std::string spans;
    std::string text;
    // Adds one span and its text together, so the k-th span belongs to the k-th piece. With 10
    // bytes of text already there, a piece of 4 gets offset 10 and length 4. When the end would
    // pass what 32 bits hold, it returns false and changes neither string.
    bool Add(std::string_view piece) {
        if (text.size() + piece.size() > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        PutU32(spans, static_cast<std::uint32_t>(text.size()));
        PutU32(spans, static_cast<std::uint32_t>(piece.size()));
        text.append(piece);
        return true;
    }
};

bool Fits32(std::size_t count) {
    return count <= std::numeric_limits<std::uint32_t>::max();
}

} // namespace

bool StartTable::Write(const std::string& path, const FileList& list, const VerifiedRecord& record,
                       const std::string& recordSum, const FileStamp& root,
                       const StartTableList& facts) {
    const std::size_t count = list.files.size();
    // The sum has a fixed width in the head, so an empty or short one would shift everything after
    // it.
    if (recordSum.size() != kSumDigits || !Fits32(count) || !Fits32(list.directories.size())) {
        return false;
    }
    // The pass deletes a folder of listed files that the list does not name;
    // such a list is never trusted without a pass.
    std::unordered_set<std::string_view> folders(list.directories.begin(), list.directories.end());
    std::string rows;
    rows.reserve(count * kRowBytes);
    std::string paths;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view file = list.files[i];
        // The record must hold the very digest listed at the same index. A path with no backslash
        // has no folder to look up and also refuses the whole table.
        const VerifiedEntry* entry = record.Find(file);
        const std::string_view::size_type slash = file.rfind('\\');
        if (entry == nullptr || entry->digest != list.digests[i] || slash == std::string::npos ||
            folders.count(file.substr(0, slash)) == 0 ||
            paths.size() + file.size() > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        PutU32(rows, static_cast<std::uint32_t>(paths.size()));
        PutU32(rows, static_cast<std::uint32_t>(file.size()));
        paths.append(file);
        const FileStamp& stamp = entry->stamp;
        // Signed values go out as their 64-bit pattern and Entry casts them back, so a time before
        // 1970 survives.
        PutU64(rows, static_cast<std::uint64_t>(stamp.size));
        PutU64(rows, static_cast<std::uint64_t>(stamp.modifiedNs));
        PutU64(rows, static_cast<std::uint64_t>(stamp.changedNs));
        PutU64(rows, stamp.inode);
        PutU64(rows, stamp.device);
        PutU64(rows, static_cast<std::uint64_t>(entry->recordedNs));
        rows.append(reinterpret_cast<const char*>(entry->digest.bytes.data()), 32);
    }
    std::vector<std::uint32_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = static_cast<std::uint32_t>(i);
    }
    // Sorts file numbers and leaves the rows in list order: for files "b", "a" the order is 1, 0.
    // Equal paths would end up as neighbours, which ReadText refuses.
    std::sort(order.begin(), order.end(),
              [&list](std::uint32_t a, std::uint32_t b) { return list.files[a] < list.files[b]; });
    // The paths come first in the text, so that the rows' offsets hold.
    Texts texts;
    // Add counts offsets from the current end of the text, so the folders' spans already allow for
    // the paths in front of them.
    texts.text = std::move(paths);
    for (const std::string& folder : list.directories) {
        if (!texts.Add(folder)) {
            return false;
        }
    }
    for (const std::string& folder : facts.topLevel) {
        if (!texts.Add(folder)) {
            return false;
        }
    }
    for (const std::string& line : facts.logged) {
        if (!texts.Add(line)) {
            return false;
        }
    }

    std::string out(kMagic, kMagicBytes);
    // ReadText finds these fields by fixed offsets, so their order and widths must change in both
    // places together.
    PutU32(out, static_cast<std::uint32_t>(count));
    PutU32(out, static_cast<std::uint32_t>(list.directories.size()));
    PutU32(out, static_cast<std::uint32_t>(facts.topLevel.size()));
    PutU32(out, static_cast<std::uint32_t>(facts.logged.size()));
    PutU32(out, static_cast<std::uint32_t>(texts.text.size()));
    PutU64(out, root.device);
    PutU64(out, root.inode);
    PutU64(out, facts.bytes);
    PutU64(out, static_cast<std::uint64_t>(facts.kept.size));
    PutU64(out, static_cast<std::uint64_t>(facts.kept.modifiedNs));
    PutU64(out, facts.kept.inode);
    PutU64(out, facts.kept.device);
    out.append(reinterpret_cast<const char*>(facts.digest.bytes.data()), 32);
    out.append(recordSum);
    out.reserve(out.size() + rows.size() + count * 4 + texts.spans.size() + texts.text.size() +
                kFileSumBytes);
    out.append(rows);
    // Swapping with a temporary gives the memory back, which clear() need not do: for a million
    // files the rows are 88 MB, by now copied into the output.
    std::string().swap(rows);
    for (const std::uint32_t file : order) {
        PutU32(out, file);
    }
    out.append(texts.spans);
    out.append(texts.text);
    // Must come last, as the sum covers all bytes before it.
    AppendSum(out);
    return WriteFileReplacing(path, out);
}

bool StartTable::Read(const std::string& path, const FileStamp& root) {
    std::string text;
    return ReadWholeFile(path, text) && ReadText(std::move(text), root);
}

bool StartTable::ReadText(std::string text, const FileStamp& root) {
    *this = StartTable();
    // The length comes first: it makes the reads of the head below stay inside the text.
    if (text.size() < kHeadBytes + kFileSumBytes || text.compare(0, kMagicBytes, kMagic) != 0 ||
        !HoldsItsSum(text)) {
        return false;
    }
    std::size_t at = kMagicBytes;
    const std::uint64_t files = GetU32(text, at);
    const std::uint64_t folders = GetU32(text, at + 4);
    const std::uint64_t topLevel = GetU32(text, at + 8);
    const std::uint64_t logged = GetU32(text, at + 12);
    const std::uint64_t textBytes = GetU32(text, at + 16);
    at += 20;
    if (GetU64(text, at) != root.device || GetU64(text, at + 8) != root.inode) {
        return false;
    }
    listBytes_ = GetU64(text, at + 16);
    kept_.size = static_cast<std::int64_t>(GetU64(text, at + 24));
    kept_.modifiedNs = static_cast<std::int64_t>(GetU64(text, at + 32));
    kept_.inode = GetU64(text, at + 40);
    kept_.device = GetU64(text, at + 48);
    at += 56;
    std::memcpy(listDigest_.bytes.data(), text.data() + at, 32);
    at += 32;
    recordSum_.assign(text, at, kSumDigits);
    at += kSumDigits;
    // Every part where the head says, and nothing beside them: the counts
    // are 32 bits, so none of these sums overflows.
    const std::uint64_t spans = folders + topLevel + logged;
    // For 2 files, 2 spans and 40 bytes of text: 196 + 2 * 92 + 2 * 8 + 40 = 436, plus the closing
    // sum.
    const std::uint64_t expected =
        at + files * (kRowBytes + 4) + spans * kSpanBytes + textBytes + kFileSumBytes;
    if (expected != text.size()) {
        return false;
    }
    // With those numbers the rows start at 196, the order at 372, the spans at 380 and the text at
    // 396. Positions are kept instead of pointers, so they still hold when the string moves.
    rowsAt_ = at;
    orderAt_ = rowsAt_ + static_cast<std::size_t>(files) * kRowBytes;
    spansAt_ = orderAt_ + static_cast<std::size_t>(files) * 4;
    textAt_ = spansAt_ + static_cast<std::size_t>(spans) * kSpanBytes;
    textBytes_ = static_cast<std::size_t>(textBytes);
    files_ = static_cast<std::size_t>(files);
    folders_ = static_cast<std::size_t>(folders);
    topLevel_ = static_cast<std::size_t>(topLevel);
    logged_ = static_cast<std::size_t>(logged);
    bytes_ = std::move(text);
    // Each text within the text, each file number a file's, in the order
    // they claim: what the start relies on, checked once here.
    auto within = [this](std::size_t spanAt) {
        const std::uint64_t offset = GetU32(bytes_, spanAt);
        const std::uint64_t length = GetU32(bytes_, spanAt + 4);
        return offset + length <= textBytes_;
    };
    bool whole = true;
    for (std::size_t i = 0; whole && i < files_; ++i) {
        whole = within(rowsAt_ + i * kRowBytes) && GetU32(bytes_, orderAt_ + i * 4) < files_;
    }
    for (std::size_t k = 0; whole && k < static_cast<std::size_t>(spans); ++k) {
        whole = within(spansAt_ + k * kSpanBytes);
    }
    // Runs only after the ranges hold, since Path and Sorted rely on them. Strictly rising paths
    // also mean that no file number comes twice, so the order names each file exactly once. None
    // or one file has nothing to compare.
    for (std::size_t k = 1; whole && k < files_; ++k) {
        whole = Path(Sorted(k - 1)) < Path(Sorted(k));
    }
    if (!whole) {
        *this = StartTable();
    }
    return whole;
}

// The view points into the table's own bytes and lasts only as long as they stay unchanged.
std::string_view StartTable::Path(std::size_t file) const {
    const std::size_t row = rowsAt_ + file * kRowBytes;
    return std::string_view(bytes_).substr(textAt_ + GetU32(bytes_, row), GetU32(bytes_, row + 4));
}

VerifiedEntry StartTable::Entry(std::size_t file) const {
    // Skips the path's offset and length. Six 8-byte fields follow, then the digest at 48, which
    // ends the 88-byte row.
    const std::size_t row = rowsAt_ + file * kRowBytes + 8;
    VerifiedEntry entry;
    entry.stamp.size = static_cast<std::int64_t>(GetU64(bytes_, row));
    entry.stamp.modifiedNs = static_cast<std::int64_t>(GetU64(bytes_, row + 8));
    entry.stamp.changedNs = static_cast<std::int64_t>(GetU64(bytes_, row + 16));
    entry.stamp.inode = GetU64(bytes_, row + 24);
    entry.stamp.device = GetU64(bytes_, row + 32);
    entry.stamp.regular = true; // only regular files are recorded
    entry.recordedNs = static_cast<std::int64_t>(GetU64(bytes_, row + 40));
    std::memcpy(entry.digest.bytes.data(), bytes_.data() + row + 48, 32);
    return entry;
}

std::size_t StartTable::Sorted(std::size_t k) const {
    return GetU32(bytes_, orderAt_ + k * 4);
}

// One index runs over folders, top-level folders and log lines in turn: with 3 folders and 2
// top-level ones, the first log line is text 5.
std::string_view StartTable::Text(std::size_t k) const {
    const std::size_t span = spansAt_ + k * kSpanBytes;
    return std::string_view(bytes_).substr(textAt_ + GetU32(bytes_, span),
                                           GetU32(bytes_, span + 4));
}
