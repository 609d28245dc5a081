/*
 * Checks the file services of the platform layer against a real temporary folder: path display and
 * comparison, listing, links, removal, copying, error words, free space and the PartFile that
 * replaces a file only on commit. The services take paths with backslashes, as dir.Path gives
 * them, while the tests prepare and inspect the disk through dir.Native and std::filesystem, so a
 * service is not checked by itself alone. Where Windows and POSIX differ, each has its own branch
 * with its own expectations. Tests that need a missing permission run the call through
 * RunUnprivileged, since root would be let through. Some tests change state of the whole process,
 * such as the current folder, the file size limit or the assumed free space, and put it back
 * before they end.
 */
#include "platform/filesystem.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/unprivileged.h"
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/process.h"
#include "support/heldopen.h"
#include "support/helperprocess.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "support/testdata.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The system's own words for an error code, as FormatMessage gives them.
std::string WordsFor(DWORD code) {
    char* buffer = nullptr;
    // The system allocates the text itself and stores its address in buffer, which is why the
    // address of the pointer is passed in place of a buffer. LocalFree must release it.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                   reinterpret_cast<char*>(&buffer), 0, nullptr);
    // The pointer stays null when the system has no text for the code, and the result is then an
    // empty string.
    std::string words = buffer != nullptr ? buffer : "";
    LocalFree(buffer);
    // Cuts the full stop and line break that system messages end with. If nothing else is in the
    // text, the search gives npos, npos + 1 wraps to 0, and the result is empty.
    return words.substr(0, words.find_last_not_of(". \r\n") + 1);
}
#else
// Follows links and keeps only the permission bits. A file that cannot be examined gives 0, which
// no test here expects as a mode.
mode_t ModeOf(const std::string& native) {
    struct stat status;
    return stat(native.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}
#endif

// The seed is fixed by the caller, so a test sees the same bytes in every run and a failure can be
// repeated.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    return ::RandomBytes(random, size);
}

// Restores the working directory whatever the test did with it.
class KeepCurrentDirectory {
public:
    KeepCurrentDirectory() : saved_(fs::current_path()) {}
    // Runs on an early return from a failed ASSERT as well, so later tests in the same process do
    // not start in a folder that is about to vanish.
    ~KeepCurrentDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

} // namespace

