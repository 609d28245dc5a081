// The publisher's tool, run as a publisher runs it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// (after windows.h)
#include <aclapi.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "filelist/chunkindex.h"
#include "filelist/filelist.h"
#include "filelist/sha256.h"
#include "filelist/signature.h"
#include "platform/filesystem.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "support/testdata.h"

namespace fs = std::filesystem;

namespace {

// The tool's standard output and error together, and its exit code.

CommandResult Publisher(const std::string& arguments) {
    // The 2>&1 puts the tool's errors into the same output as its normal lines, so a test can
    // search both at once. The arguments go to the shell as they are, so callers must quote each
    // path themselves.
    return RunCommand(Quoted(SystemPath(RELEASE_PUBLISH)) + " " + arguments + " 2>&1");
}

#ifdef _WIN32
// Wine marks its own ntdll; Windows' has no such export.
bool UnderWine() {
    // ntdll is loaded in every Windows process and GetModuleHandleW adds no reference, so there is
    // no handle to release.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
#endif

// A path as the tool shows it: in the system's own form.
std::string Shown(const std::string& path) {
    return DisplayPath(path);
}

// A small release: nested folders, an empty file, names that sort tricky.
void MakeRelease(const TempDir& dir) {
    // The tests count on these exact contents: 3 + 100000 + 0 + 10 bytes make 100013, and the
    // folders are Game, Data, Sub, a-b and EmptyFolder. Changing anything here means changing the
    // expected lists and totals too.
    dir.Write("release/Game/Data/x.txt", "hi\n");
    dir.Write("release/Game/Data/Sub/y.bin", std::string(100000, 'y'));
    dir.Write("release/Game/a-b/empty", "");
    dir.Write("release/Game/\xC3\x85ngstr\xC3\xB6m.dat", "utf-8 name"); // Ångström
    dir.MakeDir("release/Game/EmptyFolder");
}

} // namespace

TEST(ReleasePublish, WritesEveryFolderAndFileInByteOrderAndReadsBack) {
    TempDir dir;
    MakeRelease(dir);
    // The old list lies inside the folder being published. It must be replaced and not listed as a
    // file of the game, or the count would be 5 files.
    dir.Write("release/List.txt", "an old list, replaced");
    const CommandResult result = Publisher(Quoted(dir.Native("release")));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Only the first line is compared, as the tool may say more after it. Without a line break,
    // npos + 1 wraps to 0, the text is empty and the check fails.
    EXPECT_EQ(result.output.substr(0, result.output.find('\n') + 1),
              "Published " + Shown(dir.Native("release") + "/List.txt") +
                  ": 5 folders, 4 files, 100 013 bytes\n");

    // Folders come first, then files, each sorted by the bytes of the whole path. So "EmptyFolder"
    // (E is 0x45) precedes "a-b" (a is 0x61), "Data\Sub\y.bin" precedes "Data\x.txt" because S is
    // below x, and the name starting with byte 0xC3 comes after all ASCII ones. A sort by locale
    // or without case would break this.
    const std::string expected = "D#Game\r\n"
                                 "D#Game\\Data\r\n"
                                 "D#Game\\Data\\Sub\r\n"
                                 "D#Game\\EmptyFolder\r\n"
                                 "D#Game\\a-b\r\n"
                                 "F#Game\\Data\\Sub\\y.bin#100000#" +
                                 DigestOf(std::string(100000, 'y')) +
                                 "\r\n"
                                 "F#Game\\Data\\x.txt#3#" +
                                 DigestOf("hi\n") +
                                 "\r\n"
                                 "F#Game\\a-b\\empty#0#" +
                                 DigestOf("") +
                                 "\r\n"
                                 "F#Game\\\xC3\x85ngstr\xC3\xB6m.dat#10#" +
                                 DigestOf("utf-8 name") + "\r\n";
    EXPECT_EQ(dir.Read("release/List.txt"), expected);

    // The launcher's reader takes it as a valid list of the same records.
    FileListReport report;
    const FileList list = ParseFileList(ReadLines(dir.Path("release\\List.txt")), report);
    EXPECT_TRUE(report.hasFileRecord);
    EXPECT_TRUE(report.malformed.empty());
    EXPECT_TRUE(report.unsafe.empty());
    EXPECT_EQ(list.files.size(), 4u);
    EXPECT_EQ(list.directories.size(), 5u);

    // Publishing again gives the same bytes.
    ASSERT_EQ(Publisher(Quoted(dir.Native("release"))).exitCode, 0);
    // The list of the first run is in the folder by now, so equal bytes also show that the tool
    // leaves its own output out.
    EXPECT_EQ(dir.Read("release/List.txt"), expected);
}

// A publish says in what order to upload what changed since the list it
// replaces: the changed files and new indexes, the signature, the list, and
// only then what the old list alone named. And it says how to serve them.
TEST(ReleasePublish, SaysInWhatOrderToUploadWhatChanged) {
    TempDir dir;
    const std::string release = Quoted(dir.Native("release"));
    const std::string order = Quoted(dir.Native("order.txt"));
    // The fixed seed makes the engine give the same sequence on every run, so a failure can be
    // repeated.
    std::mt19937 random(4);
    std::string big = RandomBytes(random, 300000);
    dir.Write("release/Game/Data/big.pak", big);
    dir.Write("release/Game/Data/kept.dat", "kept");
    dir.Write("release/Game/Data/gone.dat", "gone");
    // With this threshold only big.pak, at 300000 bytes, gets a chunk index; the two files of 4
    // bytes do not.
    CommandResult result = Publisher("--index-from 100000 --order " + order + " " + release);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // A first publish: everything is new.
    const std::string firstIndex =
        dir.Read("order.txt")
            .substr(dir.Read("order.txt").find("put List.txt.chunks/") + 4, 16 + 64);
    // The index's name was cut from this same text, so the comparison settles the order and the
    // number of lines, not whether the digest is right.
    EXPECT_EQ(dir.Read("order.txt"), "put Game/Data/big.pak\n"
                                     "put Game/Data/gone.dat\n"
                                     "put Game/Data/kept.dat\n"
                                     "put " +
                                         firstIndex +
                                         "\n"
                                         "put List.txt\n");
    EXPECT_NE(result.output.find("Upload in this order: 3 new or changed files and 1 chunk "
                                 "indexes, then List.txt; then delete the 0 paths"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("whatever its query"), std::string::npos) << result.output;

    // One flipped bit leaves the size at 300000, so the change can only be seen in the content.
    big[1000] ^= 1;
    dir.Write("release/Game/Data/big.pak", big);
    fs::remove(FsPath(dir.Native("release/Game/Data/gone.dat")));
    dir.Write("release/Game/Data/new.dat", "new");
    // The keys lie beside the release folder and not in it, or they would be published as files of
    // the game.
    dir.MakeDir("keys");
    ASSERT_EQ(Publisher("--keygen " + Quoted(dir.Native("keys/k")) + " " +
                        Quoted(dir.Native("keys/k.pub")))
                  .exitCode,
              0);
    // This run is compared with the List.txt the first run left behind. That list is the only
    // source for the paths to delete, so the steps cannot be reordered.
    result = Publisher("--sign " + Quoted(dir.Native("keys/k")) + " --index-from 100000 --order " +
                       order + " " + release);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string text = dir.Read("order.txt");
    // The search includes "put " because a delete line names an index as well. The assertion must
    // come before the use of the position: npos + 4 would wrap to 3 and cut out unrelated text.
    const std::size_t at = text.find("put List.txt.chunks/");
    ASSERT_NE(at, std::string::npos) << text;
    // Skipping 4 characters passes "put "; then come the 16 of "List.txt.chunks/" and the 64 hex
    // digits of a SHA-256 digest.
    const std::string secondIndex = text.substr(at + 4, 16 + 64);
    // An index is named by its own digest, so a changed file gets a new name and the old index can
    // stay on the server until the new list is up.
    EXPECT_NE(secondIndex, firstIndex);
    // kept.dat is in neither part, as it did not change. The signature goes up just before the
    // list, and the deletions come last because players may still be using the old list until
    // then.
    EXPECT_EQ(text, "put Game/Data/big.pak\n"
                    "put Game/Data/new.dat\n"
                    "put " +
                        secondIndex +
                        "\n"
                        "put List.txt.sig\n"
                        "put List.txt\n"
                        "delete Game/Data/gone.dat\n"
                        "delete " +
                        firstIndex + "\n");
    // The two paths are gone.dat and the index of the old big.pak.
    EXPECT_NE(result.output.find("then List.txt.sig and List.txt; then delete the 2 paths"),
              std::string::npos)
        << result.output;
}

// A large file gets a chunk index under the index's own digest, named in the
// list right below the file; --verify checks each index against its file.
TEST(ReleasePublish, IndexesLargeFilesAndVerifiesTheIndexes) {
    TempDir dir;
    std::mt19937 random(5);
    // 9 << 20 is 9437184 bytes, the size expected in the file's record below. It is large enough
    // to be indexed without --index-from, while small.txt is not.
    const std::string big = RandomBytes(random, 9 << 20);
    dir.Write("release/Game/Data/big.pak", big);
    dir.Write("release/Game/small.txt", "small");
    const CommandResult result = Publisher(Quoted(dir.Native("release")));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(", 1 chunk indexes\n"), std::string::npos) << result.output;
    FileListReport report;
    const FileList list = ParseFileList(ReadLines(dir.Path("release\\List.txt")), report);
    EXPECT_TRUE(report.malformed.empty());
    EXPECT_TRUE(report.unknown.empty());
    ASSERT_EQ(list.chunkIndexes.size(), 1u);
    const ListedChunkIndex& listed = list.chunkIndexes[0];
    EXPECT_EQ(listed.path, "Game\\Data\\big.pak");
    const std::string lines = dir.Read("release/List.txt");
    // Both records are searched for as one string, so the check fails if anything stands between
    // the file's record and its index's.
    EXPECT_NE(lines.find("F#Game\\Data\\big.pak#9437184#" + DigestOf(big) +
                         "\r\nC#Game\\Data\\big.pak#" + std::to_string(listed.size) + "#" +
                         listed.digest.Hex() + "\r\n"),
              std::string::npos)
        << lines;
    const std::string indexPath = "release/List.txt.chunks/" + listed.digest.Hex();
    const std::string indexBytes = dir.Read(indexPath);
    EXPECT_EQ(DigestOf(indexBytes), listed.digest.Hex());
    ChunkIndex index;
    // ParseChunkIndex returns null when it accepts the bytes.
    ASSERT_EQ(ParseChunkIndex(indexBytes, index), nullptr);
    EXPECT_EQ(index.size, big.size());
    EXPECT_EQ(index.digest.Hex(), DigestOf(big));
    // The index is small beside its file.
    EXPECT_LT(indexBytes.size(), big.size() / 2000);

    // The release stands in for the install as well, so the files match and only the indexes can
    // cause a difference.
    const std::string verify =
        "--verify " + Quoted(dir.Native("release")) + " " + Quoted(dir.Native("release"));
    CommandResult verified = Publisher(verify);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    // The flipped byte keeps the index's length, so a check of the size alone would let that case
    // pass. The lambda runs at once, while the table is being built.
    const struct {
        const char* name;
        std::string bytes; // empty: the index is missing
        const char* said;
    } cases[] = {
        {"a flipped byte",
         [&] {
             std::string bytes = indexBytes;
             bytes[100] ^= 1;
             return bytes;
         }(),
         "not the index the list names"},
        {"missing", "", "missing"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        // Whatever the previous case left is removed first. Empty bytes then mean that nothing is
        // written back, which makes the "missing" case.
        fs::remove(dir.Native(indexPath));
        if (!bad.bytes.empty()) {
            dir.Write(indexPath, bad.bytes);
        }
        verified = Publisher(verify);
        // Exit code 1 means that the comparison ran and found differences; 2 is kept for wrong
        // arguments and for a list that cannot be used.
        EXPECT_EQ(verified.exitCode, 1) << verified.output;
        EXPECT_NE(verified.output.find("bad chunk index of " + Shown("Game/Data/big.pak") + ": " +
                                       bad.said),
                  std::string::npos)
            << verified.output;
    }
    // The good index goes back first, so that the next failure can only come from the file's
    // content.
    dir.Write(indexPath, indexBytes);

    // A file cut as its index says no more (an index written for another
    // version) fails too.
    std::string changed = big;
    // The bit at offset 5242880 is flipped without changing the size. The list and the index still
    // agree with each other, so only cutting the file again shows the mismatch.
    changed[5 << 20] ^= 1;
    dir.Write("release/Game/Data/big.pak", changed);
    verified = Publisher(verify);
    EXPECT_NE(verified.output.find("not how its file is cut"), std::string::npos)
        << verified.output;

    // Publishing the changed release writes its new index and removes the
    // old one; a lower threshold indexes the small file too.
    ASSERT_EQ(Publisher("--index-from 5 " + Quoted(dir.Native("release"))).exitCode, 0);
    // "small" is exactly 5 bytes long, so the second index also shows that the threshold includes
    // files of just that size.
    const FileList again = ParseFileList(ReadLines(dir.Path("release\\List.txt")), report);
    ASSERT_EQ(again.chunkIndexes.size(), 2u);
    // The path holds the digest of the old index, and big.pak has changed since, so the new index
    // has another name.
    EXPECT_FALSE(fs::exists(dir.Native(indexPath)));
    // Counting the folder's entries shows that no index is left over beyond the two the list
    // names.
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(dir.Native("release/List.txt.chunks"))) {
        (void)entry;
        ++kept;
    }
    EXPECT_EQ(kept, 2u);
    verified = Publisher(verify);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // A number followed by other characters is refused as a wrong argument, not read as 5.
    EXPECT_EQ(Publisher("--index-from 5x " + Quoted(dir.Native("release"))).exitCode, 2);
}

// Names a POSIX file system holds and the list cannot carry. Windows holds
// none of them but the first (a backslash separates, control characters
// and ":" are not allowed, every name is Unicode).
TEST(ReleasePublish, RefusesWhatTheListCannotCarry) {
    // Each pair is a path below the release folder and a part of the expected message. In
    // "tab\there.dat" the escape is a tab followed by "here.dat", and "\xF6" ends before the r,
    // which is no hex digit.
    const std::pair<const char*, const char*> cases[] = {
        {"Game/bad#name.dat", "holds '#'"},
#ifndef _WIN32
        {"Game/back\\slash.dat", "holds a backslash"},
        {"Game/line\nbreak.dat", "line break or another control character"},
        {"Game/tab\there.dat", "control character"},
        {"C:", "path outside the install"},
        {"Game/Ma\xF6rchen.dat", "not UTF-8"}, // Latin-1, as an old archiver writes it
        // The players are on Windows, whatever system publishes.
        {"Game/NUL", "Windows cannot hold its name as written (a device name)"},
        {"Game/com1.txt", "a device name"},
        {"Game/Data./x.dat", "a trailing dot or space"},
        {"Game/what?.dat", "one of < > : \" | ? *"},
        {"Game/a:b.dat", "one of"},
        {"Game/OK.dat",
         "differs only in case from OK.dat's, which Windows takes for the same name"},
#endif
    };
    for (const auto& [name, why] : cases) {
        // PrintToString escapes control characters and stray bytes, so the name of a failing case
        // stays readable in the report.
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        TempDir dir;
        // A good file lies beside each bad one, which shows that one bad name stops the whole
        // publish. It is also the other half of the pair that differs only in case.
        dir.Write("release/Game/ok.dat", "ok");
        dir.Write(std::string("release/") + name, "x");
        const CommandResult result = Publisher(Quoted(dir.Native("release")));
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.output.find("cannot publish " + Shown(dir.Native("release") + "/")),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find(why), std::string::npos) << result.output;
        // A refusal must leave no list at all, or a partial one could be uploaded by mistake.
        EXPECT_FALSE(fs::exists(dir.Native("release/List.txt")));
    }
    EXPECT_EQ(Publisher("").exitCode, 2);
    EXPECT_EQ(Publisher("/nonexistent/release").exitCode, 2);
}

