/*
 * Checks SHA-256 digests against standard example values and against a second implementation given
 * the same bytes. Tests write messages into a temporary folder, ReferenceDigests hashes that
 * folder into a map from file name to lowercase hex, and the map is compared with digests of the
 * files and of the same bytes in memory. The parameterized tests do this once per engine; the
 * chosen engine lives outside the hasher objects, so their fixture puts the earlier one back. The
 * plain tests use whichever engine is current and cover reading a digest midway, resuming from
 * marks and unreadable files.
 */
#include "filelist/sha256.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// (after windows.h)
#include <bcrypt.h>
#endif

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "support/tempdir.h"
#include "support/testdata.h"

namespace {

std::string Hex(const std::string& message) {
    return DigestOf(message);
}

#ifdef _WIN32
// Digests of every file in the folder by Windows' own SHA-256 (CNG), an
// implementation that owes nothing to ours.
std::map<std::string, std::string> ReferenceDigests(const TempDir& dir) {
    std::map<std::string, std::string> digests;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
    for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir.Native()))) {
        const std::string bytes = ReadWhole(entry.path());
        unsigned char digest[32];
        // The null secret of length 0 asks for a plain hash, not a keyed one. The input parameter
        // is a non-const pointer although the bytes are only read, hence the const_cast.
        EXPECT_EQ(BCryptHash(algorithm, nullptr, 0,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                             static_cast<ULONG>(bytes.size()), digest, sizeof digest),
                  0);
        static const char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned char byte : digest) {
            // High four bits first, so the byte 0xba becomes "ba", the digit order the expected
            // texts use.
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
        digests[entry.path().filename().u8string()] = text;
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return digests;
}
#else
// Digests of every file in the folder by coreutils, an implementation that
// owes nothing to ours.
std::map<std::string, std::string> ReferenceDigests(const TempDir& dir) {
    std::map<std::string, std::string> digests;
    // Changing into the folder first keeps the printed names bare, so they match the names the
    // tests wrote.
    const CommandResult result = RunCommand("cd '" + dir.Native() + "' && sha256sum -b -- *");
    EXPECT_EQ(result.exitCode, 0);
    std::string::size_type at = 0;
    std::string::size_type end;
    while ((end = result.output.find('\n', at)) != std::string::npos) {
        const std::string line = result.output.substr(at, end - at);
        // 64 hex digits, a space and the '*' of binary mode fill the first 66 characters; the name
        // starts at index 66, so a line must be longer than that to hold one.
        if (line.size() > 66) {
            digests[line.substr(66)] = line.substr(0, 64); // "<hex> *<name>"
        }
        at = end + 1;
    }
    return digests;
}
#endif

} // namespace

// Names the engine in test output instead of its bytes.
void PrintTo(Sha256Engine engine, std::ostream* out) {
    *out << (engine == Sha256Engine::Portable ? "portable" : "SHA extensions");
}

namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace

// Runs each TEST_P body under the engine given as its parameter. SetUp remembers the current
// engine before switching, because TearDown runs even after a skip and restores whatever saved_
// holds. Without that, PrefersTheShaExtensionsWhenThereAreAny could see the engine of an earlier
// test instead of the default.
class Sha256Engines : public ::testing::TestWithParam<Sha256Engine> {
protected:
    void SetUp() override {
        saved_ = CurrentSha256Engine();
        if (!UseSha256Engine(GetParam())) {
            GTEST_SKIP() << "this processor has no SHA extensions";
        }
        ASSERT_EQ(CurrentSha256Engine(), GetParam());
    }
    void TearDown() override { UseSha256Engine(saved_); }

private:
    Sha256Engine saved_ = Sha256Engine::Portable;
};

INSTANTIATE_TEST_SUITE_P(Both, Sha256Engines,
                         ::testing::Values(Sha256Engine::Portable, Sha256Engine::ShaExtensions),
                         [](const auto& info) {
                             // Test names may not contain spaces, so the text PrintTo writes for
                             // this engine would not do here.
                             return info.param == Sha256Engine::Portable ? "Portable"
                                                                         : "ShaExtensions";
                         });