TEST(DisplayPath, OneSeparatorTheSystemsOwn) {
    // One input and its expected form on either system. The inputs mix both separators, and each
    // system must turn them all into its own.
    struct Case {
        const char* path;
        const char* posix;
        const char* windows;
    } cases[] = {
        {"C:\\Games\\Game\\TorvanielLauncher\\Release", "C:/Games/Game/TorvanielLauncher/Release",
         "C:\\Games\\Game\\TorvanielLauncher\\Release"},
        {"\\home\\anna\\Game/Data/w.dat", "/home/anna/Game/Data/w.dat",
         "\\home\\anna\\Game\\Data\\w.dat"},
        {"Game/Data/a.dat", "Game/Data/a.dat", "Game\\Data\\a.dat"},
        {"../List.txt", "../List.txt", "..\\List.txt"},
        {"List.txt", "List.txt", "List.txt"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        EXPECT_EQ(DisplayPath(c.path), c.windows) << c.path;
#else
        EXPECT_EQ(DisplayPath(c.path), c.posix) << c.path;
#endif
    }
}

// Windows takes names that differ only in case, in any letters, for one;
// POSIX takes each as its own.
TEST(NameKey, OneNameWhereTheFileSystemTakesOne) {
    const std::pair<const char*, const char*> pairs[] = {
        {"Game\\Data\\a.pak", "game\\DATA\\A.PAK"},
        {"M\xC3\xA4rchen", "M\xC3\x84RCHEN"},     // ä and Ä
        {"\xCE\xB1\xCE\xB2", "\xCE\x91\xCE\x92"}, // αβ and ΑΒ
    };
    for (const auto& [a, b] : pairs) {
        // Compares two truth values: the keys must be equal where names ignore case and different
        // where they do not, so one line serves both systems.
        EXPECT_EQ(NameKey(a) == NameKey(b), kNamesIgnoreCase) << a;
        EXPECT_EQ(NameKey(a), NameKey(a));
    }
    EXPECT_NE(NameKey("Game\\a.pak"), NameKey("Game\\b.pak"));
    // A trailing space is part of the key.
    EXPECT_NE(NameKey("Game\\a"), NameKey("Game\\a "));
    // A name whose letters are not the same stays apart however it is cased.
    EXPECT_NE(NameKey("stra\xC3\x9F"
                      "e"),
              NameKey("STRASSE"));
}

TEST(FileExists, TrueForFilesFoldersAndLinksFalseForMissing) {
    TempDir dir;
    dir.Write("file.txt", "x");
    dir.MakeDir("folder");

    EXPECT_TRUE(FileExists(dir.Path("file.txt")));
    EXPECT_TRUE(FileExists(dir.Path("folder")));
    EXPECT_FALSE(FileExists(dir.Path("missing")));
    // A path that goes on below a plain file is simply missing, and must not be mistaken for the
    // file.
    EXPECT_FALSE(FileExists(dir.Path("file.txt\\below")));
}

TEST(CanOpenFile, OnlyReadableRegularFiles) {
    TempDir dir;
    dir.Write("empty.txt", "");
    dir.MakeDir("folder");

    EXPECT_TRUE(CanOpenFile(dir.Path("empty.txt")));
    EXPECT_FALSE(CanOpenFile(dir.Path("folder")));
    EXPECT_FALSE(CanOpenFile(dir.Path("missing.txt")));
#ifdef _WIN32
    // Windows: a device's name opens the device in any folder, never a file.
    EXPECT_FALSE(CanOpenFile(dir.Path("NUL")));
#else
    // Opening a pipe for reading normally blocks until someone opens it for writing. If
    // CanOpenFile did a plain open, this test would hang rather than fail.
    ASSERT_EQ(mkfifo(dir.Native("pipe").c_str(), 0600), 0);
    EXPECT_FALSE(CanOpenFile(dir.Path("pipe"))); // and does not wait for a writer
#endif
}

#ifdef _WIN32
// Windows: a file that another program holds without sharing cannot be
// opened, as a file without read permission cannot on POSIX.
TEST(CanOpenFile, FalseWhileAnotherProgramHoldsItAlone) {
    TempDir dir;
    dir.Write("held.txt", "x");
    {
        // A share mode of 0 denies other opens of the file until the handle is closed.
        const HANDLE alone = CreateFileW(FsPath(dir.Native("held.txt")).wstring().c_str(),
                                         GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(alone, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(CanOpenFile(dir.Path("held.txt")));
        CloseHandle(alone);
    }
    EXPECT_TRUE(CanOpenFile(dir.Path("held.txt")));
}
#else
TEST(CanOpenFile, FalseWithoutReadPermission) {
    TempDir dir;
    // The other user must be able to pass through the temporary folder. Otherwise public.txt would
    // fail too, and the result for secret.txt would prove nothing.
    fs::permissions(dir.Native(), fs::perms(0755));
    dir.Write("secret.txt", "x");
    dir.Write("public.txt", "x");
    fs::permissions(dir.Native("secret.txt"), fs::perms::none);
    fs::permissions(dir.Native("public.txt"), fs::perms(0644));

    // The answer comes back as a number, so the lambda turns it into 1 or 0.
    auto openable = [&](const char* name) {
        return RunUnprivileged([&] { return CanOpenFile(dir.Path(name)) ? 1 : 0; });
    };
    EXPECT_EQ(openable("public.txt"), 1);
    EXPECT_EQ(openable("secret.txt"), 0);
}
#endif

TEST(ListFiles, EmptyAndMissingFoldersAppendNothing) {
    TempDir dir;
    dir.MakeDir("empty");
    // ListFiles appends, so the entry already in the list must survive each call, also for a
    // folder that is missing.
    TextList list = {"kept"};
    ListFiles(dir.Path("empty"), list, true);
    ListFiles(dir.Path("missing"), list, true);
    ListFiles(dir.Path("empty"), list, false);
    EXPECT_EQ(list, TextList{"kept"});
}

TEST(ListFiles, RecursesDepthFirstInTheSystemsOrder) {
    TempDir dir;
    for (const char* name : {"a.txt", "c.txt", "e.txt", "sub/b.txt", "sub/deeper/d.txt"}) {
        dir.Write(name, name);
    }
    dir.MakeDir("sub/empty");

    // The order the system lists the entries in decides where sub's files go.
    TextList expected = {"kept"};
    const std::string root = dir.Path();
    // A plain lambda cannot name itself, so the recursive walk is held in a std::function. It
    // builds the disk path and the expected backslash path side by side.
    std::function<void(const std::string&, const std::string&)> walk =
        [&](const std::string& native, const std::string& path) {
            for (const auto& entry : fs::directory_iterator(native)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_directory()) {
                    // Goes into a folder at the point where the system lists it, so the files
                    // below it come between its neighbours, and the folder itself gets no entry.
                    walk(entry.path().string(), path + "\\" + name);
                } else {
                    expected.push_back(path + "\\" + name);
                }
            }
        };
    walk(dir.Native(), root);

    TextList recursive = {"kept"};
    ListFiles(root, recursive, true);
    EXPECT_EQ(recursive, expected);
    // The entry that was there before and five files. The empty folder adds nothing.
    EXPECT_EQ(recursive.size(), 6u);

    TextList flat;
    ListFiles(root, flat, false);
    // The order within a folder is the system's choice, so it is sorted away where order is not
    // the point.
    std::sort(flat.begin(), flat.end());
    EXPECT_EQ(flat, (TextList{root + "\\a.txt", root + "\\c.txt", root + "\\e.txt"}));

    TextList trailing;
    ListFiles(root + "\\sub\\deeper\\", trailing, false);
    // The folder is joined as given, with a separator always added. A trailing backslash therefore
    // shows up doubled in the result and is not tidied.
    EXPECT_EQ(trailing, TextList{root + "\\sub\\deeper\\\\d.txt"});
}

TEST(ListFiles, ListsLinksAsFilesAndNeverFollowsThem) {
    REQUIRE_LINKS();
    TempDir dir;
    TempDir outside;
    outside.Write("private.txt", "not ours");
    dir.Write("tree/own.txt", "x");
    ASSERT_TRUE(MakeLink(outside.Native(), dir.Native("tree/out"), LinkTo::Folder));
    // This link points to its own parent folder. A listing that followed it would go round in
    // circles, and one that followed the other link would report a file outside the tree.
    ASSERT_TRUE(MakeLink(dir.Native("tree"), dir.Native("tree/loop"), LinkTo::Folder));

    TextList list;
    ListFiles(dir.Path("tree"), list, true);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list,
              (TextList{dir.Path("tree\\loop"), dir.Path("tree\\out"), dir.Path("tree\\own.txt")}));
}

TEST(CurrentDirectory, ReadsLongPathsWholeAndChangesWithBackslashes) {
    TempDir dir;
    KeepCurrentDirectory keep; // first out: Windows removes no current folder
    // Far beyond the 260 characters of the classic limit and the first buffer.
    std::string relative;
    // Forty names of 60 letters with 39 separators make 2439 characters, each name well within
    // what a single name may have.
    for (int i = 0; i < 40; ++i) {
        relative += (i == 0 ? "" : "/") + std::string(60, static_cast<char>('a' + i % 26));
    }
    std::string made = dir.Path();
    // MakeDirectory makes one level only, so the path grows name by name. The loop ends when no
    // separator is left: the last name is taken to the end of the string, and at becomes npos.
    for (std::string::size_type at = 0; at != std::string::npos;) {
        const std::string::size_type next = relative.find('/', at);
        made += "\\" + relative.substr(at, next == std::string::npos ? next : next - at);
        ASSERT_TRUE(MakeDirectory(made)) << made.size();
        at = next == std::string::npos ? next : next + 1;
    }

#ifdef _WIN32
    // Windows without long paths (Wine too): the current folder has room
    // for MAX_PATH characters. A longer one is refused and the current
    // folder stays; files below it are still reached by their full paths
    // (above).
    if (!SystemTakesLongCurrentDirectories()) {
        const std::string before = CurrentDirectory();
        EXPECT_FALSE(ChangeDirectory(dir.Path(relative)));
        EXPECT_EQ(CurrentDirectory(), before);
    } else {
        ASSERT_TRUE(ChangeDirectory(dir.Path(relative)));
        EXPECT_EQ(CurrentDirectory(), dir.Path(relative));
        ASSERT_TRUE(ChangeDirectory(dir.Path()));
    }
    // Up to the last characters the buffer has room for, past the 248 from
    // which paths of other calls take the prefix.
    std::string fits = dir.Path();
    // Adds a separator and up to 40 letters until at least 250 characters are reached. From 209 it
    // lands on 250. From 230 it adds 1 + 20 and lands on 251. Both leave room within MAX_PATH.
    while (fits.size() < 250) {
        fits += "\\" + std::string(std::min<std::size_t>(250 - fits.size(), 40), 'f');
        ASSERT_TRUE(MakeDirectory(fits));
    }
    ASSERT_TRUE(ChangeDirectory(fits));
    EXPECT_EQ(CurrentDirectory(), fits);
    // A failed change must leave the current folder where it was.
    EXPECT_FALSE(ChangeDirectory(dir.Path("missing")));
    EXPECT_EQ(CurrentDirectory(), fits);
    // The file lies deeper than the current folder may be on some systems, so it is written and
    // read by its full path.
    const std::string deep = dir.Path(relative) + "\\deep.txt";
    EXPECT_TRUE(WriteFileReplacing(deep, "far down"));
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(deep, bytes));
    EXPECT_EQ(bytes, "far down");
#else
    ASSERT_TRUE(ChangeDirectory(dir.Path(relative)));
    const std::string current = CurrentDirectory();
    // The relative part alone has 2439 characters, so a shorter result would mean the path was
    // cut.
    EXPECT_GT(current.size(), 2400u);
    EXPECT_EQ(current, dir.Path(relative));
    // The system gives the folder with slashes, and the service must hand it back with backslashes
    // only, as its other paths are.
    EXPECT_EQ(current.find('/'), std::string::npos);
    EXPECT_FALSE(ChangeDirectory(dir.Path("missing")));
    EXPECT_EQ(CurrentDirectory(), current);
#endif
}

