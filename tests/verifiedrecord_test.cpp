/*
 * Builds the launcher's kept files in memory (the verified record with its journal, the start
 * table and the kept cuts), writes them, reads them back and compares. The text just written is
 * then cut, grown or altered, and each reader has to refuse it, or in the journal's case keep what
 * comes before the damage. Since a sum would catch nearly every change first, some tests make the
 * sum again, so that the checks behind it are reached. Stamps, the root folder and digests come
 * from the small helpers below, while the ReadFileStamp test takes its stamps from real files.
 */
#include "filelist/verifiedrecord.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filelist/binaryfile.h"
#include "filelist/keptcuts.h"
#include "filelist/sha256.h"
#include "filelist/starttable.h"
#include "support/tempdir.h"
#include "support/testdata.h"

namespace {

// Stamps and recording times count nanoseconds in a signed 64-bit number; 1700000000 * kSecond is
// 1.7e18, well under its limit of about 9.2e18.
constexpr std::int64_t kSecond = 1000000000;

// Writes new bytes into a file and puts its modification time back as it
// was, to the system's last digit.
void RewriteKeepingTheModificationTime(const TempDir& dir, const std::string& relative,
                                       const std::string& bytes) {
    const std::string native = dir.Native(relative);
#ifdef _WIN32
    const std::wstring wide = FsPath(native).wstring();
    FILETIME written{};
    // Opened for its attributes, and closed again before the write below. The old time has to be
    // read first, since the write replaces it.
    HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A failed ASSERT leaves this helper, not the test that called it; the test then goes on and
    // fails at its own comparison of the times.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
    dir.Write(relative, bytes);
    file = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The null pointers leave the creation and access times alone; the last argument is the write
    // time.
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
#else
    struct stat status;
    ASSERT_EQ(stat(native.c_str(), &status), 0);
    dir.Write(relative, bytes);
    // utimensat takes the access time first, then the modification time. Setting them moves the
    // file's change time to the present, and no call here can put that back: it is the trace that
    // the stamp test looks for.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, native.c_str(), times, 0), 0);
#endif
}

// Two calls with the same time give equal stamps, so a test can make the expected stamp again
// instead of keeping it. Modification and change time start out equal; a case that wants them
// apart alters one itself.
FileStamp Stamp(std::int64_t modifiedNs) {
    FileStamp stamp;
    stamp.size = 5;
    stamp.modifiedNs = modifiedNs;
    stamp.changedNs = modifiedNs;
    stamp.inode = 77;
    stamp.device = 2049;
    stamp.regular = true;
    return stamp;
}

// The stamp of the install's folder, which a record is saved for and has to be loaded with. Tests
// alter the inode or the device of a copy to stand for an install copied elsewhere.
FileStamp Root() {
    FileStamp root;
    root.device = 2049;
    root.inode = 12;
    root.regular = false;
    return root;
}

// The same two digests in two forms, hex text and binary, as Put takes either. The binary ones are
// made from the texts, so they have to stay below them: constants in one file are initialised in
// order.
const std::string kDigestA = DigestOf("alpha");
const std::string kDigestB = DigestOf("beta");
const Digest kListedA = DigestFromHex(kDigestA);
const Digest kListedB = DigestFromHex(kDigestB);

} // namespace

