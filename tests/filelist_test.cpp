/*
 * Checks the path a file list takes from bytes on disk to parsed records. ReadLines splits a file
 * into lines, ParseFileList turns those lines into a FileList, and ReadFileList does both in one
 * pass by feeding a FileListParser while it also computes the digest of the bytes. Accepted
 * records land in the list, where files, sizes and digests run in parallel by index. Refused lines
 * land in a FileListReport, sorted by what is wrong with them. Most tests therefore check both
 * sides: what the list took and what the report says about the rest.
 */
#include "filelist/filelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "support/tempdir.h"
#include "support/testdata.h"

namespace {

// Lower-case hex digits of a full-length digest. The upper-case case below must come back equal to
// this, so the letters have to be lower case here.
const std::string kDigest(64, 'a');

FileList Parse(const TextList& lines, FileListReport& report) {
    return ParseFileList(lines, report);
}

} // namespace

TEST(ReadLines, SplitsAtLfAndCrLfKeepingEmptyLines) {
    TempDir dir;
    // Pairs of file bytes and the lines expected from them. A final line end closes the last line
    // and opens no new one, so "a\nb\n" gives two lines, while "\n" gives one empty line.
    const std::pair<std::string, TextList> cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},
        {"a\rb\n", {"a\rb"}}, // a CR alone is no line end
        {"a\r\r\n", {"a\r"}}, // only the CR right before the LF goes
        {"last\r", {"last\r"}},
    };
    for (const auto& [bytes, lines] : cases) {
        dir.Write("List.txt", bytes);
        EXPECT_EQ(ReadLines(dir.Path("List.txt")), lines) << testing::PrintToString(bytes);
    }
    // A missing file looks the same as an empty one to the caller of ReadLines: both give no
    // lines.
    EXPECT_TRUE(ReadLines(dir.Path("missing.txt")).empty());
}

TEST(ReadLines, LongListAcrossReadChunks) {
    TempDir dir;
    std::string bytes;
    TextList expected;
    // Line ends alternate between LF and CR LF, and line lengths grow with the digits of i, so the
    // ends of lines fall at shifting offsets within whatever pieces the file is read in.
    for (int i = 0; i < 40000; ++i) {
        expected.push_back("F#Game\\Data\\file" + std::to_string(i) + ".bin#" + std::to_string(i) +
                           "#" + kDigest);
        bytes += expected.back() + (i % 2 != 0 ? "\r\n" : "\n");
    }
    dir.Write("List.txt", bytes);
    EXPECT_EQ(ReadLines(dir.Path("List.txt")), expected);
}

