#include "filelist/chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filelist/chunkindex.h"
#include "filelist/patchplan.h"
#include "support/chunks.h"
#include "support/tempdir.h"
#include "support/testdata.h"

namespace {

// Chunks of `after` that `before` does not hold, by digest.
std::size_t NewChunks(const std::vector<ChunkEntry>& before, const std::vector<ChunkEntry>& after) {
    std::size_t count = 0;
    for (const ChunkEntry& chunk : after) {
        bool found = false;
        for (const ChunkEntry& old : before) {
            found = found || old.digest == chunk.digest;
        }
        count += found ? 0 : 1;
    }
    return count;
}

std::uint64_t Total(const std::vector<ChunkEntry>& chunks) {
    std::uint64_t total = 0;
    for (const ChunkEntry& chunk : chunks) {
        total += chunk.length;
    }
    return total;
}

} // namespace

// An edit moves the cuts around it only: the chunks before and after it are
// the ones the old bytes had, wherever they now stand.
TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
    std::mt19937 random(25);
    const std::string old = RandomBytes(random, 24 << 20);
    const std::vector<ChunkEntry> before = CutBytes(old);
    const std::size_t middle = 11 << 20;
    const struct {
        const char* name;
        std::string bytes;
        std::size_t most; // new chunks at most: the edit's own and one on each side
    } cases[] = {
        {"1 MiB inserted",
         old.substr(0, middle) + RandomBytes(random, 1 << 20) + old.substr(middle), 8},
        {"100 bytes inserted",
         old.substr(0, middle) + RandomBytes(random, 100) + old.substr(middle), 2},
        {"1 MiB deleted", old.substr(0, middle) + old.substr(middle + (1 << 20)), 2},
        {"1 byte deleted", old.substr(0, middle) + old.substr(middle + 1), 2},
        {"1 MiB overwritten",
         old.substr(0, middle) + RandomBytes(random, 1 << 20) + old.substr(middle + (1 << 20)), 8},
    };
    for (const auto& edit : cases) {
        const std::vector<ChunkEntry> after = CutBytes(edit.bytes);
        EXPECT_EQ(Total(after), edit.bytes.size()) << edit.name;
        EXPECT_LE(NewChunks(before, after), edit.most) << edit.name;
        // What the edit did not touch is shared byte for byte: the chunks
        // past the edit are the old file's last ones.
        EXPECT_EQ(after.back().digest, before.back().digest) << edit.name;
        EXPECT_EQ(after.front().digest, before.front().digest) << edit.name;
    }
}

TEST(Chunker, ChunksStayWithinTheLeastAndTheMost) {
    std::mt19937 random(7);
    const ChunkSizes sizes;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random", RandomBytes(random, 16 << 20)},
        // No cut ever comes from the content: every chunk is the most.
        {"zeros", std::string(5 << 20, '\0')},
        {"shorter than the least", RandomBytes(random, 1000)},
        {"one byte", "x"},
        {"the least and one", RandomBytes(random, sizes.least + 1)},
    };
    for (const auto& input : cases) {
        const std::vector<ChunkEntry> chunks = CutBytes(input.bytes);
        ASSERT_FALSE(chunks.empty()) << input.name;
        EXPECT_EQ(Total(chunks), input.bytes.size()) << input.name;
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
            EXPECT_GT(chunks[i].length, sizes.least) << input.name << " chunk " << i;
            EXPECT_LE(chunks[i].length, sizes.most) << input.name << " chunk " << i;
        }
        EXPECT_LE(chunks.back().length, sizes.most) << input.name;
    }
    for (const ChunkEntry& chunk : CutBytes(std::string(5 << 20, '\0'))) {
        EXPECT_EQ(chunk.length, sizes.most);
    }
    // The average holds roughly on random bytes.
    const std::vector<ChunkEntry> chunks = CutBytes(RandomBytes(random, 64 << 20));
    const std::uint64_t average = (64u << 20) / chunks.size();
    EXPECT_GT(average, sizes.average * 9 / 10);
    EXPECT_LT(average, sizes.average * 3 / 2);
}