TEST(FolderAndFileServices, MakeRemoveAndRename) {
    TempDir dir;
    EXPECT_TRUE(MakeDirectory(dir.Path("one")));
    EXPECT_TRUE(fs::is_directory(dir.Native("one")));
    EXPECT_FALSE(MakeDirectory(dir.Path("one")));        // already there
    EXPECT_FALSE(MakeDirectory(dir.Path("two\\three"))); // one level only

    dir.Write("file.txt", "x");
    dir.Write("target.txt", "kept");
    EXPECT_TRUE(RemoveFile(dir.Path("file.txt")));
    EXPECT_FALSE(fs::exists(dir.Native("file.txt")));
    EXPECT_FALSE(RemoveFile(dir.Path("file.txt")));
    // RemoveFile is for files and links. A real folder is refused even when it is empty.
    EXPECT_FALSE(RemoveFile(dir.Path("one")));
    EXPECT_TRUE(fs::is_directory(dir.Native("one")));

    dir.Write("new.txt", "new");
    // The target exists already, so this also checks that a rename replaces it and does not fail.
    EXPECT_TRUE(RenameFileOver(dir.Path("new.txt"), dir.Path("target.txt")));
    EXPECT_EQ(dir.Read("target.txt"), "new");
    EXPECT_FALSE(fs::exists(dir.Native("new.txt")));
    // The source was moved away by the rename above, so a second one has nothing to move.
    EXPECT_FALSE(RenameFileOver(dir.Path("new.txt"), dir.Path("target.txt")));
}

TEST(RemoveDirectoryRecursively, RemovesTheTreeAndOnlyARealFolder) {
    TempDir dir;
    dir.Write("tree/a.txt", "a");
    dir.Write("tree/sub/deeper/b.txt", "b");
    dir.MakeDir("tree/sub/empty");
    EXPECT_TRUE(RemoveDirectoryRecursively(dir.Path("tree")));
    EXPECT_FALSE(fs::exists(dir.Native("tree")));

    dir.Write("plain", "x");
    // The plain file is refused and left alone, as its bytes below show. A missing folder is a
    // failure as well, not a success with nothing to do.
    EXPECT_FALSE(RemoveDirectoryRecursively(dir.Path("plain")));
    EXPECT_FALSE(RemoveDirectoryRecursively(dir.Path("missing")));
    EXPECT_EQ(dir.Read("plain"), "x");
}