// The list as a stream gives what reading it whole and parsing it gives,
// lines split across the reads' pieces included, and keeps nothing of
// empty, unknown or overlong lines but what the report shows.
TEST(ReadFileList, ParsesAsItReadsWithMemoryForRecordsOnly) {
    TempDir dir;
    // The list starts with a byte-order mark. If the parser did not strip it, the first line would
    // not begin with "D#" and the folder expected below would be missing.
    std::string bytes = "\xEF\xBB\xBF"
                        "D#Game\r\n";
    for (int i = 0; i < 40000; ++i) {
        bytes += "F#Game\\file" + std::to_string(i) + ".bin#" + std::to_string(i) + "#" + kDigest +
                 (i % 2 != 0 ? "\r\n" : "\n");
        // True for i = 0, 7000, 14000, 21000, 28000 and 35000, so the overlong line and the
        // unknown line each occur six times. These are the two counts of 6 expected from the
        // report below.
        if (i % 7000 == 0) {
            bytes += std::string(100000, 'x') + "\n"; // longer than any record, across pieces
            bytes += "\n\nnot a record\n";
        }
    }
    // The last record must be delivered when the file ends, although no line end announces it. It
    // is the one that makes 40001 files out of 40000.
    bytes += "F#Game\\last.bin#1#" + kDigest; // no line end
    dir.Write("List.txt", bytes);

    FileListParser parser;
    std::string digest;
    ASSERT_TRUE(ReadFileList(dir.Path("List.txt"), parser, digest));
    // The digest covers the raw bytes, with the mark, the line ends and the refused lines, not the
    // parsed records.
    EXPECT_EQ(digest, DigestOf(bytes));
    FileListReport whole;
    const FileList expected = ParseFileList(ReadLines(dir.Path("List.txt")), whole);
    EXPECT_EQ(parser.list.files, expected.files);
    EXPECT_EQ(parser.list.digests, expected.digests);
    EXPECT_EQ(parser.list.directories, TextList{"Game"});
    EXPECT_EQ(parser.list.files.size(), 40001u);
    // Empty and refused lines count too, since the numbers in the report are positions in the
    // file. Here that is 1 folder line, 40000 files, 6 times 4 inserted lines and the last record:
    // 40026.
    EXPECT_EQ(parser.Lines(), ReadLines(dir.Path("List.txt")).size());
    ASSERT_EQ(parser.report.malformed.size(), 6u);
    // An overlong line is reported as malformed, cut to its first 200 characters with dots after
    // them, so the report stays small however long the line was.
    EXPECT_EQ(parser.report.malformed[0].text, std::string(200, 'x') + "...");
    EXPECT_EQ(parser.report.unknown.size(), 6u);

    // A million empty lines and a thousand unknown ones keep next to nothing.
    dir.Write(
        "List.txt", std::string(1000000, '\n') + std::string(1000, '?') + [] {
            std::string many;
            for (int i = 0; i < 1000; ++i) {
                many += "\nunknown " + std::to_string(i);
            }
            return many;
        }());
    FileListParser empty;
    ASSERT_TRUE(ReadFileList(dir.Path("List.txt"), empty, digest));
    EXPECT_EQ(empty.Lines(), 1001001u);
    // Beyond kMostKept the report keeps no more text and only counts in unkept, so kept and unkept
    // together still give the 1001 unknown lines.
    EXPECT_EQ(empty.report.unknown.size(), FileListReport::kMostKept);
    EXPECT_EQ(empty.report.unkept, 1001u - FileListReport::kMostKept);
    EXPECT_FALSE(empty.report.hasFileRecord);
    EXPECT_FALSE(ReadFileList(dir.Path("missing"), empty, digest));
}