// A link to a file and a link to a folder are both refused by name, and no list is written. The
// targets exist, so the refusal is not about a broken link.
TEST(ReleasePublish, RefusesSymbolicLinks) {
    REQUIRE_LINKS();
    for (const bool folderLink : {false, true}) {
        TempDir dir;
        dir.Write("release/Game/ok.dat", "ok");
        dir.Write("elsewhere/file.dat", "x");
        ASSERT_TRUE(MakeLink(dir.Native(folderLink ? "elsewhere" : "elsewhere/file.dat"),
                             dir.Native("release/Game/link"),
                             folderLink ? LinkTo::Folder : LinkTo::File));
        const CommandResult result = Publisher(Quoted(dir.Native("release")));
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.output.find(Shown(dir.Native("release") + "/Game/link") +
                                     ": it is a symbolic link"),
                  std::string::npos)
            << result.output;
        EXPECT_FALSE(fs::exists(dir.Native("release/List.txt")));
    }
}

// A publisher's folder with a name beyond ASCII reaches the tool whole, on
// Windows too (where main's arguments are in the system's code page).
TEST(ReleasePublish, TakesAFolderNamedInAnyLanguage) {
    TempDir dir;
    // The Western code page 1252 has the ö but not the Japanese characters, and the Japanese 932
    // the reverse, so converting through either would damage the name. The space tests the quoting
    // too.
    const std::string folder = "J\xC3\xB6rg \xE6\x97\xA5\xE6\x9C\xAC"; // "Jörg 日本"
    dir.Write(folder + "/Game/a.dat", "a");
    const CommandResult result = Publisher(Quoted(dir.Native(folder)));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Paths in the list start below the published folder, so its own name does not appear.
    EXPECT_EQ(dir.Read(folder + "/List.txt"),
              "D#Game\r\nF#Game\\a.dat#1#" + DigestOf("a") + "\r\n");
}