TEST(VerifiedRecord, TrustsOnlyAFileWhoseStampIsTheOneVerified) {
    // Three moments: the file modified at M, recorded at M + 60 s, asked about at M + 3660 s. The
    // minute between the first two is enough for the stamp to be believed.
    const std::int64_t modified = 1700000000 * kSecond;
    const std::int64_t recorded = modified + 60 * kSecond;
    const std::int64_t now = recorded + 3600 * kSecond;
    VerifiedRecord record;
    record.Put("Game\\a.dat", Stamp(modified), kDigestA, recorded);
    // Last changed one second before it was recorded. A write in that short span might leave the
    // stamp as it is, so even a perfect match later has to give Read.
    record.Put("Game\\racy.dat", Stamp(recorded - kSecond), kDigestA, recorded);

    struct Case {
        const char* name;
        std::string path;
        // The stamp found on disk when asking; the time of asking is the clock field.
        FileStamp now;
        Digest listed;
        std::int64_t clock;
        RecordVerdict verdict;
    };
    // Starts from the stamp that was recorded and alters one field, so that a row fails for that
    // difference alone.
    auto changed = [&](auto change) {
        FileStamp stamp = Stamp(modified);
        change(stamp);
        return stamp;
    };
    // Changed needs a stamp that still holds: the recorded digest then speaks for the file, and it
    // is not the listed one. Where the stamp or the clock is in doubt the verdict is Read,
    // whatever the digests say.
    const Case cases[] = {
        {"unchanged", "Game\\a.dat", Stamp(modified), kListedA, now, RecordVerdict::UpToDate},
        {"listed anew", "Game\\a.dat", Stamp(modified), kListedB, now, RecordVerdict::Changed},
        {"not in the record", "Game\\b.dat", Stamp(modified), kListedA, now, RecordVerdict::Read},
        {"another size", "Game\\a.dat", changed([](FileStamp& s) { s.size = 6; }), kListedA, now,
         RecordVerdict::Read},
        {"modified", "Game\\a.dat", changed([](FileStamp& s) { s.modifiedNs += 1; }), kListedA, now,
         RecordVerdict::Read},
        {"changed, modification time restored", "Game\\a.dat",
         changed([](FileStamp& s) { s.changedNs += kSecond; }), kListedA, now, RecordVerdict::Read},
        {"another file in its place", "Game\\a.dat", changed([](FileStamp& s) { s.inode = 78; }),
         kListedA, now, RecordVerdict::Read},
        {"another device", "Game\\a.dat", changed([](FileStamp& s) { s.device = 2050; }), kListedA,
         now, RecordVerdict::Read},
        {"not a regular file", "Game\\a.dat", changed([](FileStamp& s) { s.regular = false; }),
         kListedA, now, RecordVerdict::Read},
        {"changed as its stamp was taken", "Game\\racy.dat", Stamp(recorded - kSecond), kListedA,
         now, RecordVerdict::Read},
        {"a clock set back since", "Game\\a.dat", Stamp(modified), kListedA, recorded - kSecond,
         RecordVerdict::Read},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(record.Decide(c.path, c.now, c.listed, c.clock), c.verdict) << c.name;
    }

    record.Forget("Game\\a.dat");
    EXPECT_EQ(record.Decide("Game\\a.dat", Stamp(modified), kListedA, now), RecordVerdict::Read);
    // Nothing unsound goes in.
    record.Put("..\\outside", Stamp(modified), kDigestA, recorded);
    record.Put("Game\\c.dat", Stamp(modified), "not a digest", recorded);
    // The one left is racy.dat: a.dat was forgotten, and neither the path that climbs out of the
    // install nor the text that is no digest was taken.
    EXPECT_EQ(record.Size(), 1u);
}