TEST(RemoveDirectoryRecursively, NeverRemovesWhatLinksLeadTo) {
    REQUIRE_LINKS();
    TempDir dir;
    TempDir outside;
    outside.Write("keep/save.dat", "player's");
    dir.Write("tree/a.txt", "a");
    dir.MakeDir("tree/sub");
    // One link to a folder deep in the tree and one to a file near its top. Removal must delete
    // both links without entering the first, or the save in the other folder would be lost.
    ASSERT_TRUE(MakeLink(outside.Native("keep"), dir.Native("tree/sub/link"), LinkTo::Folder));
    ASSERT_TRUE(
        MakeLink(outside.Native("keep/save.dat"), dir.Native("tree/file-link"), LinkTo::File));

    EXPECT_TRUE(RemoveDirectoryRecursively(dir.Path("tree")));
    EXPECT_FALSE(fs::exists(dir.Native("tree")));
    EXPECT_EQ(outside.Read("keep/save.dat"), "player's");

    // A link to a folder is not a real folder: it stays, and so does its target.
    ASSERT_TRUE(MakeLink(outside.Native("keep"), dir.Native("folder-link"), LinkTo::Folder));
    EXPECT_FALSE(RemoveDirectoryRecursively(dir.Path("folder-link")));
    EXPECT_TRUE(IsLinkToFolder(dir.Path("folder-link")));
    EXPECT_EQ(outside.Read("keep/save.dat"), "player's");
}