// The install is compared with the release's list: files the list does not name are ignored, while
// missing or changed ones and missing folders are reported. The three exit codes are met in turn:
// 0 for a match, 1 for differences, 2 for an unusable list.
TEST(ReleasePublish, VerifyFindsEveryDifferenceOfAnInstall) {
    TempDir dir;
    MakeRelease(dir);
    ASSERT_EQ(Publisher(Quoted(dir.Native("release"))).exitCode, 0);
    // The copy brings List.txt along, which the list does not name; like the player's own file, it
    // must not count as a difference.
    fs::copy(dir.Native("release"), dir.Native("install"), fs::copy_options::recursive);
    dir.Write("install/My own file.txt", "a player's");

    CommandResult result = Publisher("--verify " + Quoted(dir.Native("release")) + " " +
                                     Quoted(dir.Native("install")));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "The install matches the release: 5 folders, 4 files\n");

    // One difference of each kind follows: a missing file, a changed file and a missing folder.
    fs::remove(dir.Native("install/Game/Data/x.txt"));
    dir.Write("install/Game/a-b/empty", "not empty");
    fs::remove_all(dir.Native("install/Game/EmptyFolder"));
    result = Publisher("--verify " + Quoted(dir.Native("release")) + " " +
                       Quoted(dir.Native("install")));
    EXPECT_EQ(result.exitCode, 1);
    // The whole output is compared, so the order counts too: folders first, then files in the
    // list's order, whatever the kind of difference.
    EXPECT_EQ(result.output, "missing folder: " + Shown("Game/EmptyFolder") +
                                 "\n"
                                 "missing file: " +
                                 Shown("Game/Data/x.txt") +
                                 "\n"
                                 "changed file: " +
                                 Shown("Game/a-b/empty") +
                                 "\n"
                                 "3 differences from the release\n");

    // A list the launcher would refuse, refused in the launcher's words.
    const std::string digest = DigestOf("x");
    dir.Write("release/List.txt", "D#Game\r\nF#Game\\\\x#1#" + digest + "\r\nF#..\\y#1#" + digest +
                                      "\r\nF#Game\\a.dat#1#" + digest + "\r\n");
    result = Publisher("--verify " + Quoted(dir.Native("release")) + " " +
                       Quoted(dir.Native("install")));
    EXPECT_EQ(result.exitCode, 2);
    // Both bad lines are reported, not just the first, with line numbers counted from 1.
    EXPECT_EQ(result.output,
              "release-publish: Invalid path on line 2 of the list: F#Game\\\\x#1#" + digest +
                  "\nrelease-publish: Path outside the install on line 3 of the list: F#..\\y#1#" +
                  digest + "\nrelease-publish: " + Shown(dir.Native("release/List.txt")) +
                  " is missing or not a valid list\n");

    fs::remove(dir.Native("release/List.txt"));
    EXPECT_EQ(
        Publisher("--verify " + Quoted(dir.Native("release")) + " " + Quoted(dir.Native("install")))
            .exitCode,
        2);
}