TEST(VerifiedRecord, ReadsBackWhatItWroteAndNothingElse) {
    TempDir dir;
    const std::string path = dir.Path("record");
    VerifiedRecord written;
    // Odd numbers get digest A and even ones B, so f7 is up to date against kListedA below. The
    // times differ by i nanoseconds, which shows that the last digit survives the text.
    for (int i = 0; i < 30; ++i) {
        written.Put("Game\\f" + std::to_string(i) + ".dat", Stamp(1000 * kSecond + i),
                    i % 2 ? kDigestA : kDigestB, 2000 * kSecond);
    }
    const AppliedList applied{
        kDigestB, "W/\"5f3a-1b2\"", "Fri, 18 Dec 2026 10:00:00 GMT", {"Game", "Redist"}};
    written.SetApplied(applied);
    ASSERT_TRUE(written.Save(path, Root()));
    const std::string text = dir.Read("record");

    VerifiedRecord read;
    ASSERT_TRUE(read.Load(path, Root()));
    EXPECT_EQ(read.Size(), 30u);
    // Writing what was read gives the same text to the byte, so nothing is lost or reordered on
    // the way.
    EXPECT_EQ(read.Text(Root()), text);
    EXPECT_EQ(read.Applied(), applied);
    EXPECT_EQ(read.Decide("Game\\f7.dat", Stamp(1000 * kSecond + 7), kListedA, 3000 * kSecond),
              RecordVerdict::UpToDate);

    // Whatever is not the whole record, to the letter, is no record at all.
    FileStamp copiedInstall = Root();
    copiedInstall.inode = 13;
    EXPECT_FALSE(read.Load(path, copiedInstall));
    // The object still held 30 entries from the Load before. A refused Load empties it, so a
    // caller that goes on with it finds nothing to trust.
    EXPECT_EQ(read.Size(), 0u);
    EXPECT_EQ(read.Applied(), AppliedList());
    // The loop stops short of text.size(), so no length is the whole record, and length 0 tries an
    // empty file.
    for (std::size_t length = 0; length < text.size(); length += 10) {
        dir.Write("record", text.substr(0, length));
        EXPECT_FALSE(read.Load(path, Root())) << "cut at " << length;
    }
    std::string flipped = text;
    flipped[text.find("f12")] = 'g';
    for (const std::string& bad : {flipped, text + "x", text + "\n"}) {
        dir.Write("record", bad);
        EXPECT_FALSE(read.Load(path, Root()));
    }
    // A head out of its order, repeated or of another version is refused
    // even with a checksum that matches.
    const std::string body = text.substr(0, text.rfind("end "));
    // Makes the closing line as Save does: the word end, the number of entries, and the digest of
    // all the lines above it.
    auto summed = [](const std::string& lines, int entries) {
        return lines + "end " + std::to_string(entries) + " " + DigestOf(lines) + "\n";
    };
    dir.Write("record", summed(body, 30));
    // The control for the refusals below: if this helper's sum were wrong, they would all pass for
    // the wrong reason.
    ASSERT_TRUE(read.Load(path, Root())) << "the test's own sum";
    // The count is outside the sum: one that the body cannot hold is refused,
    // and reserves nothing.
    dir.Write("record", summed(body, 31));
    EXPECT_FALSE(read.Load(path, Root()));
    std::string huge = summed(body, 30);
    // Eighteen nines still fit in 64 bits, so this is a readable number and not an overflow; it is
    // refused because the body is far too short for it.
    huge.replace(huge.rfind("end 30"), 6, "end 999999999999999999");
    dir.Write("record", huge);
    EXPECT_FALSE(read.Load(path, Root()));
    // Changes the first place where the text occurs. It has to occur: otherwise find gives npos
    // and replace throws.
    auto replaced = [&body](const std::string& from, const std::string& to) {
        std::string changed = body;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::string entry = body.substr(body.find("Game\\f0"));
    // From the path to the end of its line, newline included, so that a head line put after it
    // starts a line of its own.
    const std::string firstEntry = entry.substr(0, entry.find('\n') + 1);
    const struct {
        const char* name;
        std::string body;
    } heads[] = {
        {"another version", replaced("verified-files 2", "verified-files 1")},
        {"list twice", replaced("etag", "list " + kDigestA + "\netag")},
        {"validators before the list",
         replaced("list " + kDigestB + "\netag", "etag \"x\"\nlist " + kDigestB + "\netag")},
        {"folders out of order",
         replaced("folder Game\nfolder Redist", "folder Redist\nfolder Game")},
        {"a folder below the top", replaced("folder Redist", "folder Redist\\Sub")},
        {"a folder outside", replaced("folder Redist", "folder ..")},
        {"a head line after an entry", replaced(firstEntry, firstEntry + "folder Zed\n")},
        {"an unknown line", replaced("folder Game", "folders Game")},
        {"an empty validator", replaced("etag W", "etag \nmodified W")},
    };
    for (const auto& head : heads) {
        // The count stays 30 and the sum is made from the altered lines, so what is left to refuse
        // is the head.
        dir.Write("record", summed(head.body, 30));
        EXPECT_FALSE(read.Load(path, Root())) << head.name;
    }
    EXPECT_FALSE(read.Load(dir.Path("missing"), Root()));
}

// The record keeps each path once, in blocks of its own: paths of every
// length, over many blocks, and one longer than a block, come back whole.
TEST(VerifiedRecord, KeepsPathsOfEveryLength) {
    TempDir dir;
    VerifiedRecord written;
    const std::string longPath = "Game\\" + std::string(70000, 'L');
    written.Put(longPath, Stamp(1000 * kSecond), kDigestA, 2000 * kSecond);
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i) {
        // Lengths go round from no x to 89 of them, and the number at the end keeps paths apart: 0
        // and 90 both have no x. The shortest path has 6 characters, the longest 98.
        paths.push_back("Game\\" + std::string(static_cast<std::size_t>(i % 90), 'x') +
                        std::to_string(i));
        written.Put(paths.back(), Stamp(1000 * kSecond + i), kListedB, 2000 * kSecond);
    }
    // Forgotten and put again: found where it is now.
    written.Forget(paths[7]);
    // Put back with digest A where the others have B, so the loop at the end can tell the new
    // entry from the forgotten one.
    written.Put(paths[7], Stamp(1000 * kSecond + 7), kListedA, 2000 * kSecond);
    ASSERT_TRUE(written.Save(dir.Path("record"), Root()));

    VerifiedRecord read;
    ASSERT_TRUE(read.Load(dir.Path("record"), Root()));
    // The 3000 paths and the long one; the path that was put twice counts once.
    EXPECT_EQ(read.Size(), 3001u);
    // The text depends on the entries and not on the order of the calls: the forgotten path was
    // put again last, and both texts still agree.
    EXPECT_EQ(read.Text(Root()), written.Text(Root()));
    ASSERT_NE(read.Find(longPath), nullptr);
    EXPECT_EQ(read.Find(longPath)->digest, kListedA);
    for (int i = 0; i < 3000; ++i) {
        const VerifiedEntry* entry = read.Find(paths[static_cast<std::size_t>(i)]);
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->stamp, Stamp(1000 * kSecond + i));
        EXPECT_EQ(entry->digest, i == 7 ? kListedA : kListedB);
    }
}