// Files and links: the link goes, what it points to stays.
TEST(Links, AreRemovedAsFilesAndNeverFollowed) {
    REQUIRE_LINKS();
    TempDir dir;
    dir.Write("target.txt", "kept");
    dir.MakeDir("folder");
    ASSERT_TRUE(MakeLink(dir.Native("target.txt"), dir.Native("link.txt"), LinkTo::File));
    ASSERT_TRUE(MakeLink(dir.Native("nowhere"), dir.Native("dangling"), LinkTo::File));
    ASSERT_TRUE(MakeLink(dir.Native("folder"), dir.Native("folder-link"), LinkTo::Folder));

    // The link itself exists, though its target does not. CanOpenFile does follow a link to a
    // file, so it says yes for link.txt and no for the dangling one.
    EXPECT_TRUE(FileExists(dir.Path("dangling")));
    EXPECT_TRUE(CanOpenFile(dir.Path("link.txt")));
    EXPECT_FALSE(CanOpenFile(dir.Path("dangling")));
    EXPECT_TRUE(IsLinkToFolder(dir.Path("folder-link")));
    EXPECT_FALSE(IsLinkToFolder(dir.Path("link.txt")));
    EXPECT_FALSE(IsLinkToFolder(dir.Path("folder")));
    EXPECT_FALSE(IsDirectory(dir.Path("folder-link")));
    FileStamp stamp;
    // The stamp describes the link and not its target, which is why it is not regular although
    // target.txt is.
    ASSERT_TRUE(ReadFileStamp(dir.Path("link.txt"), stamp));
    EXPECT_FALSE(stamp.regular);

    EXPECT_TRUE(RemoveFile(dir.Path("link.txt")));
    EXPECT_TRUE(RemoveFile(dir.Path("dangling")));
    EXPECT_TRUE(RemoveFile(dir.Path("folder-link")));
    EXPECT_EQ(dir.Read("target.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(dir.Native("folder")));
    // Only target.txt and folder remain, so the three links are gone and nothing was added.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Native()), fs::directory_iterator()), 2);
}

TEST(RemoveDirectoryRecursively, LeavesWhatCannotBeRemovedAndTheFoldersHoldingIt) {
    TempDir dir;
#ifdef _WIN32
    // Windows: a file in use (a running game's DLL) cannot be deleted, and
    // the folder that holds it stays.
    dir.Write("tree/gone.txt", "x");
    dir.Write("tree/other/gone.txt", "x");
    dir.Write("tree/held/in-use.dll", "x");
    {
        const HeldOpen inUse(dir.Native("tree/held/in-use.dll"));
        EXPECT_FALSE(RemoveDirectoryRecursively(dir.Path("tree")));
    }
#else
    // On POSIX, deleting a file needs write permission on its folder, not on the file. The folders
    // are opened to everyone so that tree/held alone stands in the way.
    fs::permissions(dir.Native(), fs::perms(0777));
    dir.Write("tree/gone.txt", "x");
    dir.Write("tree/other/gone.txt", "x");
    dir.Write("tree/held/in-use.dll", "x");
    fs::permissions(dir.Native("tree"), fs::perms(0777));
    fs::permissions(dir.Native("tree/other"), fs::perms(0777));
    if (!RunningAsRoot()) {
        // The folder loses its write permission, also for its owner, so the file in it cannot be
        // deleted.
        fs::permissions(dir.Native("tree/held"), fs::perms(0555));
    } else {
        // tree/held stays root's and closed to nobody.
        for (const char* path : {"tree", "tree/gone.txt", "tree/other", "tree/other/gone.txt"}) {
            ASSERT_EQ(lchown(dir.Native(path).c_str(), kNobody, kNobody), 0);
        }
    }
    // The result is false because something stayed, yet the checks below show that the rest of the
    // tree was removed. One failure must not stop the work on the neighbours.
    EXPECT_EQ(RunUnprivileged([&] { return RemoveDirectoryRecursively(dir.Path("tree")) ? 1 : 0; }),
              0);
    // Gives the owner write access again, so that the folder can be emptied afterwards.
    fs::permissions(dir.Native("tree/held"), fs::perms::owner_all, fs::perm_options::add);
#endif
    EXPECT_TRUE(fs::exists(dir.Native("tree/held/in-use.dll")));
    EXPECT_FALSE(fs::exists(dir.Native("tree/gone.txt")));
    EXPECT_FALSE(fs::exists(dir.Native("tree/other")));
}

TEST(LastSystemError, SaysWhyACallFailed) {
    TempDir dir;
#ifdef _WIN32
    // Windows' own words (Wine's differ from Windows' in places): what
    // matters is that they are the words for the call that failed.
    dir.Write("held/file.dat", "x");
    {
        const HeldOpen inUse(dir.Native("held/file.dat"));
        EXPECT_FALSE(RemoveFile(dir.Path("held\\file.dat")));
        // The words belong to the latest failed call, so they are read before another call can
        // replace them.
        EXPECT_EQ(LastSystemError(), WordsFor(ERROR_SHARING_VIOLATION));
    }
    dir.MakeDir("folder");
    EXPECT_FALSE(RemoveFile(dir.Path("folder")));
    EXPECT_EQ(LastSystemError(), WordsFor(ERROR_DIRECTORY));
    EXPECT_FALSE(MakeDirectory(dir.Path("missing\\below")));
    EXPECT_EQ(LastSystemError(), WordsFor(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(LastSystemError().empty());
#else
    dir.Write("held/file.dat", "x");
    // Others may enter the folder but not write in it, so the deletion is denied and not reported
    // as a missing file.
    fs::permissions(dir.Native("held"), fs::perms(0755));
    // The words are compared inside the lambda, since only a number comes back from it.
    EXPECT_EQ(RunUnprivileged([&] {
                  return !RemoveFile(dir.Path("held\\file.dat")) &&
                                 LastSystemError() == "Permission denied"
                             ? 1
                             : 0;
              }),
              1);
    dir.MakeDir("folder");
    EXPECT_FALSE(RemoveFile(dir.Path("folder")));
    EXPECT_EQ(LastSystemError(), "Is a directory");
    EXPECT_FALSE(MakeDirectory(dir.Path("missing\\below")));
    EXPECT_EQ(LastSystemError(), "No such file or directory");
#endif
}

TEST(StampReader, GivesWhatReadFileStampGivesFolderAfterFolder) {
    TempDir dir;
    dir.Write("a/one.dat", "1");
    dir.Write("a/two.dat", "22");
    dir.Write("b/three.dat", "333");
    dir.MakeDir("a/sub");
    // Without links the path a\link.dat is simply missing, and both ways of reading must then
    // agree on that.
    if (LinksWork()) {
        ASSERT_TRUE(MakeLink(dir.Native("b/three.dat"), dir.Native("a/link.dat"), LinkTo::File));
    }
    // One reader serves the whole list, so anything it keeps from one folder must not leak into
    // the next. The order stays in a, moves to b, returns to a, asks for a missing file and a
    // missing folder, and then goes to b again.
    StampReader reader;
    for (const char* path : {"a\\one.dat", "a\\two.dat", "a\\sub", "a\\link.dat", "b\\three.dat",
                             "a\\one.dat", "a\\missing.dat", "c\\missing.dat", "b\\three.dat"}) {
        FileStamp expected;
        FileStamp got;
        const bool exists = ReadFileStamp(dir.Path(path), expected);
        EXPECT_EQ(reader.Read(dir.Path(path), got), exists) << path;
        // A stamp is compared only where the file exists. After a failure only the agreement of
        // the two answers matters.
        if (exists) {
            EXPECT_EQ(got, expected) << path;
        }
    }
}

TEST(ShareFileOver, GivesTheTargetTheSourcesBytesAndEachNameLivesOnAlone) {
    TempDir dir;
    dir.Write("list", "the list");
    dir.Write("kept", "an older list");
    // The source name is removed right afterwards, and the target must still hold the bytes. The
    // second round goes the other way, to a name that does not exist at that moment.
    EXPECT_TRUE(ShareFileOver(dir.Path("list"), dir.Path("kept")));
    EXPECT_TRUE(RemoveFile(dir.Path("list")));
    EXPECT_EQ(dir.Read("kept"), "the list");
    EXPECT_TRUE(ShareFileOver(dir.Path("kept"), dir.Path("list")));
    EXPECT_TRUE(RemoveFile(dir.Path("list")));
    EXPECT_EQ(dir.Read("kept"), "the list");

    EXPECT_FALSE(ShareFileOver(dir.Path("missing"), dir.Path("kept")));
    dir.MakeDir("folder");
    EXPECT_FALSE(ShareFileOver(dir.Path("kept"), dir.Path("folder")));
    EXPECT_EQ(dir.Read("kept"), "the list");
    // The names kept and folder are left. The failed calls have left no helper file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Native("")), fs::directory_iterator()), 2);
}

TEST(CopyFileOver, CopiesBytesAndPermissionBitsOverTheTarget) {
    TempDir dir;
    // The odd 17 bytes leave a short last piece for any round buffer size, so a copy that drops or
    // pads its tail is noticed.
    const std::string big = RandomBytes(3 * 1024 * 1024 + 17, 1);
    dir.Write("program", big);
    dir.Write("notes.txt", "notes");
#ifndef _WIN32
    // A new file under the common mask 022 would get 0644 or 0755. Neither equals these modes, so
    // a match below shows that the bits were copied.
    fs::permissions(dir.Native("program"), fs::perms(0750));
    fs::permissions(dir.Native("notes.txt"), fs::perms(0604));
#endif
    dir.Write("copy/program", "old and longer than nothing");

    EXPECT_TRUE(CopyFileOver(dir.Path("program"), dir.Path("copy\\program")));
    EXPECT_TRUE(CopyFileOver(dir.Path("notes.txt"), dir.Path("copy\\notes.txt")));
    EXPECT_EQ(dir.Read("copy/program"), big);
    EXPECT_EQ(dir.Read("copy/notes.txt"), "notes");
#ifndef _WIN32
    EXPECT_EQ(ModeOf(dir.Native("copy/program")), 0750u);
    EXPECT_EQ(ModeOf(dir.Native("copy/notes.txt")), 0604u);
#endif

    // A link in the target's place is replaced, not written through.
    dir.Write("elsewhere.txt", "untouched");
    // Where links cannot be made, a plain file takes the place, so that the entry count at the end
    // is the same.
    if (LinksWork()) {
        ASSERT_TRUE(
            MakeLink(dir.Native("elsewhere.txt"), dir.Native("copy/linked.txt"), LinkTo::File));
    } else {
        dir.Write("copy/linked.txt", "a file where the link would be");
    }
    EXPECT_TRUE(CopyFileOver(dir.Path("notes.txt"), dir.Path("copy\\linked.txt")));
    EXPECT_EQ(dir.Read("elsewhere.txt"), "untouched");
    EXPECT_EQ(dir.Read("copy/linked.txt"), "notes");
    EXPECT_FALSE(fs::is_symlink(dir.Native("copy/linked.txt")));

    // Failures leave the target as it was and no scraps behind.
    EXPECT_FALSE(CopyFileOver(dir.Path("missing"), dir.Path("copy\\notes.txt")));
    // A folder as the source must fail before the target is touched. The next two calls fail at
    // the target's side: a folder is in its place, or its own folder is missing.
    EXPECT_FALSE(CopyFileOver(dir.Path("copy"), dir.Path("copy\\notes.txt")));
    dir.MakeDir("copy/folder");
    EXPECT_FALSE(CopyFileOver(dir.Path("notes.txt"), dir.Path("copy\\folder")));
    EXPECT_FALSE(CopyFileOver(dir.Path("notes.txt"), dir.Path("nowhere\\notes.txt")));
    EXPECT_EQ(dir.Read("copy/notes.txt"), "notes");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.Native("copy"))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 4u); // program, notes.txt, linked.txt, folder
}

TEST(ReadFileChunks, DeliversTheWholeFileInBoundedPieces) {
    TempDir dir;
    const std::string big = RandomBytes(5 * 1024 * 1024 + 3, 2);
    dir.Write("big.bin", big);
    dir.Write("empty.bin", "");
    dir.MakeDir("folder");

    std::string got;
    std::size_t largest = 0;
    EXPECT_TRUE(ReadFileChunks(dir.Path("big.bin"), [&](const unsigned char* data, std::size_t n) {
        // Pieces are joined in the order they arrive, so the comparison below checks order as well
        // as content.
        got.append(reinterpret_cast<const char*>(data), n);
        largest = std::max(largest, n);
    }));
    EXPECT_EQ(got, big);
    // No piece may exceed 1 MiB, so this file of 5 MiB and 3 bytes takes at least six calls.
    EXPECT_LE(largest, 1024u * 1024u);

    std::size_t calls = 0;
    EXPECT_TRUE(
        ReadFileChunks(dir.Path("empty.bin"), [&](const unsigned char*, std::size_t) { ++calls; }));
    // An empty file succeeds without a call. A caller can tell it from an unreadable one only by
    // the returned value.
    EXPECT_EQ(calls, 0u);
    EXPECT_FALSE(ReadFileChunks(dir.Path("folder"), [&](const unsigned char*, std::size_t) {}));
    EXPECT_FALSE(ReadFileChunks(dir.Path("missing"), [&](const unsigned char*, std::size_t) {}));
}

TEST(PartFile, TakesTheTargetsPlaceOnlyWhenCommittedWhole) {
    TempDir dir;
    dir.Write("data/file.dat", "the old bytes");
    const std::string big = RandomBytes(300 * 1024 + 5, 3);
    {
        PartFile part(dir.Path("data\\file.dat"));
        ASSERT_TRUE(part.IsOpen());
        // The 307205 bytes go in as four pieces of 70000 and one of 27205, which is what the
        // minimum below is for.
        for (std::size_t at = 0; at < big.size(); at += 70000) {
            ASSERT_TRUE(part.Write(big.data() + at, std::min<std::size_t>(70000, big.size() - at)));
        }
        // Until the commit the target is the old file. On Linux the part has
        // no name a listing would show; on Windows it is a named file beside
        // the target.
        EXPECT_EQ(dir.Read("data/file.dat"), "the old bytes");
#ifdef _WIN32
        const std::size_t listed = 2;
#else
        const std::size_t listed = 1;
#endif
        EXPECT_EQ(
            std::distance(fs::directory_iterator(dir.Native("data")), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(listed));
        EXPECT_TRUE(part.Commit());
        EXPECT_FALSE(part.Commit()); // once only
    }
    EXPECT_EQ(dir.Read("data/file.dat"), big);
#ifndef _WIN32
    // The mask can only be read by setting a new one, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // A committed file gets the permissions of any newly made file, for example 0644 under a mask
    // of 022, and not those of a private temporary file.
    EXPECT_EQ(ModeOf(dir.Native("data/file.dat")), 0666u & ~mask);
#endif

    // Never committed: the target stays, nothing else is left.
    {
        // The destructor runs without a commit and must drop what was written.
        PartFile part(dir.Path("data\\file.dat"));
        ASSERT_TRUE(part.Write("new", 3));
    }
    EXPECT_EQ(dir.Read("data/file.dat"), big);
    {
        PartFile part(dir.Path("data\\fresh.dat"));
        ASSERT_TRUE(part.IsOpen());
        EXPECT_TRUE(part.Commit()); // nothing written: an empty file
    }
    EXPECT_EQ(dir.Read("data/fresh.dat"), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Native("data")), fs::directory_iterator()),
              2);

    // No folder to write in.
    PartFile nowhere(dir.Path("missing\\file.dat"));
    EXPECT_FALSE(nowhere.IsOpen());
    EXPECT_FALSE(nowhere.Write("x", 1));
    EXPECT_FALSE(nowhere.Commit());
    EXPECT_FALSE(fs::exists(dir.Native("missing")));
}

// A kept part outlives its object and goes on after the bytes it is told
// to keep; more than it holds, and it starts from nothing.
// A large file that a commit replaces is freed after the commit, on
// another thread; nothing of it stays beside the new file.
TEST(PartFile, ALargeReplacedFileGoesAfterTheCommit) {
    TempDir dir;
    dir.Write("big.pak", "");
    // Sparse: as large as a replaced archive, without writing one.
    std::filesystem::resize_file(dir.Native("big.pak"), 200u << 20);
    // Another name of it: the file itself, and where a reader sees it.
    std::filesystem::create_hard_link(dir.Native("big.pak"), dir.Native("reader"));
    PartFile part(dir.Path("big.pak"));
    ASSERT_TRUE(part.Write("new", 3));
    ASSERT_TRUE(part.Commit());
    EXPECT_EQ(dir.Read("big.pak"), "new");
    const auto others = [&dir] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Native())) {
            const std::string name = entry.path().filename().string();
            if (name != "big.pak" && name != "reader") {
                names.push_back(name);
            }
        }
        return names;
    };
    // The freeing runs beside this thread, so the loop polls every 10 ms and gives up after 500
    // rounds, about 5 seconds. It ends as soon as no other name is left.
    for (int i = 0; i < 500 && !others().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(others(), std::vector<std::string>());
    EXPECT_EQ(std::filesystem::file_size(dir.Native("reader")), 200u << 20);
}