// The steps build on each other: the keys made first sign the list several times, and the last
// signature is then checked against a newer install, a foreign key, a changed list, an expired
// statement and no signature at all. Each part relies on the files the previous one left.
TEST(ReleasePublish, MakesKeysSignsWithGrowingNumbersAndVerifies) {
    TempDir dir;
    MakeRelease(dir);
    const std::string key = Quoted(dir.Native("keys/release.key"));
    const std::string pub = Quoted(dir.Native("keys/release.pub"));
    fs::create_directories(dir.Native("keys"));
    CommandResult result = Publisher("--keygen " + key + " " + pub);
    ASSERT_EQ(result.exitCode, 0) << result.output;
#ifdef _WIN32
    // Windows: an access list of its own with the owner's entry alone.
    // (Wine keeps no access lists of files: there it cannot be shown.)
    if (!UnderWine()) {
        // The access list points into the descriptor's memory, so only the descriptor is freed,
        // and only after the last look at the list.
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(FsPath(dir.Native("keys/release.key")).wstring().c_str(),
                                        SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &dacl, nullptr, &descriptor),
                  ERROR_SUCCESS);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(descriptor, &control, &revision);
        // The protected flag means that no entries are inherited from the folder above, which
        // could let other users in.
        EXPECT_NE(control & SE_DACL_PROTECTED, 0);
        // A null access list would mean full access for everyone, and reading its count would
        // crash.
        ASSERT_NE(dacl, nullptr);
        EXPECT_EQ(dacl->AceCount, 1);
        LocalFree(descriptor);
    }