// The head alone tells the next fetch what to ask the server, from the first
// bytes of a record of any length.
// What is recorded after a save goes to the journal beside the record, read
// back on top of it as far as it holds, and folded in at the next save.
TEST(VerifiedRecord, AJournalAddsToTheRecordItNamesAsFarAsItHolds) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as none of the lambdas captures anything. It runs
        // after the journal is written and before it is read.
        void (*spoil)(const std::string& journal);
        bool newEntry;  // Game\\new.dat, journaled first
        bool forgotten; // Game\\f1.dat, journaled second
    } cases[] = {
        {"whole", [](const std::string&) {}, true, true},
        {"last line cut short",
         [](const std::string& journal) {
             // Read in full before the stream below opens, which empties the file. Nine bytes
             // fewer break the second line, the one that forgets f1.dat, and leave the first
             // whole.
             const std::string text = ReadWhole(journal);
             std::ofstream(FsPath(journal), std::ios::binary) << text.substr(0, text.size() - 9);
         },
         true, false},
        {"a flipped byte in the first entry",
         [](const std::string& journal) {
             std::string text = ReadWhole(journal);
             // Turns new.dat into ndw.dat, which the line's own check catches. The line after it
             // is sound but is not taken either: reading stops at the first bad one, so f1.dat
             // stays.
             text[text.find("new.dat") + 1] ^= 1;
             std::ofstream(FsPath(journal), std::ios::binary) << text;
         },
         false, false},
        {"of another record",
         [](const std::string& journal) {
             std::string text = ReadWhole(journal);
             // The first line of the journal ends in the sum of the record it belongs to. With
             // another sum there, none of its lines apply.
             text[text.find('\n') - 1] ^= 1; // the record's sum it names
             std::ofstream(FsPath(journal), std::ios::binary) << text;
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("record");
        ASSERT_EQ(VerifiedRecord::JournalPath(path), dir.Path("record.journal"));
        const std::string journal = dir.Native("record.journal");
        VerifiedRecord written;
        for (int i = 0; i < 3; ++i) {
            written.Put("Game\\f" + std::to_string(i) + ".dat", Stamp(1000 * kSecond + i), kDigestA,
                        2000 * kSecond);
        }
        // A journal names the sum of a saved record, so there is nothing to add to before the
        // first Save.
        EXPECT_FALSE(written.Journal(path, "Game\\f0.dat")) << "no record on disk yet";
        ASSERT_TRUE(written.Save(path, Root()));
        const std::string saved = dir.Read("record");
        written.Put("Game\\new.dat", Stamp(1500 * kSecond), kDigestB, 2000 * kSecond);
        // Journal notes how the path stands at the moment of the call: an entry after a Put, a
        // removal after a Forget. It therefore comes after the change in memory.
        ASSERT_TRUE(written.Journal(path, "Game\\new.dat"));
        written.Forget("Game\\f1.dat");
        ASSERT_TRUE(written.Journal(path, "Game\\f1.dat"));
        EXPECT_EQ(dir.Read("record"), saved) << "the record itself is not written";
        c.spoil(journal);

        VerifiedRecord read;
        // A spoiled journal does not spoil the record: Load succeeds in all four cases, and they
        // differ in how much of the journal is added.
        ASSERT_TRUE(read.Load(path, Root()));
        EXPECT_EQ(read.Find("Game\\new.dat") != nullptr, c.newEntry);
        EXPECT_EQ(read.Find("Game\\f1.dat") == nullptr, c.forgotten);
        EXPECT_NE(read.Find("Game\\f2.dat"), nullptr);
        // The save writes the merged entries into the record and removes the journal. The fresh
        // load after it shows that nothing depended on the journal any more.
        ASSERT_TRUE(read.Save(path, Root()));
        EXPECT_FALSE(std::filesystem::exists(FsPath(journal))) << "folded in";
        VerifiedRecord again;
        ASSERT_TRUE(again.Load(path, Root()));
        EXPECT_EQ(again.Text(Root()), read.Text(Root()));
    }
}

TEST(VerifiedRecord, ItsHeadIsReadWithoutTheRest) {
    TempDir dir;
    const std::string path = dir.Path("record");
    VerifiedRecord written;
    for (int i = 0; i < 2000; ++i) {
        written.Put("Game\\f" + std::to_string(i) + ".dat", Stamp(1000 * kSecond), kDigestA,
                    2000 * kSecond);
    }
    const AppliedList applied{kDigestB, "\"v7\"", "", {"Game"}};
    written.SetApplied(applied);
    ASSERT_TRUE(written.Save(path, Root()));
    // Keeps the test about a long record: should entries become shorter, this fails and asks for
    // more of them.
    ASSERT_GT(dir.Read("record").size(), 128u * 1024);

    AppliedList head;
    EXPECT_TRUE(VerifiedRecord::ReadHead(path, Root(), head));
    EXPECT_EQ(head, applied);
    FileStamp copiedInstall = Root();
    copiedInstall.device = 7;
    EXPECT_FALSE(VerifiedRecord::ReadHead(path, copiedInstall, head));
    // A refused read clears what the call before had put into head, so no validators of another
    // install remain to be sent.
    EXPECT_EQ(head, AppliedList());
    const std::string text = dir.Read("record");
    // An empty file, a cut 40 bytes in, and one that ends in the middle of the word etag.
    for (const std::size_t cut : {std::size_t(0), std::size_t(40), text.find("etag") + 3}) {
        dir.Write("record", text.substr(0, cut));
        EXPECT_FALSE(VerifiedRecord::ReadHead(path, Root(), head)) << "cut at " << cut;
    }
    // A validator that no header can hold is not kept.
    written.SetApplied(AppliedList{kDigestB, "\"a\nb\"", "Fri\t18", {}});
    // The newline and the tab cost the two validators, while the list's digest is kept. The extra
    // parentheses keep the macro from splitting its argument at the commas in the braces.
    EXPECT_EQ(written.Applied(), (AppliedList{kDigestB, "", "", {}}));
}

// The system's stamps see the edits that keep a file's size.
TEST(ReadFileStamp, SeesEditsThatKeepTheSize) {
    TempDir dir;
    dir.Write("a.dat", "alpha");
    FileStamp before;
    ASSERT_TRUE(ReadFileStamp(dir.Path("a.dat"), before));
    EXPECT_TRUE(before.regular);
    EXPECT_EQ(before.size, 5);
    // The stamp a read takes of the open file is the one the name gives.
    FileStamp read;
    bool stamped = false;
    EXPECT_EQ(DigestFile(dir.Path("a.dat"), &read, &stamped).digest, DigestOf("alpha"));
    EXPECT_TRUE(stamped);
    EXPECT_EQ(read, before);
    EXPECT_TRUE(DigestFile(dir.Path("missing"), &read, &stamped).digest.empty());
    // The flag was true from the read before, so this shows that a failed read sets it to false
    // and does not merely leave it.
    EXPECT_FALSE(stamped);

    // The same size, the modification time put back as it was. (The pause
    // lets the file system's clock tick: within one tick only the record's
    // racy rule can tell, and that is tested above.)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string native = dir.Native("a.dat");
    // Five bytes again, with one letter in another case: size and modification time match, and the
    // change time has to tell.
    RewriteKeepingTheModificationTime(dir, "a.dat", "alphA");
    FileStamp after;
    ASSERT_TRUE(ReadFileStamp(dir.Path("a.dat"), after));
    EXPECT_EQ(after.modifiedNs, before.modifiedNs);
    EXPECT_NE(after, before); // the change time tells

    // Another file put in its place.
    std::filesystem::copy_file(native, native + ".copy");
    // The copy is made while the first file still exists, so the two cannot share an inode; the
    // rename then gives the copy the old name.
    std::filesystem::rename(native + ".copy", native);
    FileStamp replaced;
    ASSERT_TRUE(ReadFileStamp(dir.Path("a.dat"), replaced));
    EXPECT_NE(replaced.inode, after.inode);

    std::filesystem::create_directory(dir.Native("folder"));
    FileStamp folder;
    ASSERT_TRUE(ReadFileStamp(dir.Path("folder"), folder));
    // A folder does have a stamp, marked as not regular; false is returned for a name that leads
    // to nothing.
    EXPECT_FALSE(folder.regular);
    EXPECT_FALSE(ReadFileStamp(dir.Path("missing"), folder));
}

namespace {

Digest BytesDigest(const std::string& bytes) {
    Digest digest;
    Digest::FromHex(DigestOf(bytes), digest);
    return digest;
}

// A table's text with its sum made again: a damage that the sum does not
// catch, as only a bug could leave.
std::string Resummed(std::string text) {
    // The text has to end in a sum, which is cut off and made anew. It is taken by value, so the
    // caller's text stays as it was for the next case.
    text.resize(text.size() - kFileSumBytes);
    AppendSum(text);
    return text;
}

} // namespace

// The table beside the record gives back what it was written from, in list
// order and in path order; any damage, and it reads as no table.
TEST(StartTable, ReadsBackWhatItWroteAndNothingElse) {
    TempDir dir;
    FileList list;
    list.directories = {"Game", "Game\\Data", "Game\\Data\\Deep"};
    VerifiedRecord record;
    // Out of path order on purpose, so that the list's order and the sorted one differ and a
    // mix-up between them shows.
    const char* const paths[] = {"Game\\Data\\z.dat", "Game\\Data\\Deep\\a.dat", "Game\\b.dat"};
    for (int i = 0; i < 3; ++i) {
        list.files.push_back(paths[i]);
        // Files, sizes and digests are parallel: entry i of each belongs to the same file. The
        // record below gets the same size and digest, without which no table is written.
        list.sizes.push_back(10 + i);
        list.digests.push_back(BytesDigest(std::string(1, static_cast<char>('a' + i))));
        FileStamp stamp;
        stamp.size = 10 + i;
        stamp.modifiedNs = 100 * kSecond + i;
        stamp.changedNs = 101 * kSecond + i;
        stamp.inode = 1000 + static_cast<std::uint64_t>(i);
        stamp.device = 7;
        stamp.regular = true;
        record.Put(paths[i], stamp, list.digests[i], 200 * kSecond);
    }
    FileStamp root;
    root.device = 7;
    root.inode = 2;
    StartTableList facts;
    facts.digest = BytesDigest("the list");
    facts.bytes = 1234;
    facts.logged = {"List of files loaded with 7 elements",
                    "Skipped unknown line 7 of the list: X"};
    facts.topLevel = {"Game"};
    facts.kept.size = 1234;
    facts.kept.modifiedNs = 5;
    facts.kept.inode = 99;
    facts.kept.device = 7;
    const std::string sum(64, 'c');
    const std::string path = dir.Native("table");
    ASSERT_TRUE(StartTable::Write(path, list, record, sum, root, facts));

    StartTable table;
    ASSERT_TRUE(table.Read(path, root));
    ASSERT_EQ(table.Files(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(table.Path(i), paths[i]);
        const VerifiedEntry entry = table.Entry(i);
        const VerifiedEntry* recorded = record.Find(paths[i]);
        EXPECT_EQ(entry.stamp, recorded->stamp);
        EXPECT_EQ(entry.digest, recorded->digest);
        EXPECT_EQ(entry.recordedNs, recorded->recordedNs);
    }
    // Sorted(n) gives the number of a file in the list, here 1, 0 and 2. Paths compare byte by
    // byte: the capital D of Data comes before the b of b.dat, which it would not if case were
    // ignored.
    EXPECT_EQ(table.Path(table.Sorted(0)), "Game\\Data\\Deep\\a.dat");
    EXPECT_EQ(table.Path(table.Sorted(1)), "Game\\Data\\z.dat");
    EXPECT_EQ(table.Path(table.Sorted(2)), "Game\\b.dat");
    ASSERT_EQ(table.Folders(), 3u);
    EXPECT_EQ(table.Folder(2), "Game\\Data\\Deep");
    ASSERT_EQ(table.TopLevelFolders(), 1u);
    EXPECT_EQ(table.TopLevelFolder(0), "Game");
    ASSERT_EQ(table.LoggedLines(), 2u);
    EXPECT_EQ(table.LoggedLine(1), facts.logged[1]);
    EXPECT_EQ(table.ListDigest(), facts.digest);
    EXPECT_EQ(table.ListBytes(), 1234u);
    EXPECT_EQ(table.KeptList().inode, 99u);
    EXPECT_EQ(table.KeptList().modifiedNs, 5);
    EXPECT_EQ(table.RecordSum(), sum);

    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, text));
    FileStamp otherRoot = root;
    otherRoot.inode = 3;
    EXPECT_FALSE(StartTable().ReadText(text, otherRoot)) << "another install's";
    // Offsets in the file: the head is 24 + 20 + 56 + 32 + 64 bytes; the
    // rows, 88 bytes each; then the order, 4 bytes a file.
    const std::size_t rows = 196, order = rows + 3 * 88;
    const struct {
        const char* name;
        std::string text;
    } damaged[] = {
        {"cut short", text.substr(0, text.size() - 1)},
        {"grown", text + "x"},
        {"a byte changed",
         [&] {
             std::string t = text;
             // The sum is left as it was, so it is the sum that catches this one; the cases below
             // make it again.
             t[rows + 20] ^= 1;
             return t;
         }()},
        {"another version",
         [&] {
             std::string t = text;
             t[22] = '2';
             return Resummed(t);
         }()},
        {"more files than it holds",
         [&] {
             std::string t = text;
             // The count of files starts at byte 24, low byte first: 3 becomes 4, while the rest
             // of the table still holds three.
             t[24] = 4;
             return Resummed(t);
         }()},
        {"a path past the text",
         [&] {
             std::string t = text;
             t[rows + 5] = 1; // 256 bytes more than the text holds
             return Resummed(t);
         }()},
        {"a file number past the files",
         [&] {
             std::string t = text;
             // Files are numbered from 0, so with three of them 2 is the last valid number.
             t[order] = 3;
             return Resummed(t);
         }()},
        {"paths out of order",
         [&] {
             std::string t = text;
             // Swaps the low bytes of the first two numbers: 1, 0, 2 becomes 0, 1, 2. Each file is
             // still named once, but z.dat now stands before Deep\a.dat.
             std::swap(t[order], t[order + 4]);
             return Resummed(t);
         }()},
        {"nothing", std::string()},
    };
    // The control again: a sound text with its sum made anew is read, so the refusals below come
    // from the damage.
    EXPECT_TRUE(StartTable().ReadText(Resummed(text), root)) << "the resummed text itself";
    for (const auto& d : damaged) {
        EXPECT_FALSE(StartTable().ReadText(d.text, root)) << d.name;
    }

    // A listed file the record does not vouch for, with its listed digest,
    // or in a folder the list does not name: no table.
    record.Put(paths[1], table.Entry(1).stamp, BytesDigest("other"), 200 * kSecond);
    EXPECT_FALSE(StartTable::Write(dir.Native("no"), list, record, sum, root, facts));
    // The record is put right first, so that the next refusal comes from the folder alone: the one
    // taken off the list is Deep, which holds file 1.
    record.Put(paths[1], table.Entry(1).stamp, list.digests[1], 200 * kSecond);
    list.directories.pop_back();
    EXPECT_FALSE(StartTable::Write(dir.Native("no"), list, record, sum, root, facts));
    EXPECT_FALSE(FileExists(dir.Native("no")));
}