TEST(PartFile, AKeptPartGoesOnWhereItWasLeft) {
    TempDir dir;
    dir.Write("data/file.dat", "the old bytes");
    const std::string target = dir.Path("data\\file.dat");
    const std::string kept = dir.Path("data\\file.dat.part");
    {
        // Unlike a plain PartFile, this one writes under the name given as kept. The object goes
        // at the end of the block without a commit, and the file must still be there.
        std::unique_ptr<PartFile> part = PartFile::Kept(target, kept, 0);
        ASSERT_TRUE(part->IsOpen());
        EXPECT_EQ(part->KeptBytes(), 0u);
        ASSERT_TRUE(part->Write("first half, and more", 20));
        EXPECT_TRUE(part->Sync());
    }
    EXPECT_EQ(dir.Read("data/file.dat.part"), "first half, and more");
    const struct {
        // The bytes to keep, the bytes really kept, what is written next and the file that
        // results. The first half has 20 bytes. Keeping 11 leaves "first half," and the new text
        // follows there, while 99 is more than 20, so nothing is kept.
        std::uint64_t keep;
        std::uint64_t kept;
        std::string written;
        const char* then;
    } cases[] = {
        {11, 11, " second half", "first half, second half"}, // past what is kept: cut
        {99, 0, "second half", "second half"},               // told to keep more than is there
    };
    for (const auto& c : cases) {
        // The case before this one changed the part, so it is written anew each time.
        dir.Write("data/file.dat.part", "first half, and more");
        std::unique_ptr<PartFile> part = PartFile::Kept(target, kept, c.keep);
        EXPECT_EQ(part->KeptBytes(), c.kept);
        ASSERT_TRUE(part->Write(c.written.data(), c.written.size()));
        // Closes the part before it is read back, so that the written bytes are in the file and no
        // handle is in the way.
        part.reset();
        EXPECT_EQ(dir.Read("data/file.dat.part"), c.then);
    }
    {
        // The part now holds "second half". Five bytes are kept at first and then given up by
        // Restart. Without that the committed file would read "seconwhole".
        std::unique_ptr<PartFile> part = PartFile::Kept(target, kept, 5);
        ASSERT_TRUE(part->Restart());
        EXPECT_EQ(part->KeptBytes(), 0u);
        ASSERT_TRUE(part->Write("whole", 5));
        EXPECT_TRUE(part->Commit());
    }
    EXPECT_EQ(dir.Read("data/file.dat"), "whole");
    // The commit gave the part the target's name, so the kept name is free again.
    EXPECT_FALSE(fs::exists(dir.Native("data/file.dat.part")));
    {
        std::unique_ptr<PartFile> part = PartFile::Kept(target, kept, 0);
        ASSERT_TRUE(part->Write("dropped", 7));
        // Letting the object go would leave a kept part on disk. Discard is what removes it, and
        // the target stays as it was.
        part->Discard();
    }
    EXPECT_FALSE(fs::exists(dir.Native("data/file.dat.part")));
    EXPECT_EQ(dir.Read("data/file.dat"), "whole");
}