// The publisher's cuts and the launcher's must fall on the same bytes on
// every system and in every version: these are the cuts of fixed bytes, as
// the first version of the chunker made them.
TEST(Chunker, CutsFixedBytesWhereItAlwaysHas) {
    const std::uint64_t* gear = GearTable();
    EXPECT_EQ(gear[0], 0x9c4ff102fe9baf01ULL);
    EXPECT_EQ(gear[255], 0x131a470cb9a6b22eULL);
    std::mt19937 random(2026);
    const std::vector<ChunkEntry> chunks = CutBytes(RandomBytes(random, 4 << 20));
    std::string lengths;
    for (const ChunkEntry& chunk : chunks) {
        lengths += std::to_string(chunk.length) + " ";
    }
    // (Also what a plain serial reading of the rule gives, worked out apart
    // from this code.)
    EXPECT_EQ(lengths, "272790 407343 308183 294103 464369 314921 337985 340909 372267 284012 "
                       "281034 442045 74343 ");
    // Other sizes cut elsewhere, by the same rule.
    const std::vector<ChunkEntry> small =
        CutBytes(RandomBytes(random, 256 << 10), ChunkSizes{4096, 16384, 65536});
    std::string smallLengths;
    for (const ChunkEntry& chunk : small) {
        smallLengths += std::to_string(chunk.length) + " ";
    }
    EXPECT_EQ(smallLengths, "17703 30235 20607 17752 17140 17021 5956 17105 16624 20242 16611 "
                            "19565 28651 16932 ");
}

TEST(Chunker, CutsAFileAsItCutsItsBytes) {
    TempDir dir;
    std::mt19937 random(3);
    // Past the reads' own size, so that chunks straddle them.
    const std::string bytes = RandomBytes(random, (5 << 20) + 12345);
    dir.Write("big.pak", bytes);
    FileChunks cut;
    ASSERT_TRUE(CutFile(dir.Path("big.pak"), ChunkSizes(), true, cut));
    EXPECT_EQ(cut.size, bytes.size());
    EXPECT_EQ(cut.digest.Hex(), DigestOf(bytes));
    EXPECT_EQ(cut.chunks, CutBytes(bytes));
    dir.Write("empty", "");
    ASSERT_TRUE(CutFile(dir.Path("empty"), ChunkSizes(), true, cut));
    EXPECT_TRUE(cut.chunks.empty());
    EXPECT_EQ(cut.digest.Hex(), DigestOf(""));
    EXPECT_FALSE(CutFile(dir.Path("missing"), ChunkSizes(), true, cut));
    EXPECT_FALSE(CutFile(dir.Path(), ChunkSizes(), true, cut)); // a folder
}

TEST(ChunkIndex, ReadsBackWhatItWrote) {
    std::mt19937 random(11);
    const std::string bytes = RandomBytes(random, 3 << 20);
    const ChunkIndex index = IndexOf(bytes);
    const std::string written = WriteChunkIndex(index);
    EXPECT_EQ(written.size(), kChunkIndexHeaderBytes + index.chunks.size() * kChunkIndexEntryBytes);
    ChunkIndex read;
    ASSERT_EQ(ParseChunkIndex(written, read), nullptr);
    EXPECT_EQ(read.sizes, index.sizes);
    EXPECT_EQ(read.size, index.size);
    EXPECT_EQ(read.digest, index.digest);
    EXPECT_EQ(read.chunks, index.chunks);
    // An empty file has an index of no chunks.
    ChunkIndex empty;
    ASSERT_EQ(ParseChunkIndex(WriteChunkIndex(empty), read), nullptr);
    EXPECT_TRUE(read.chunks.empty());
    EXPECT_EQ(ChunkIndexPath(index.digest), "List.txt.chunks\\" + index.digest.Hex());
}

// What a listed index may weigh before it is fetched: every index a chunker
// writes for a file of that size, and no more than the build's bound.
TEST(ChunkIndex, ABoundHoldsEveryIndexOfItsFile) {
    std::mt19937 random(13);
    const std::string bytes = RandomBytes(random, 3 << 20);
    EXPECT_LE(WriteChunkIndex(IndexOf(bytes)).size(), MostChunkIndexBytes(bytes.size()));
    // The most chunks a file can have: each of the least a chunker cuts by,
    // and a shorter one at its end.
    for (const std::uint64_t size : {0ULL, 1ULL, 4096ULL, 4097ULL, 16ULL << 20}) {
        const std::uint64_t chunks = size / kLeastUsableChunk + 1;
        EXPECT_EQ(MostChunkIndexBytes(size),
                  kChunkIndexHeaderBytes + chunks * kChunkIndexEntryBytes)
            << size;
    }
    EXPECT_EQ(MostChunkIndexBytes(1ULL << 40), kMostChunkIndexBytes);
    ChunkIndex read;
    EXPECT_NE(ParseChunkIndex(std::string(kMostChunkIndexBytes + 1, '\0'), read), nullptr);
}