// The record's sum, from its end line alone.
TEST(VerifiedRecord, ItsSumIsReadFromItsEnd) {
    TempDir dir;
    VerifiedRecord record;
    FileStamp root;
    root.inode = 5;
    const std::string path = dir.Native("record");
    // A record without entries still has its end line, and so a sum.
    ASSERT_TRUE(record.Save(path, root));
    std::string sum;
    ASSERT_TRUE(VerifiedRecord::ReadSum(path, sum));
    EXPECT_EQ(sum, record.Sum());
    EXPECT_FALSE(VerifiedRecord::HasJournalOf(path, sum));
    // The record does not hold this path, so the journal notes it as forgotten; that is enough to
    // make a journal that names this record's sum.
    ASSERT_TRUE(record.Journal(path, std::string_view("Game\\a.dat")));
    EXPECT_TRUE(VerifiedRecord::HasJournalOf(path, sum));
    EXPECT_FALSE(VerifiedRecord::HasJournalOf(path, std::string(64, '0')));
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, text));
    // One byte too many, the last byte gone, a tail of 40 bytes that cannot hold the 64 digits of
    // the sum, and an empty file.
    for (const std::string& damaged : {text + "x", text.substr(0, text.size() - 1),
                                       text.substr(text.size() - 40), std::string()}) {
        dir.Write("damaged", damaged);
        EXPECT_FALSE(VerifiedRecord::ReadSum(dir.Native("damaged"), sum)) << damaged;
    }
}