#else
    // The mask leaves out special bits such as setgid, so exactly read and write for the owner
    // must remain.
    EXPECT_EQ(fs::status(dir.Native("keys/release.key")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    // The key is kept to show that the refused second --keygen leaves it unchanged, and to sign
    // the expired statement near the end.
    const std::string privateKey = dir.Read("keys/release.key");
    result = Publisher("--keygen " + key + " " + pub);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("never overwritten"), std::string::npos) << result.output;
    EXPECT_EQ(dir.Read("keys/release.key"), privateKey);

    const std::string release = Quoted(dir.Native("release"));
    // Without --release the tool numbers the release itself: 1 at first, then one more than the
    // signature in place. The line break in the searched text keeps "release 1" from matching
    // "release 10".
    for (const char* expected : {"release 1\n", "release 2\n"}) {
        result = Publisher("--sign " + key + " " + release);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(dir.Read("release/List.txt.sig").find(expected), std::string::npos);
    }
    // The signature in place already says 2, so an equal number is refused: it must be greater.
    // The old signature has to survive the refusal.
    result = Publisher("--sign " + key + " --release 2 " + release);
    EXPECT_NE(result.exitCode, 0) << "a number that does not grow";
    EXPECT_NE(dir.Read("release/List.txt.sig").find("release 2\n"), std::string::npos);
    // Numbers may skip, here from 2 to 10, as long as they grow.
    result = Publisher("--sign " + key + " --release 10 --expires 30 " + release);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string sig = dir.Read("release/List.txt.sig");
    EXPECT_NE(sig.find("release 10\nsigned "), std::string::npos) << sig;
    EXPECT_NE(sig.find("\nexpires "), std::string::npos) << sig;

    // What the launcher will check: a known key's signature of this very list.
    fs::copy(dir.Native("release"), dir.Native("install"), fs::copy_options::recursive);
    const std::string install = Quoted(dir.Native("install"));
    result = Publisher("--verify " + release + " " + install + " --public " + pub);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("List of files is signed: release 10"), std::string::npos)
        << result.output;
    // Nor older than the release the install applied.
    dir.Write("install/Game/TorvanielLauncher/installedRelease.txt", InstalledReleaseText(11));
    result = Publisher("--verify " + release + " " + install + " --public " + pub);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(
        result.output.find("List of files is older than the game installed (release 10 < 11)"),
        std::string::npos)
        << result.output;
    // Without this the install would still count as release 11, and the checks below could fail
    // for its age instead of the signature.
    fs::remove(dir.Native("install/Game/TorvanielLauncher/installedRelease.txt"));
    const std::string other = Quoted(dir.Native("keys/other.key"));
    const std::string otherPub = Quoted(dir.Native("keys/other.pub"));
    // The second key pair is sound in itself, but it did not sign this list.
    ASSERT_EQ(Publisher("--keygen " + other + " " + otherPub).exitCode, 0);
    result = Publisher("--verify " + release + " " + install + " --public " + otherPub);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("Signature of the list is not valid"), std::string::npos);
    // The signature file is untouched and still valid for the old bytes, so the message differs
    // from the one for a wrong key.
    dir.Write("release/List.txt", dir.Read("release/List.txt") + "D#Game\r\n");
    result = Publisher("--verify " + release + " " + install + " --public " + pub);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("List of files does not match its signature"), std::string::npos)
        << result.output;
    // Past its end, as every launcher refuses it.
    ReleaseStatement expired;
    // SignStatement is called directly, so the times can be set freely. Every other field must be
    // right, or the check would stop at another error: 12 is above the last release, and expiresAt
    // is 86400 after signedAt.
    expired.release = 12;
    expired.signedAt = 1000000000;
    expired.expiresAt = 1000086400;
    // The list was changed above, so its digest and size are taken from the file as it is now.
    const std::string list = dir.Read("release/List.txt");
    expired.listDigest = Sha256Hex(list);
    expired.listSize = list.size();
    dir.Write("release/List.txt.sig", SignStatement(privateKey, expired));
    result = Publisher("--verify " + release + " " + install + " --public " + pub);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("Signed list expired on "), std::string::npos) << result.output;
    // When a public key is given, a missing signature is a failure and not a reason to skip the
    // check.
    fs::remove(dir.Native("release/List.txt.sig"));
    result = Publisher("--verify " + release + " " + install + " --public " + pub);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("List of files is not signed"), std::string::npos);
}