TEST(FreeSpace, SaysWhatTheVolumeHoldsUnlessTestsAssumeIt) {
    TempDir dir;
    std::uint64_t free = 0;
    ASSERT_TRUE(FreeSpace(dir.Path(), free));
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(FreeSpace(dir.Path("missing\\folder"), free));
    // The assumed value is shared by the whole process and replaces the real question, so even a
    // folder that does not exist gets an answer.
    AssumeFreeSpaceForTests(12345);
    EXPECT_TRUE(FreeSpace(dir.Path("missing\\folder"), free));
    EXPECT_EQ(free, 12345u);
    // Takes the assumption back. Without this, later tests in the same process would also be told
    // 12345.
    AssumeFreeSpaceForTests(std::nullopt);
    EXPECT_FALSE(FreeSpace(dir.Path("missing\\folder"), free));
}

// A launcher killed while it writes leaves no part behind: on Linux the
// part has no name, on Windows the system deletes the part, marked for
// deletion until its commit, with its last handle.
TEST(PartFile, AProgramKilledWhileWritingLeavesNoPart) {
    TempDir dir;
    dir.Write("data/file.dat", "the old bytes");
    // The process number in the name keeps test runs that go on side by side from mistaking each
    // other's helper for their own.
    const std::string name = "part-writer-" + std::to_string(CurrentProcessId()) + ".exe";
    InstallHelper(dir.Native(name), "part", dir.Path("data\\file.dat"));
    ASSERT_TRUE(StartProgram(dir.Path(name)));
    // Waits until the helper has left its record, which says that it has written to the part.
    // Killed earlier, it might have had no part to leave behind.
    const HelperRecord record = AwaitRecord(dir.Native(name));
    EXPECT_EQ(record.Get("written"), "1");
    ASSERT_TRUE(KillProcess(record.Pid()));
    // A killed process may take a moment to go, and its handles with it. Looking into the folder
    // before that could still show the part on Windows.
    AwaitGone(record.Pid(), name);
    EXPECT_EQ(dir.Read("data/file.dat"), "the old bytes");
    // Only file.dat is there, with its old bytes.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Native("data")), fs::directory_iterator()),
              1);
}