TEST_P(Sha256Engines, StandardExampleMessages) {
    EXPECT_EQ(Hex(""), kEmptyDigest);
    EXPECT_EQ(Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the padding's marker byte and 8 length bytes no longer fit in the 64-byte block
    // (56 + 9 = 65), so a second block is needed.
    EXPECT_EQ(Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                  "klmnopqrlmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");

    const std::string block(1000, 'a');
    Sha256 million;
    // 1000 is 15 blocks and 40 bytes, so the first call leaves a partial block that the next one
    // has to complete.
    for (int i = 0; i < 1000; ++i) {
        million.Add(block.data(), block.size());
    }
    EXPECT_EQ(million.FinalHex(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256Engines, FileDigestOfEveryLengthAcrossTheBlockBoundaries) {
    TempDir dir;
    std::mt19937 random(180);
    std::map<std::string, std::string> messages;
    // Crosses the block ends at 64, 128, 192 and 256, and the padding limits too: 55 bytes still
    // pad into one block, 56 need two.
    for (int length = 0; length <= 300; ++length) {
        const std::string name = "m" + std::to_string(length);
        messages[name] = RandomBytes(random, static_cast<std::size_t>(length));
        dir.Write(name, messages[name]);
    }
    // Past the reader's chunk size, with an odd tail.
    dir.Write("large", RandomBytes(random, 3 * 1024 * 1024 + 55));

    const auto reference = ReferenceDigests(dir);
    // 301 messages and "large". Without this check, a reference that came back empty would let the
    // loop below pass having compared nothing.
    ASSERT_EQ(reference.size(), messages.size() + 1);
    for (const auto& [name, digest] : reference) {
        EXPECT_EQ(FileDigest(dir.Path(name)), digest) << name;
        // "large" was never put in messages; looking it up with [] would insert an empty message
        // and compare the wrong digest.
        if (messages.count(name) != 0) {
            EXPECT_EQ(Hex(messages[name]), digest) << name;
        }
    }
    EXPECT_EQ(reference.at("m0"), kEmptyDigest);
}

TEST_P(Sha256Engines, AnySplitIntoPiecesGivesTheSameDigest) {
    TempDir dir;
    std::mt19937 random(4242);
    std::vector<std::string> messages;
    for (int i = 0; i < 24; ++i) {
        std::uniform_int_distribution<std::size_t> size(0, i < 12 ? 300 : 200000);
        messages.push_back(RandomBytes(random, size(random)));
        dir.Write("r" + std::to_string(i), messages.back());
    }
    const auto reference = ReferenceDigests(dir);
    // One byte at a time, exactly a block, and one byte to either side, so that the block ends
    // drift through the pieces.
    const std::size_t fixedPieces[] = {1, 63, 64, 65};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& message = messages[i];
        const std::string& expected = reference.at("r" + std::to_string(i));
        for (std::size_t piece : fixedPieces) {
            Sha256 hasher;
            for (std::size_t at = 0; at < message.size(); at += piece) {
                // The last piece is cut to what is left: 130 bytes in pieces of 63 go in as 63, 63
                // and 4.
                hasher.Add(message.data() + at, std::min(piece, message.size() - at));
            }
            EXPECT_EQ(hasher.FinalHex(), expected) << "message " << i << " in pieces of " << piece;
        }
        Sha256 hasher;
        // Zero is a possible draw, so adding nothing partway through must not change the digest
        // either.
        std::uniform_int_distribution<std::size_t> pieceSize(0, 300);
        for (std::size_t at = 0; at < message.size();) {
            const std::size_t piece = std::min(pieceSize(random), message.size() - at);
            hasher.Add(message.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(hasher.FinalHex(), expected) << "message " << i << " in random pieces";
    }
}

TEST(Sha256, FinalLeavesTheHasherGoing) {
    Sha256 hasher;
    hasher.Add("ab", 2);
    EXPECT_EQ(hasher.FinalHex(), hasher.FinalHex());
    hasher.Add("c", 1);
    EXPECT_EQ(hasher.FinalHex(), Hex("abc"));
    unsigned char raw[32];
    hasher.Final(raw);
    // First and last byte of the "abc" digest, which begins "ba" and ends "ad"; the earlier
    // FinalHex calls must not have disturbed it.
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
}

// A mark is the digest's state at a whole MiB: the digest goes on from it
// without the bytes before. A hasher whose earlier marks were not taken
// takes none, rather than marks that would be counted from the wrong place.
TEST(Sha256, MarksLetTheDigestGoOnWithoutTheBytesBefore) {
    std::mt19937 random(77);
    const std::string message = RandomBytes(random, 3 * kDigestMarkBytes + 12345);
    const std::string expected = Sha256Hex(message);
    Sha256 whole;
    std::vector<DigestMark> marks;
    std::uniform_int_distribution<std::size_t> pieceSize(1, 300000);
    for (std::size_t at = 0; at < message.size();) {
        // Pieces ignore the mark boundaries, so AddMarked has to take a mark in the middle of a
        // piece.
        const std::size_t piece = std::min(pieceSize(random), message.size() - at);
        AddMarked(whole, message.data() + at, piece, marks);
        at += piece;
    }
    EXPECT_EQ(whole.FinalHex(), expected);
    ASSERT_EQ(marks.size(), 3u);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        Sha256 resumed = HasherAtMark(marks, i);
        // Mark i stands after i + 1 stretches of kDigestMarkBytes: mark 0 resumes at the second
        // stretch, mark 2 leaves only the last 12345 bytes.
        const std::size_t from = (i + 1) * kDigestMarkBytes;
        resumed.Add(message.data() + from, message.size() - from);
        EXPECT_EQ(resumed.FinalHex(), expected) << "from mark " << i;
    }

    Sha256 unmarked;
    // A plain Add passes the first boundary by 10 bytes unrecorded. The AddMarked below crosses
    // the second; storing that at index 0 would make HasherAtMark take it for the first.
    unmarked.Add(message.data(), kDigestMarkBytes + 10);
    std::vector<DigestMark> none;
    AddMarked(unmarked, message.data() + kDigestMarkBytes + 10, kDigestMarkBytes, none);
    EXPECT_TRUE(none.empty());
}

TEST(Sha256, PrefersTheShaExtensionsWhenThereAreAny) {
    EXPECT_TRUE(Sha256EngineAvailable(Sha256Engine::Portable));
    EXPECT_EQ(CurrentSha256Engine(), Sha256EngineAvailable(Sha256Engine::ShaExtensions)
                                         ? Sha256Engine::ShaExtensions
                                         : Sha256Engine::Portable);
}

TEST(FileDigest, EmptyTextForWhatCannotBeRead) {
    TempDir dir;
    dir.MakeDir("folder");
    dir.Write("empty", "");
    EXPECT_EQ(FileDigest(dir.Path("missing")), "");
    EXPECT_EQ(FileDigest(dir.Path("folder")), "");
    // An empty file is readable and has a real digest, which keeps it distinct from the missing
    // file and the folder.
    EXPECT_EQ(FileDigest(dir.Path("empty")), kEmptyDigest);
}