// The cuts kept beside the record: each found only for the copy it was
// taken from (its stamp and digest), read back as written, and none at all
// from a damaged file.
TEST(KeptCuts, GiveACutOnlyForTheCopyItWasTakenFrom) {
    TempDir dir;
    ChunkIndex cut;
    cut.size = 300000;
    cut.digest = BytesDigest("the file");
    // The pieces add up to the file: 200000 + 100000 = 300000.
    cut.chunks = {ChunkEntry{200000, BytesDigest("one")}, ChunkEntry{100000, BytesDigest("two")}};
    FileStamp stamp;
    stamp.size = 300000;
    stamp.modifiedNs = 5 * kSecond;
    stamp.changedNs = 6 * kSecond;
    stamp.inode = 77;
    stamp.device = 3;
    stamp.regular = true;
    KeptCuts cuts;
    cuts.Put("Game\\Data\\big.pak", stamp, cut);
    ChunkIndex otherSizes = cut;
    // A cut made with other chunk sizes would have its borders elsewhere. Put passes over it
    // without a word, and Size shows that it did.
    otherSizes.sizes.least = 8192;
    cuts.Put("Game\\Data\\other.pak", stamp, otherSizes); // not the chunker's: not kept
    EXPECT_EQ(cuts.Size(), 1u);
    const std::string path = dir.Native("cuts");
    ASSERT_TRUE(cuts.Save(path));

    KeptCuts read;
    ASSERT_TRUE(read.Load(path));
    const auto found = read.Find("Game\\Data\\big.pak", stamp, cut.digest);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->chunks, cut.chunks);
    EXPECT_EQ(found->size, cut.size);
    FileStamp touched = stamp;
    // One nanosecond is enough: the stamp has to match exactly, and the right digest does not make
    // up for it.
    touched.changedNs += 1;
    EXPECT_EQ(read.Find("Game\\Data\\big.pak", touched, cut.digest), nullptr);
    EXPECT_EQ(read.Find("Game\\Data\\big.pak", stamp, BytesDigest("other")), nullptr);
    EXPECT_EQ(read.Find("Game\\Data\\none.pak", stamp, cut.digest), nullptr);

    const std::string text = read.Text();
    for (const std::string& damaged : {text.substr(0, text.size() - 1), text + "x",
                                       std::string(text).replace(30, 1, "?"), std::string()}) {
        EXPECT_FALSE(KeptCuts().LoadText(damaged));
    }
    read.Forget("Game\\Data\\big.pak");
    // With the last cut forgotten, Save succeeds by removing the file that the first Save wrote.
    ASSERT_TRUE(read.Save(path));
    EXPECT_FALSE(FileExists(path)) << "no cut, no file";
}