#ifndef _WIN32
// (Windows: no way here to make a write fail as a full disk does; Wine has
// no file-size limit.)
TEST(PartFile, AFailedWriteFailsTheCommitAndKeepsTheTarget) {
    TempDir dir;
    dir.Write("file.dat", "kept");
    // A file size limit makes the write fail as a full disk would.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    // Each result starts as the opposite of what is expected. The checks wait until the limit and
    // the signal are restored, because an early return would leave both changed for later tests.
    bool wroteFirst = false;
    bool wroteTooMuch = true;
    bool committed = true;
    {
        PartFile part(dir.Path("file.dat"));
        wroteFirst = part.Write("fits", 4);
        // The 4 bytes before and these 8192 together pass the limit of 4096.
        const std::string tooMuch(8192, 'x');
        wroteTooMuch = part.Write(tooMuch.data(), tooMuch.size());
        // The commit has to remember the failed write. If it looked only at its own steps, a
        // cut-off file would replace the good one.
        committed = part.Commit();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_TRUE(wroteFirst);
    EXPECT_FALSE(wroteTooMuch);
    EXPECT_FALSE(committed);
    EXPECT_EQ(dir.Read("file.dat"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Native()), fs::directory_iterator()), 1);
}
#endif

// Every service on paths in any language and deeper than the classic 260
// characters: on Windows the wide calls and the "\\?\" prefix carry them,
// where the old code-page calls with their 260-byte buffers failed a player
// named Jörg, or one whose install lies deep.
TEST(Paths, InAnyLanguageAndDeeperThan260Characters) {
    const std::string unicode = "Users\\J\xC3\xB6rg \xE6\x97\xA5\xE6\x9C\xAC\\Games"; // "Jörg 日本"
    std::string deep;
    // Six names of 60 letters and five separators make 365 characters, so the path passes 260 even
    // before the temporary folder is added in front.
    for (int i = 0; i < 6; ++i) {
        deep += (i == 0 ? "" : "\\") + std::string(60, static_cast<char>('k' + i));
    }
    for (const std::string& below : {unicode, deep}) {
        SCOPED_TRACE(below.size());
        TempDir dir;
        std::string folder = dir.Path();
        // Makes the folders one level at a time, since MakeDirectory does not make missing
        // parents.
        for (std::string::size_type at = 0; at != std::string::npos;) {
            const std::string::size_type next = below.find('\\', at);
            folder += "\\" + below.substr(at, next == std::string::npos ? next : next - at);
            ASSERT_TRUE(MakeDirectory(folder)) << folder;
            at = next == std::string::npos ? next : next + 1;
        }
        const std::string file = folder + "\\\xC3\x85ngstr\xC3\xB6m.dat"; // "Ångström.dat"
        ASSERT_TRUE(WriteFileReplacing(file, "bytes"));
        EXPECT_TRUE(FileExists(file));
        EXPECT_TRUE(CanOpenFile(file));
        FileStamp stamp;
        ASSERT_TRUE(ReadFileStamp(file, stamp));
        // The five bytes of "bytes".
        EXPECT_EQ(stamp.size, 5);
        EXPECT_TRUE(stamp.regular);
        const std::vector<FolderEntry> entries = ListFolder(folder);
        ASSERT_EQ(entries.size(), 1u);
        // The name comes back in the same UTF-8 bytes it was made with.
        EXPECT_EQ(entries[0].name, "\xC3\x85ngstr\xC3\xB6m.dat");
        TextList listed;
        ListFiles(dir.Path(), listed, true);
        // The copies are made after this point, so the whole tree holds a single file, and its
        // path must match the one it was written by.
        EXPECT_EQ(listed, TextList{file});

        ASSERT_TRUE(CopyFileOver(file, folder + "\\copy.dat"));
        ASSERT_TRUE(ShareFileOver(file, folder + "\\shared.dat"));
        ASSERT_TRUE(RenameFileOver(folder + "\\copy.dat", folder + "\\renamed.dat"));
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(folder + "\\renamed.dat", bytes));
        EXPECT_EQ(bytes, "bytes");
        // Asks for the first 3 bytes only and replaces what the string held before.
        ASSERT_TRUE(ReadFileStart(folder + "\\shared.dat", 3, bytes));
        EXPECT_EQ(bytes, "byt");
        EXPECT_TRUE(RemoveFile(folder + "\\shared.dat"));
        EXPECT_TRUE(IsDirectory(folder));

        // The first name below the temporary folder, "Users" in one round and sixty times "k" in
        // the other. Removing it has to go down the whole chain and take the two files still at
        // its end.
        const std::string top = dir.Path() + "\\" + below.substr(0, below.find('\\'));
        EXPECT_TRUE(RemoveDirectoryRecursively(top));
        EXPECT_FALSE(FileExists(top));
    }
}