TEST(ParseFileList, RecordRules) {
    // Digests are compared as lower-case text, so the parser has to accept this form and give back
    // kDigest.
    std::string upper = kDigest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Where the report is expected to mention the line. An empty line is kNone as well: it yields
    // no record and no complaint.
    enum Report { kNone, kUnknown, kBadDigest };
    struct Case {
        // Each case is one line and everything it may add to the list. The size field is read
        // leniently, so "  42kB" gives 42, an empty field gives 0 and "-5" stays negative. The
        // digest is strict: one character short, a "g" or a leading space refuses the whole
        // record.
        std::string line;
        TextList directories;
        TextList files;
        std::vector<std::int64_t> sizes;
        TextList digests;
        Report report;
    } cases[] = {
        {"D#Data", {"Data"}, {}, {}, {}, kNone},
        {"F#Data\\a.bin#12#" + kDigest, {}, {"Data\\a.bin"}, {12}, {kDigest}, kNone},
        {"F#Data\\a.bin#12#" + kDigest + "#extra#fields",
         {},
         {"Data\\a.bin"},
         {12},
         {kDigest},
         kNone},
        {"D#Game\\Data#ignored", {"Game\\Data"}, {}, {}, {}, kNone},
        {"F#a#  42kB#" + kDigest, {}, {"a"}, {42}, {kDigest}, kNone},
        {"F#a##" + kDigest, {}, {"a"}, {0}, {kDigest}, kNone},
        {"F#a#-5#" + kDigest, {}, {"a"}, {-5}, {kDigest}, kNone},
        {"F#a#5000000000#" + kDigest, {}, {"a"}, {5000000000}, {kDigest}, kNone},
        // (Windows-1252, as lists made for the first launchers: read so.)
        {"F#\xC5ngstr\xF6m\\fil.dat#1#" + kDigest,
         {},
         {"\xC3\x85ngstr\xC3\xB6m\\fil.dat"},
         {1},
         {kDigest},
         kNone},
        // As other tools write digests: in upper case.
        {"F#a#1#" + upper, {}, {"a"}, {1}, {kDigest}, kNone},
        // A list saved with a byte-order mark.
        {"\xEF\xBB\xBF"
         "D#Data",
         {"Data"},
         {},
         {},
         {},
         kNone},
        {"F#a#12#", {}, {}, {}, {}, kBadDigest},
        {"F#a#12#ABCDEF", {}, {}, {}, {}, kBadDigest},
        {"F#a#12#" + kDigest.substr(1) + "g", {}, {}, {}, {}, kBadDigest},
        {"F#a#12# " + kDigest.substr(1), {}, {}, {}, {}, kBadDigest},
        {"d#Data", {}, {}, {}, {}, kUnknown},
        {"DD#Data", {}, {}, {}, {}, kUnknown},
        {"f#a#1#x", {}, {}, {}, {}, kUnknown},
        {"", {}, {}, {}, {}, kNone},
        {"no hash sign at all", {}, {}, {}, {}, kUnknown},
        {"#D#Data", {}, {}, {}, {}, kUnknown},
        {" D#Data", {}, {}, {}, {}, kUnknown},
    };
    // Each line is parsed alone, as the first line of a list. That is why the case with a
    // byte-order mark is accepted here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FileListReport report;
        const FileList list = Parse({c.line}, report);
        EXPECT_EQ(list.directories, c.directories);
        EXPECT_EQ(list.files, c.files);
        EXPECT_EQ(list.sizes, c.sizes);
        EXPECT_EQ(Hexes(list.digests), c.digests);
        EXPECT_TRUE(report.malformed.empty());
        EXPECT_TRUE(report.unsafe.empty());
        EXPECT_EQ(report.unknown.size(), c.report == kUnknown ? 1u : 0u);
        EXPECT_EQ(report.badDigests.size(), c.report == kBadDigest ? 1u : 0u);
        // A file record with a bad digest does not count as a file record, so the flag follows the
        // accepted files and not the lines that start with "F#".
        EXPECT_EQ(report.hasFileRecord, !c.files.empty());
    }
    // A mark is a mark only at the very start.
    FileListReport report;
    Parse({"D#Game", "\xEF\xBB\xBF"
                     "D#Data"},
          report);
    EXPECT_EQ(report.unknown.size(), 1u);
}