// A cut keeps the digest's marks of its file, at most one a whole MiB; the
// cuts the first launchers wrote, without marks, are still read.
TEST(KeptCuts, KeepTheDigestMarksAndReadCutsWithout) {
    ChunkIndex cut;
    // Two whole stretches and five bytes over, so two marks are the most this file can have; the
    // short tail gets none.
    cut.size = 2 * kDigestMarkBytes + 5;
    cut.digest = BytesDigest("the file");
    cut.chunks = {ChunkEntry{1048576, BytesDigest("one")}, ChunkEntry{1048576, BytesDigest("two")},
                  ChunkEntry{5, BytesDigest("three")}};
    cut.marks = {DigestMark{1, 2, 3, 4, 5, 6, 7, 8}, DigestMark{9, 10, 11, 12, 13, 14, 15, 16}};
    FileStamp stamp;
    stamp.size = static_cast<std::int64_t>(cut.size);
    stamp.regular = true;
    const std::string path = "Game\\Data\\big.pak";
    KeptCuts cuts;
    cuts.Put(path, stamp, cut);
    KeptCuts read;
    ASSERT_TRUE(read.LoadText(cuts.Text()));
    const auto found = read.Find(path, stamp, cut.digest);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->marks, cut.marks);

    ChunkIndex tooMany = cut;
    // A third mark, where the file has two whole MiB.
    tooMany.marks.push_back(DigestMark{});
    KeptCuts wrong;
    wrong.Put(path, stamp, tooMany);
    EXPECT_FALSE(KeptCuts().LoadText(wrong.Text())) << "more marks than its file has MiB";

    // The first version: no count of marks after the cut.
    ChunkIndex unmarked = cut;
    unmarked.marks.clear();
    KeptCuts without;
    without.Put(path, stamp, unmarked);
    std::string first = without.Text();
    // Takes off the sum and the four bytes before it, the count of marks. That count is last
    // because there is one cut and it has no marks; with more cuts or marks this would cut in the
    // wrong place.
    first.resize(first.size() - kFileSumBytes - 4);
    // The first line that ends in a 2 is the head with its version. The sum is added after this
    // change, as it covers the head too.
    first.replace(first.find(" 2\n"), 3, " 1\n");
    AppendSum(first);
    KeptCuts old;
    ASSERT_TRUE(old.LoadText(first));
    const auto oldFound = old.Find(path, stamp, cut.digest);
    ASSERT_NE(oldFound, nullptr);
    EXPECT_EQ(oldFound->chunks, cut.chunks);
    EXPECT_TRUE(oldFound->marks.empty());
    EXPECT_EQ(old.Text(), without.Text()) << "written again as the second version";
}