TEST(ChunkIndex, RefusesWhatNoPublisherWrites) {
    std::mt19937 random(12);
    const std::string bytes = RandomBytes(random, 2 << 20);
    ChunkIndex index;
    index.chunks = CutBytes(bytes);
    index.size = bytes.size();
    const std::string good = WriteChunkIndex(index);
    ChunkIndex read;
    // Cut anywhere: nothing is taken from a part of an index.
    for (std::size_t length = 0; length < good.size(); length += 7) {
        EXPECT_NE(ParseChunkIndex(good.substr(0, length), read), nullptr) << length;
        EXPECT_TRUE(read.chunks.empty());
    }
    const auto with = [&good](std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        }
        return bytes;
    };
    const std::size_t firstLength = kChunkIndexHeaderBytes;
    const std::size_t lastLength =
        kChunkIndexHeaderBytes + (index.chunks.size() - 1) * kChunkIndexEntryBytes;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"another magic", "X" + good.substr(1)},
        {"another version", with(4, 2)},
        {"a byte more", good + "x"},
        {"a count that is not the entries'",
         with(60, static_cast<std::uint32_t>(index.chunks.size() + 1))},
        {"sizes no chunker cuts by", with(52, 300000)},
        {"a least above the average", with(48, 1 << 19)},
        {"a chunk longer than the most", with(firstLength, (1 << 20) + 1)},
        {"a chunk shorter than the least", with(firstLength, 100)},
        {"an empty last chunk", with(lastLength, 0)},
        {"chunks that are not the file's size", with(8, 12345)},
    };
    for (const auto& bad : cases) {
        EXPECT_NE(ParseChunkIndex(bad.bytes, read), nullptr) << bad.name;
    }
    // A flipped bit in a digest is still an index: what tells it apart is
    // the digest the list gives for it.
    std::string flipped = good;
    flipped[kChunkIndexHeaderBytes + 10] ^= 1;
    EXPECT_EQ(ParseChunkIndex(flipped, read), nullptr);
    EXPECT_NE(DigestOf(flipped), DigestOf(good));
}

namespace {

// An index of chunks of the given lengths, each named by one letter: the
// same letter is the same bytes.
struct Lettered {
    ChunkIndex index;
    FileChunks chunks;
};
Lettered Letters(const std::string& letters, std::uint32_t length) {
    Lettered made;
    for (char letter : letters) {
        ChunkEntry chunk;
        chunk.length = length;
        chunk.digest.bytes[0] = static_cast<unsigned char>(letter);
        made.index.chunks.push_back(chunk);
        made.chunks.chunks.push_back(chunk);
        made.index.size += length;
    }
    made.chunks.size = made.index.size;
    return made;
}

std::string Pieces(const PatchPlan& plan) {
    std::string text;
    for (const PatchPiece& piece : plan.pieces) {
        if (piece.copied) {
            text += "copy " + std::to_string(piece.from) + "+" + std::to_string(piece.length);
        } else {
            const PatchRange& range = plan.ranges[piece.range];
            text += "fetch " + std::to_string(range.first) + "+" + std::to_string(range.length) +
                    " (" + std::to_string(range.chunks) + ")";
        }
        text += "; ";
    }
    return text;
}

} // namespace

TEST(PatchPlan, CopiesWhatTheOldCopyHoldsAndFetchesTheRestInFewRanges) {
    const std::uint32_t k = 100; // bytes a chunk, in these plans
    const struct {
        const char* name;
        const char* old;
        const char* wanted;
        std::uint64_t mergeWithin;
        std::uint64_t mostRange;
        const char* pieces;
    } cases[] = {
        {"unchanged", "abcd", "abcd", 0, 1000, "copy 0+400; "},
        {"one chunk new", "abcd", "abXd", 0, 1000, "copy 0+200; fetch 200+100 (1); copy 300+100; "},
        {"moved chunks are copied from where they are", "abcd", "cdab", 0, 1000,
         "copy 200+200; copy 0+200; "},
        {"new chunks together are one range", "abcd", "aXYd", 0, 1000,
         "copy 0+100; fetch 100+200 (2); copy 300+100; "},
        {"a short copy between two ranges is fetched with them", "abcd", "XbYd", 150, 1000,
         "fetch 0+300 (3); copy 300+100; "},
        {"a longer one is not", "abcd", "XbYd", 100, 1000,
         "fetch 0+100 (1); copy 100+100; fetch 200+100 (1); copy 300+100; "},
        {"merging stops at the range's most", "abcdef", "XbYdZf", 150, 300,
         "fetch 0+300 (3); copy 300+100; fetch 400+100 (1); copy 500+100; "},
        {"ranges stay within their most", "a", "XYZW", 0, 250,
         "fetch 0+200 (2); fetch 200+200 (2); "},
        {"nothing in common", "ab", "XY", 0, 1000, "fetch 0+200 (2); "},
        {"empty", "ab", "", 0, 1000, ""},
    };
    for (const auto& c : cases) {
        const Lettered old = Letters(c.old, k);
        const Lettered wanted = Letters(c.wanted, k);
        const PatchPlan plan = PlanPatch(wanted.index, old.chunks, c.mergeWithin, c.mostRange);
        EXPECT_EQ(Pieces(plan), c.pieces) << c.name;
        EXPECT_EQ(plan.copiedBytes + plan.fetchedBytes, wanted.index.size) << c.name;
    }
}