// A chunk index is a path, a size and a digest; anything else is no index
// (its file is then fetched whole) and never makes the list invalid.
TEST(ParseFileList, ChunkIndexRecords) {
    const struct {
        // Unlike the size of a file record, the size here must be plain: above zero, without a
        // leading space or zero, and small enough for its type. "012" and " 12" are refused,
        // though a file record would read both as 12.
        std::string line;
        bool index;
    } cases[] = {
        {"C#Game\\big.pak#2404#" + kDigest, true},
        {"C#Game\\big.pak#2404#" + kDigest + "#later#fields", true},
        {"C#Game\\big.pak#2404", false},
        {"C#Game\\big.pak#0#" + kDigest, false},
        {"C#Game\\big.pak#-1#" + kDigest, false},
        {"C#Game\\big.pak# 12#" + kDigest, false},
        {"C#Game\\big.pak#012#" + kDigest, false},
        {"C#Game\\big.pak#99999999999999999999#" + kDigest, false},
        {"C#Game\\big.pak#12#" + kDigest.substr(1), false},
        {"C#..\\big.pak#12#" + kDigest, false},
        {"C##12#" + kDigest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FileListReport report;
        // The file record comes first and must survive whatever the index line after it holds.
        const FileList list = Parse({"F#Game\\big.pak#1#" + kDigest, c.line}, report);
        EXPECT_EQ(list.files.size(), 1u);
        EXPECT_TRUE(report.unsafe.empty());
        EXPECT_TRUE(report.badDigests.empty());
        EXPECT_TRUE(report.unknown.empty());
        // Asserted rather than expected, because the lines below read element 0.
        ASSERT_EQ(list.chunkIndexes.size(), c.index ? 1u : 0u);
        // A refused index is reported as malformed even when its path leaves the install or its
        // digest is too short. The unsafe and badDigests lists stay empty, so a caller that
        // rejects lists on those does not reject this one.
        EXPECT_EQ(report.malformed.size(), c.index ? 0u : 1u);
        if (c.index) {
            EXPECT_EQ(list.chunkIndexes[0].path, "Game\\big.pak");
            EXPECT_EQ(list.chunkIndexes[0].size, 2404);
            EXPECT_EQ(list.chunkIndexes[0].digest.Hex(), kDigest);
        }
    }
}

TEST(ParseFileList, KeepsListOrderAndRepeats) {
    const std::string x = DigestOf("x");
    const std::string y = DigestOf("y");
    const std::string z = DigestOf("z");
    FileListReport report;
    // The file Game\b is listed twice with different sizes and digests. Both entries stay, in list
    // order, so position i in files, sizes and digests still speaks of the same record: b with 2,
    // a with 1, b with 3.
    const FileList list = Parse({"D#Game", "F#Game\\b#2#" + y, "D#Game\\Sub", "F#Game\\a#1#" + x,
                                 "F#Game\\b#3#" + z, "junk"},
                                report);
    EXPECT_EQ(list.directories, (TextList{"Game", "Game\\Sub"}));
    EXPECT_EQ(list.files, (TextList{"Game\\b", "Game\\a", "Game\\b"}));
    EXPECT_EQ(list.sizes, (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_EQ(Hexes(list.digests), (TextList{y, x, z}));
    EXPECT_TRUE(report.hasFileRecord);
}

TEST(ParseFileList, ReportsRecordsWithTooFewFields) {
    FileListReport report;
    const FileList list =
        Parse({"D", "F", "F#a", "F#a#12", "D#Game", "F#Game\\x#1#" + kDigest}, report);
    ASSERT_EQ(report.malformed.size(), 4u);
    const int numbers[] = {1, 2, 3, 4};
    const char* texts[] = {"D", "F", "F#a", "F#a#12"};
    for (int i = 0; i < 4; ++i) {
        // Line numbers in the report start at 1, so the first line is 1 and not 0.
        EXPECT_EQ(report.malformed[i].number, numbers[i]);
        EXPECT_EQ(report.malformed[i].text, texts[i]);
    }
    EXPECT_TRUE(report.unsafe.empty());
    EXPECT_EQ(list.directories, TextList{"Game"});
    EXPECT_EQ(list.files, TextList{"Game\\x"});
    EXPECT_TRUE(report.hasFileRecord);
}

TEST(ParseFileList, RefusesPathsThatLeaveTheInstallOrAreNoPaths) {
    constexpr PathProblem outside = PathProblem::Outside;
    constexpr PathProblem invalid = PathProblem::Invalid;
    const std::pair<std::string, PathProblem> refused[] = {
        {"\\Windows", outside},
        {"/etc/passwd", outside},
        {"\\\\server\\share", outside},
        {"C:", outside},
        {"C:\\Windows\\system.ini", outside},
        {"c:relative", outside},
        {"..", outside},
        {"..\\outside", outside},
        {"Game\\..\\..\\outside", outside},
        {"Game/../../outside", outside},
        {"Game\\..", outside},
        // Leaving the install is named first, whatever else is wrong.
        {"Game\\\\..\\x", outside},
        {"Game\\a\tb\\..", outside},
        {"", invalid},
        {".", invalid},
        {"Game\\.\\file", invalid},
        {"Game\\\\file", invalid},
        {"Game\\", invalid},
        {"Game/", invalid},
        {"Game\\a\nb", invalid},
        {"Game\\a\rb", invalid},
        {"Game\\a\tb", invalid},
        {std::string("Game\\a\0b", 8), invalid},
        {"Game\\a\x7F", invalid},
    };
    for (const auto& [path, problem] : refused) {
        SCOPED_TRACE(testing::PrintToString(path));
        EXPECT_FALSE(IsSafeRelativePath(path));
        EXPECT_EQ(CheckRelativePath(path), problem);
        FileListReport report;
        const FileList list = Parse({"D#Game", "D#" + path, "F#" + path + "#1#" + kDigest}, report);
        ASSERT_EQ(report.unsafe.size(), 2u);
        EXPECT_EQ(report.unsafe[0].number, 2);
        EXPECT_EQ(report.unsafe[1].number, 3);
        // The refused line is reported unchanged, even when its path contains a tab, a line break
        // or a zero byte.
        EXPECT_EQ(report.unsafe[1].text, "F#" + path + "#1#" + kDigest);
        EXPECT_EQ(report.unsafe[1].problem, problem);
        // Never handed on, so a careless caller cannot act on them.
        EXPECT_EQ(list.directories, TextList{"Game"});
        EXPECT_TRUE(list.files.empty());
        EXPECT_FALSE(report.hasFileRecord);
    }
    // Names that come close to the refused ones: two dots that only begin a name, a leading dot,
    // an inner space, and COM10, which is no device name although COM1 is. The last path holds
    // bytes that are not valid UTF-8, which this check does not mind.
    for (const char* path : {"Game", "Game\\a.b", "Game\\..a", "Game\\.hidden", "Game\\sp ace",
                             "Game\\console.d\\COM10", "\xC5\\\xE4"}) {
        EXPECT_TRUE(IsSafeRelativePath(path)) << path;
        EXPECT_EQ(CheckRelativePath(path), PathProblem::None) << path;
    }
    // Names that Linux stores and Windows cannot: a path the launcher on
    // Windows cannot hold is as invalid as no path, and one that Linux can
    // is taken there.
    for (const char* path : {"Game\\a:b", "Game\\...", "Game\\NUL", "Game\\nul.txt\\x",
                             "Game\\Com1.dat", "Game\\what?", "Game\\trailing "}) {
#ifdef _WIN32
        EXPECT_EQ(CheckRelativePath(path), invalid) << path;
#else
        EXPECT_EQ(CheckRelativePath(path), PathProblem::None) << path;
#endif
    }
    EXPECT_STREQ(PathProblemWords(outside), "Path outside the install");
    EXPECT_STREQ(PathProblemWords(invalid), "Invalid path");
}

TEST(ParseFileList, AListWithoutFileRecords) {
    FileListReport report;
    // What a web server may send in place of a list. A folder record after it is still taken, so
    // only hasFileRecord tells the caller that this is no usable list.
    const FileList list = Parse({"<html>", "<body>Not Found</body>", "</html>", "D#Game"}, report);
    EXPECT_FALSE(report.hasFileRecord);
    EXPECT_EQ(list.directories, TextList{"Game"});
}

TEST(ReadListedSize, WhiteSpaceSignDigits) {
    // White space may come before the sign but not after it, so "- 5" is 0. Reading stops at the
    // first character that is no digit. Values beyond 64 bits stick to the nearest limit and do
    // not wrap: 9223372036854775808 is one too many and gives LLONG_MAX.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"42", 42},
        {"  42kB", 42},
        {"\t\n\v\f\r7", 7},
        {"", 0},
        {"kB", 0},
        {"-5", -5},
        {"+5", 5},
        {"- 5", 0},
        {"--5", 0},
        {"0012", 12},
        {"2147483648", 2147483648LL},
        {"9223372036854775807", LLONG_MAX},
        {"9223372036854775808", LLONG_MAX},
        {"99999999999999999999999", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"-99999999999999999999999", LLONG_MIN},
    };
    for (const auto& [field, size] : cases) {
        EXPECT_EQ(ReadListedSize(field), size) << testing::PrintToString(std::string(field));
    }
}
