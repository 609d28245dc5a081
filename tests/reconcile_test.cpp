#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QStringListModel>
#include <QTimer>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/unprivileged.h"
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "filelist/sha256.h"
#include "filelist/verifiedrecord.h"
#include "support/links.h"
#include "support/testdata.h"
#include "support/windowfixture.h"
#include "update/reconciliation.h"

namespace fs = std::filesystem;

namespace {

std::string Native(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Counts every processEvents() call, and what the progress line said then:
// the event posts itself again each time it is delivered.
class EventPointCounter : public QObject {
public:
    explicit EventPointCounter(QLabel* label) : label_(label) { Post(); }
    std::vector<std::string> seen;

protected:
    bool event(QEvent* event) override {
        if (event->type() != kType) {
            return QObject::event(event);
        }
        seen.push_back(label_->text().toStdString());
        Post();
        return true;
    }

private:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 7);
    void Post() { QCoreApplication::postEvent(this, new QEvent(kType)); }
    QLabel* label_;
};

} // namespace

class ReconcileTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Window(); // now in Game\TorvanielLauncher\Release
        Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", "installed launcher");
    }

    // A file as the server has it; `installed` puts the same bytes on disk.
    void Publish(const std::string& path, const std::string& bytes, bool installed = true) {
        records_.push_back("F#" + path + "#" + std::to_string(bytes.size()) + "#" +
                           DigestOf(bytes));
        if (installed) {
            Install(path, bytes);
        }
        // Every folder on the way is listed, parents first.
        for (const std::string& folder : ParentFolders(path)) {
            AddDirectory(folder);
        }
    }
    void AddDirectory(const std::string& path) {
        if (std::find(directories_.begin(), directories_.end(), path) == directories_.end()) {
            directories_.push_back(path);
        }
    }
    void Install(const std::string& path, const std::string& bytes) {
        dir_.Write(Native(path), bytes);
    }
    bool OnDisk(const std::string& path) const { return fs::exists(dir_.Native(Native(path))); }

    void WriteList(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\r\n";
        }
        dir_.Write("Game/TorvanielLauncher/List.txt", text);
    }
    std::vector<std::string> ListLines() const {
        std::vector<std::string> lines;
        for (const std::string& d : directories_) {
            lines.push_back("D#" + d);
        }
        lines.insert(lines.end(), records_.begin(), records_.end());
        return lines;
    }

    Reconciliation Run() {
        if (!fs::exists(dir_.Native("Game/TorvanielLauncher/List.txt"))) {
            WriteList(ListLines());
        }
        Window().FlushLog(true);
        logBefore_ = Window().logModel->rowCount();
        const Reconciliation result = Window().ReconcileLocalFiles();
        Window().FlushLog(true);
        return result;
    }

    // The lines the pass logged, oldest first, without their time stamps.
    std::vector<std::string> Logged() {
        const QStringList rows = Window().logModel->stringList();
        std::vector<std::string> lines;
        for (int i = rows.size() - logBefore_ - 1; i >= 0; --i) {
            lines.push_back(rows[i].toStdString().substr(11));
        }
        return lines;
    }
    int CountLogged(const std::string& prefix) {
        int count = 0;
        for (const std::string& line : Logged()) {
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }
    std::vector<std::string> Queued() {
        std::vector<std::string> paths;
        for (const DownloadEntry& entry : Window().downloadQueue) {
            paths.push_back(entry.path);
        }
        return paths;
    }

    std::vector<std::string> directories_;
    std::vector<std::string> records_;
    int logBefore_ = 0;
};

TEST_F(ReconcileTest, AnInstallEqualToTheListIsLeftAlone) {
    for (bool gameRunning : {false, true}) {
        SCOPED_TRACE(gameRunning);
        records_.resize(1); // the launcher
        Publish("Game\\Data\\a.dat", "alpha");
        Publish("Game\\Data\\Deep\\b.dat", "beta");
        Publish("Game\\Torvaniel\\Code\\Current\\Release\\Torvaniel.exe", "game");
        Window().gameWasRunning = gameRunning;
        Window().totalBytes = 7;
        EXPECT_EQ(Run(), Reconciliation::Done);
        EXPECT_TRUE(Window().downloadQueue.empty());
        EXPECT_EQ(Window().totalBytes, 7);
        EXPECT_EQ(CountLogged("Deleted file: "), 0);
        EXPECT_EQ(CountLogged("Created directory: "), 0);
        EXPECT_EQ(CountLogged("Directory deleted: "), 0);
        EXPECT_FALSE(OnDisk("Game\\TorvanielLauncher\\List.txt"));
        const std::vector<std::string> expected = {
            "List of files loaded with 13 elements",
            "Deleted temporary list file",
            "Deleting files and directories that are not in the list",
            "Initializing files to download",
        };
        EXPECT_EQ(Logged(), expected);
        EXPECT_EQ(AppHolder::Instance().StatusText->text(), "Checking for file changes...");
        EXPECT_TRUE(AppHolder::Instance().ProgressBar->isHidden());
        EXPECT_EQ(AppHolder::Instance().ProgressBar->value(), 0);
        EXPECT_EQ(AppHolder::Instance().PercentageText->text(), "3 / 4 files checked   75%");
    }
}

TEST_F(ReconcileTest, MissingAndChangedFilesAreQueuedWithSlashesDigestsAndSizes) {
    Publish("Game\\Data\\same.dat", "same");
    Publish("Game\\Data\\missing.dat", "12345", false);
    Publish("Game\\Data\\changed.dat", "new bytes", false);
    Install("Game\\Data\\changed.dat", "old bytes");
    // Sizes beyond 2 GiB add up in 64 bits.
    records_.push_back("F#Game\\Data\\huge.pak#3000000000#" + DigestOf("x"));
    // A digest in upper case, as other tools write it, names the same bytes.
    Install("Game\\Data\\upper.dat", "upper");
    std::string upper = DigestOf("upper");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    records_.push_back("F#Game\\Data\\upper.dat#5#" + upper);
    // The list and its signature are never fetched as files; game files
    // whose names merely hold the text are.
    records_.push_back("F#Game\\List.txt#4#" + DigestOf("other"));
    records_.push_back("F#Game\\Data\\List.txt.sig#4#" + DigestOf("other"));
    Publish("Game\\Sounds\\PlayList.txt", "songs", false);
    Publish("Game\\Data\\List.txt.old", "old list", false);

    EXPECT_EQ(Run(), Reconciliation::Done);
    const std::vector<std::string> queued = {"Game/Data/missing.dat", "Game/Data/changed.dat",
                                             "Game/Data/huge.pak", "Game/Sounds/PlayList.txt",
                                             "Game/Data/List.txt.old"};
    ASSERT_EQ(Queued(), queued);
    EXPECT_EQ(Window().downloadQueue[0].digest, DigestOf("12345"));
    EXPECT_EQ(Window().totalBytes, 5 + 9 + 3000000000LL + 5 + 8);
    EXPECT_EQ(CountLogged("Failed to open/get hash of file: "), 0);
    EXPECT_TRUE(OnDisk("Game\\Data\\changed.dat")); // replaced by the download, not here
}

TEST_F(ReconcileTest, UnlistedFilesGoExceptSparedNamesAndTemporaryCopies) {
    Publish("Game\\Data\\a.dat", "alpha");
    Install("Game\\Data\\junk.dat", "junk");
    Install("Game\\Data\\engineLog.txt", "log");
    if (!kNamesIgnoreCase) { // on Windows the same file as engineLog.txt
        Install("Game\\Data\\ENGINELOG.TXT", "log");
    }
    Install("Game\\Data\\old-webBrowserLog.txt.bak", "log");
    Install("Game\\unins000.dat", "uninstaller");
    Install("Game\\TorvanielLauncher\\Release\\LAUNCHER_TEMP_EXE_FOLDER1\\Qt5Core.dll", "qt");
    Install("Game\\TorvanielLauncher\\Release\\LAUNCHER_TEMP_EXE_FOLDER7\\old.dll", "qt");

    EXPECT_EQ(Run(), Reconciliation::Done);
    EXPECT_FALSE(OnDisk("Game\\Data\\junk.dat"));
    if (!kNamesIgnoreCase) {
        EXPECT_FALSE(OnDisk("Game\\Data\\ENGINELOG.TXT"));
    }
    for (const char* kept :
         {"Game\\Data\\engineLog.txt", "Game\\Data\\old-webBrowserLog.txt.bak",
          "Game\\unins000.dat",
          "Game\\TorvanielLauncher\\Release\\LAUNCHER_TEMP_EXE_FOLDER1\\Qt5Core.dll",
          "Game\\TorvanielLauncher\\Release\\LAUNCHER_TEMP_EXE_FOLDER7\\old.dll"}) {
        EXPECT_TRUE(OnDisk(kept)) << kept;
    }
    EXPECT_EQ(CountLogged("Deleted file: "), kNamesIgnoreCase ? 1 : 2);
    EXPECT_EQ(CountLogged("Directory deleted: "), 0);

    // In a folder the list does not name, a spared file keeps the folders
    // that hold it; the rest of the folder goes.
    Install("Game\\Uninstall\\unins000.exe", "uninstaller");
    Install("Game\\Data\\logs\\engineLog.txt", "log");
    Install("Game\\Data\\logs\\old\\run.dat", "old");
    Install("Game\\Cache\\c.dat", "cache");
    EXPECT_EQ(Run(), Reconciliation::Done);
    EXPECT_EQ(dir_.Read("Game/Uninstall/unins000.exe"), "uninstaller");
    EXPECT_EQ(dir_.Read("Game/Data/logs/engineLog.txt"), "log");
    EXPECT_FALSE(OnDisk("Game\\Data\\logs\\old"));
    EXPECT_FALSE(OnDisk("Game\\Cache"));
    EXPECT_EQ(CountLogged("Directory deleted: "), 2);
}

namespace {

#ifdef _WIN32
bool RunningAsRoot() {
    return false;
}
#endif

// A folder whose entries cannot be removed: read-only for an ordinary user;
// for root, which may delete anything, immutable. False where the file
// system cannot say so.
bool MakeUndeletable(const std::string& native, bool undeletable) {
#ifdef _WIN32
    (void)native;
    (void)undeletable;
    return false; // its owner may always remove a folder's entries
#else
    if (!RunningAsRoot()) {
        return chmod(native.c_str(), undeletable ? 0555 : 0755) == 0;
    }
    const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = undeletable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return done;
#endif
}

} // namespace

TEST_F(ReconcileTest, ATemporaryListThatCannotBeDeletedIsLoggedAsNotDeleted) {
    Publish("Game\\Data\\a.dat", "alpha");
    WriteList(ListLines());
    if (!MakeUndeletable(dir_.Native("Game/TorvanielLauncher"), true)) {
        GTEST_SKIP() << "this file system cannot keep a file from being removed";
    }
    Run();
    MakeUndeletable(dir_.Native("Game/TorvanielLauncher"), false);
    EXPECT_EQ(CountLogged("Deleted temporary list file"), 0);
    EXPECT_EQ(CountLogged("Could not delete file: " + DisplayPath("../List.txt") + " ("), 1);
}

TEST_F(ReconcileTest, ARetiredFolderThatCannotBeRemovedIsLoggedAsNotRemoved) {
    Publish("Game\\Data\\a.dat", "alpha");
    Publish("Redist\\setup.exe", "setup");
    AddDirectory("Redist\\held");
    AddDirectory("Redist\\held\\stuck");
    ASSERT_EQ(Run(), Reconciliation::Done);
    if (!MakeUndeletable(dir_.Native("Redist/held"), true)) {
        GTEST_SKIP() << "this file system cannot keep a folder from being removed";
    }
    records_.pop_back();
    directories_.erase(
        std::remove_if(directories_.begin(), directories_.end(),
                       [](const std::string& d) { return d.rfind("Redist", 0) == 0; }),
        directories_.end());
    const Reconciliation result = Run();
    MakeUndeletable(dir_.Native("Redist/held"), false);
    ASSERT_EQ(result, Reconciliation::Done);
    EXPECT_FALSE(OnDisk("Redist\\setup.exe"));
    EXPECT_EQ(
        CountLogged("Could not delete directory: " + DisplayPath("Redist\\held\\stuck") +
                    (RunningAsRoot() ? " (Operation not permitted)" : " (Permission denied)")),
        1);
}

TEST_F(ReconcileTest, FoldersAreMadeAndRemovedAsTheListSays) {
    Publish("Game\\Data\\a.dat", "alpha");
    AddDirectory("Game\\Maps");
    AddDirectory("Game\\Maps\\North");
    // An unlisted folder with three files: each file's line, then the folder's.
    Install("Game\\Old\\one.dat", "1");
    Install("Game\\Old\\two.dat", "2");
    Install("Game\\Old\\three.dat", "3");
    // A listed file in a folder the list does not name: the folder goes, the
    // file is fetched again.
    records_.push_back("F#Game\\Unnamed\\kept.dat#4#" + DigestOf("kept"));
    Install("Game\\Unnamed\\kept.dat", "kept");
    // An empty unlisted folder never shows in the listing and stays.
    dir_.MakeDir("Game/Empty");
    // A file without any "." names no folder of its own.
    Publish("Game\\Data\\README", "read me");

    EXPECT_EQ(Run(), Reconciliation::Done);
    EXPECT_TRUE(fs::is_directory(dir_.Native("Game/Maps/North")));
    // The full path; North's line starts the same.
    EXPECT_EQ(CountLogged("Created directory: " + dir_.Native("Game/Maps")), 2);
    EXPECT_FALSE(OnDisk("Game\\Old"));
    EXPECT_FALSE(OnDisk("Game\\Unnamed"));
    EXPECT_TRUE(fs::is_directory(dir_.Native("Game/Empty")));
    EXPECT_TRUE(OnDisk("Game\\Data\\README"));
    EXPECT_EQ(Queued(), std::vector<std::string>{"Game/Unnamed/kept.dat"});

    std::vector<std::string> changes;
    for (const std::string& line : Logged()) {
        if (line.rfind("Deleted file: ", 0) == 0 || line.rfind("Directory deleted: ", 0) == 0) {
            changes.push_back(line);
        }
    }
    // Relative paths, as the player's system writes them.
    const std::string order[] = {"Game/Old/one.dat", "Game/Old/two.dat", "Game/Old/three.dat"};
    ASSERT_EQ(changes.size(), 5u);
    std::vector<std::string> deletedOld(changes.begin(), changes.begin() + 3);
    std::sort(deletedOld.begin(), deletedOld.end());
    std::vector<std::string> expectedOld;
    for (const std::string& path : order) {
        expectedOld.push_back("Deleted file: " + DisplayPath(path));
    }
    std::sort(expectedOld.begin(), expectedOld.end());
    EXPECT_EQ(deletedOld, expectedOld);
    std::vector<std::string> removed(changes.begin() + 3, changes.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed,
              (std::vector<std::string>{"Directory deleted: " + DisplayPath("Game/Old"),
                                        "Directory deleted: " + DisplayPath("Game/Unnamed")}));
}

// Links in the install: a link to a file goes as a file; a link to a folder
// that the list names is that folder (a player who moved the game's data to
// another disk wants it kept in line where it now lies); a link to a folder
// the list does not name, and a dangling link, stay as they are.
TEST_F(ReconcileTest, LinksAreTreatedAsWhatTheyStandFor) {
    REQUIRE_LINKS();
    TempDir disk;
    disk.Write("Data/listed.dat", "old bytes");
    disk.Write("Data/unlisted.dat", "no longer published");
    disk.Write("Other/mine.txt", "the player's");
    disk.Write("target.txt", "a file elsewhere");
    Publish("Game\\Data\\listed.dat", "new bytes", false);
    AddDirectory("Game\\Free");
    dir_.MakeDir("Game/Free");
    ASSERT_TRUE(MakeLink(disk.Native("Data"), dir_.Native("Game/Data"), LinkTo::Folder));
    ASSERT_TRUE(MakeLink(disk.Native("Other"), dir_.Native("Game/Free/Other"), LinkTo::Folder));
    ASSERT_TRUE(
        MakeLink(disk.Native("target.txt"), dir_.Native("Game/Free/file-link.txt"), LinkTo::File));
    ASSERT_TRUE(MakeLink(disk.Native("nowhere"), dir_.Native("Game/Free/dangling"), LinkTo::File));

    ASSERT_EQ(Run(), Reconciliation::Done);
    EXPECT_EQ(Queued(), std::vector<std::string>{"Game/Data/listed.dat"});
    EXPECT_FALSE(fs::exists(disk.Native("Data/unlisted.dat")));
    EXPECT_TRUE(fs::is_symlink(dir_.Native("Game/Data")));
    EXPECT_FALSE(fs::is_symlink(dir_.Native("Game/Free/file-link.txt")));
    EXPECT_EQ(disk.Read("target.txt"), "a file elsewhere");
    EXPECT_TRUE(fs::is_symlink(dir_.Native("Game/Free/Other")));
    EXPECT_EQ(disk.Read("Other/mine.txt"), "the player's");
    EXPECT_TRUE(fs::is_symlink(dir_.Native("Game/Free/dangling")));
}

// A listed name and the disk's that differ only in case: on Windows one
// name (the file and its folder stay and are read, nothing is fetched
// again); on Linux two (the disk's goes, the listed one is fetched).
TEST_F(ReconcileTest, NamesThatDifferOnlyInCaseAreOneWhereTheFileSystemSaysSo) {
    Publish("Game\\Data\\Maps\\North.pak", "north", false);
    Install("Game\\data\\maps\\NORTH.PAK", "north");
    ASSERT_EQ(Run(), Reconciliation::Done);
    if (kNamesIgnoreCase) {
        EXPECT_TRUE(Queued().empty());
        EXPECT_EQ(CountLogged("Deleted file: "), 0);
        EXPECT_EQ(CountLogged("Directory deleted: "), 0);
        EXPECT_EQ(dir_.Read("Game/data/maps/NORTH.PAK"), "north");
    } else {
        EXPECT_EQ(Queued(), std::vector<std::string>{"Game/Data/Maps/North.pak"});
        EXPECT_FALSE(OnDisk("Game\\data\\maps\\NORTH.PAK"));
        EXPECT_EQ(CountLogged("Deleted file: " + DisplayPath("Game/data/maps/NORTH.PAK")), 1);
    }
}

// A change that did not happen is logged as what failed, and why.
TEST_F(ReconcileTest, AFolderThatCannotBeMadeIsLoggedAsNotMade) {
    Publish("Game\\Data\\a.dat", "alpha");
    const std::string longName(300, 'n');
    AddDirectory("Game\\" + longName);
    EXPECT_EQ(Run(), Reconciliation::Done);
    EXPECT_EQ(CountLogged("Created directory: "), 0);
#ifdef _WIN32
    // Which error Windows names for an overlong name differs by version
    // (Wine: "File not found"): the line names the folder and a reason.
    const std::string line =
        "Could not create directory: " + dir_.Native("Game/" + longName) + " (";
    EXPECT_EQ(CountLogged(line), 1);
    for (const std::string& logged : Logged()) {
        if (logged.rfind(line, 0) == 0) {
            EXPECT_GT(logged.size(), line.size() + 1);
            EXPECT_EQ(logged.back(), ')');
        }
    }
#else
    EXPECT_EQ(CountLogged("Could not create directory: " + dir_.Native("Game/" + longName) +
                          " (File name too long)"),
              1);
#endif
}

TEST_F(ReconcileTest, APlayersOwnFilesOutsideTheListedFoldersSurvive) {
    Publish("Game\\Data\\a.dat", "alpha");
    dir_.Write("My Letters/2026.txt", "dear diary");
    dir_.Write("photo.jpg", "pixels");
    dir_.Write("unins000.exe", "uninstaller");
    EXPECT_EQ(Run(), Reconciliation::Done);
    EXPECT_EQ(dir_.Read("My Letters/2026.txt"), "dear diary");
    EXPECT_EQ(dir_.Read("photo.jpg"), "pixels");
    EXPECT_EQ(dir_.Read("unins000.exe"), "uninstaller");
    EXPECT_EQ(CountLogged("Deleted file: "), 0);
}

// A list that names a file twice: with one digest the record trusts it as
// any other; with two, no start ever takes it for up to date.
TEST_F(ReconcileTest, AFileListedTwiceIsTrustedOnlyForOneDigest) {
    const std::int64_t savedMargin = VerifiedRecord::racyMarginNs;
    VerifiedRecord::racyMarginNs = 0;
    Publish("Game\\Data\\twice.dat", "the same bytes");
    records_.push_back(records_.back());
    for (int start = 0; start < 2; ++start) {
        ASSERT_EQ(Run(), Reconciliation::Done);
        EXPECT_TRUE(Queued().empty()) << "start " << start;
    }
    records_.back() = "F#Game\\Data\\twice.dat#5#" + DigestOf("other");
    for (int start = 0; start < 3; ++start) {
        ASSERT_EQ(Run(), Reconciliation::Done);
        EXPECT_EQ(Queued(), std::vector<std::string>{"Game/Data/twice.dat"}) << "start " << start;
    }
    VerifiedRecord::racyMarginNs = savedMargin;
}

// A top-level folder that the last applied list managed and the new one
// drops goes like any unlisted folder; one dropped while the record is in
// doubt stays, as the player's own would.
TEST_F(ReconcileTest, ATopLevelFolderThatTheNewListDropsIsCleaned) {
    Publish("Game\\Data\\a.dat", "alpha");
    Publish("Redist\\vc\\runtime.dll", "runtime");
    Publish("Redist\\setup.exe", "setup");
    Publish("Tools\\editor.exe", "editor");
    dir_.Write("Screenshots/first-win.png", "the player's own");
    ASSERT_EQ(Run(), Reconciliation::Done);

    auto drop = [this](const std::string& top) {
        auto under = [&top](const std::string& text) {
            return text.find(top + "\\") != std::string::npos || text.find("#" + top) == 1 ||
                   text == top;
        };
        records_.erase(std::remove_if(records_.begin(), records_.end(), under), records_.end());
        directories_.erase(std::remove_if(directories_.begin(), directories_.end(), under),
                           directories_.end());
    };
    // Tools is dropped while the record is in doubt: nothing says it was
    // ever the launcher's.
    const std::string record = "Game/TorvanielLauncher/" + std::string(kVerifiedFilesName);
    dir_.Write(record, dir_.Read(record) + "x");
    drop("Tools");
    ASSERT_EQ(Run(), Reconciliation::Done);
    EXPECT_EQ(dir_.Read("Tools/editor.exe"), "editor");

    Install("Redist\\unins000.dat", "spared");
    Install("Redist\\vc\\extra\\notes.txt", "unlisted");
    drop("Redist");
    ASSERT_EQ(Run(), Reconciliation::Done);
    EXPECT_FALSE(OnDisk("Redist\\setup.exe"));
    EXPECT_FALSE(OnDisk("Redist\\vc"));
    EXPECT_EQ(dir_.Read("Redist/unins000.dat"), "spared");
    EXPECT_EQ(dir_.Read("Tools/editor.exe"), "editor");
    EXPECT_EQ(dir_.Read("Screenshots/first-win.png"), "the player's own");
    std::vector<std::string> changes;
    for (const std::string& line : Logged()) {
        if (line.rfind("Deleted file: ", 0) == 0 || line.rfind("Directory deleted: ", 0) == 0) {
            changes.push_back(line);
        }
    }
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, (std::vector<std::string>{
                           "Deleted file: " + DisplayPath("Redist/setup.exe"),
                           "Deleted file: " + DisplayPath("Redist/vc/extra/notes.txt"),
                           "Deleted file: " + DisplayPath("Redist/vc/runtime.dll"),
                           "Directory deleted: " + DisplayPath("Redist/vc"),
                           "Directory deleted: " + DisplayPath("Redist/vc/extra"),
                       }));
}

TEST_F(ReconcileTest, ARunningGameStopsThePassAtItsFirstChange) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> check;
    } cases[] = {
        {"an unlisted file", [this] { Install("Game\\Data\\junk.dat", "j"); },
         [this] { EXPECT_TRUE(OnDisk("Game\\Data\\junk.dat")); }},
        {"a missing folder", [this] { AddDirectory("Game\\New"); },
         [this] { EXPECT_FALSE(OnDisk("Game\\New")); }},
        {"an unlisted folder", [this] { dir_.MakeDir("Game/Old/Sub"); },
         [this] { EXPECT_TRUE(OnDisk("Game\\Old\\Sub")); }},
        {"a file to fetch", [this] { Publish("Game\\Data\\new.dat", "new", false); },
         [this] { EXPECT_TRUE(Window().downloadQueue.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        directories_.clear();
        records_.clear();
        Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", "installed launcher");
        Publish("Game\\Data\\a.dat", "alpha");
        c.arrange();
        Window().gameWasRunning = true;
        EXPECT_EQ(Run(), Reconciliation::GameWasRunning);
        c.check();
        EXPECT_EQ(CountLogged("Deleted file: "), 0);
        EXPECT_EQ(CountLogged("Created directory: "), 0);
        fs::remove_all(dir_.Native("Game/Old"));
    }
}

TEST_F(ReconcileTest, AnInvalidListChangesNothing) {
    Install("Game\\Data\\junk.dat", "junk");
    dir_.Write("outside/precious.txt", "mine");
    const std::string digest = DigestOf("x");
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> lines; // nullopt: no list at all
        std::vector<std::string> log;
    } cases[] = {
        {"no list", std::nullopt, {"List of files is invalid"}},
        {"an empty list",
         std::vector<std::string>{},
         {"List of files is invalid", "Deleted temporary list file"}},
        {"an error page",
         std::vector<std::string>{"<html>", "<body>502 Bad Gateway</body>", "</html>"},
         {"List of files loaded with 3 elements", "Skipped unknown line 1 of the list: <html>",
          "Skipped unknown line 2 of the list: <body>502 Bad Gateway</body>",
          "Skipped unknown line 3 of the list: </html>", "List of files is invalid",
          "Deleted temporary list file"}},
        {"a digest that is no digest",
         std::vector<std::string>{"D#Game", "F#Game\\a#1#" + digest, "F#Game\\b#1#" + digest + "0"},
         {"List of files loaded with 3 elements",
          "Invalid digest on line 3 of the list: F#Game\\b#1#" + digest + "0",
          "List of files is invalid", "Deleted temporary list file"}},
        {"only folders",
         std::vector<std::string>{"D#Game", "D#Game\\Data"},
         {"List of files loaded with 2 elements", "List of files is invalid",
          "Deleted temporary list file"}},
        {"a path out of the install",
         std::vector<std::string>{"D#Game", "F#Game\\a#1#" + digest, "D#..\\outside",
                                  "F#..\\outside\\precious.txt#1#" + digest},
         {"List of files loaded with 4 elements",
          "Path outside the install on line 3 of the list: D#..\\outside",
          "Path outside the install on line 4 of the list: F#..\\outside\\precious.txt#1#" + digest,
          "List of files is invalid", "Deleted temporary list file"}},
        {"an absolute path",
         std::vector<std::string>{"D#Game", "F#Game\\a#1#" + digest, "F#\\etc\\passwd#1#" + digest},
         {"List of files loaded with 3 elements",
          "Path outside the install on line 3 of the list: F#\\etc\\passwd#1#" + digest,
          "List of files is invalid", "Deleted temporary list file"}},
        {"paths that are no paths",
         std::vector<std::string>{"D#Game", "D#Game\\", "F#Game\\\\a#1#" + digest,
                                  "F#Game\\.\\b#1#" + digest, "F#Game\\..\\..\\c#1#" + digest},
         {"List of files loaded with 5 elements", "Invalid path on line 2 of the list: D#Game\\",
          "Invalid path on line 3 of the list: F#Game\\\\a#1#" + digest,
          "Invalid path on line 4 of the list: F#Game\\.\\b#1#" + digest,
          "Path outside the install on line 5 of the list: F#Game\\..\\..\\c#1#" + digest,
          "List of files is invalid", "Deleted temporary list file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.Native("Game/TorvanielLauncher/List.txt"));
        if (c.lines) {
            WriteList(*c.lines);
            if (c.lines->empty()) {
                dir_.Write("Game/TorvanielLauncher/List.txt", "");
            }
        } else {
            records_.clear();
            directories_.clear();
        }
        if (!c.lines) {
            // Run() writes a list when there is none; take it away again.
            Window().FlushLog(true);
            logBefore_ = Window().logModel->rowCount();
            EXPECT_EQ(Window().ReconcileLocalFiles(), Reconciliation::InvalidList);
            Window().FlushLog(true);
        } else {
            EXPECT_EQ(Run(), Reconciliation::InvalidList);
        }
        EXPECT_EQ(Logged(), c.log);
        // The pass's own status, which the run replaces with its failure.
        EXPECT_EQ(AppHolder::Instance().StatusText->text(), "Looking for updates...");
        EXPECT_TRUE(OnDisk("Game\\Data\\junk.dat"));
        EXPECT_EQ(dir_.Read("outside/precious.txt"), "mine");
        EXPECT_TRUE(Window().downloadQueue.empty());
        EXPECT_FALSE(OnDisk("Game\\TorvanielLauncher\\List.txt"));
    }
}

TEST_F(ReconcileTest, MalformedLinesAreLoggedAndSkippedWithoutSpoilingTheList) {
    Publish("Game\\Data\\a.dat", "alpha");
    std::vector<std::string> lines = ListLines();
    lines.insert(lines.begin() + 1, "F#Game\\Data\\short.dat#12");
    lines.insert(lines.begin() + 2, "D");
    lines.push_back("d#Game\\Data"); // another kind: skipped, counted and said
    lines.push_back("");             // no record at all: counted only
    WriteList(lines);
    Install("Game\\Data\\junk.dat", "junk");
    EXPECT_EQ(Run(), Reconciliation::Done);
    const std::vector<std::string> logged = Logged();
    ASSERT_GE(logged.size(), 5u);
    EXPECT_EQ(logged[0], "List of files loaded with " + std::to_string(lines.size()) + " elements");
    EXPECT_EQ(logged[1], "Skipped malformed line 2 of the list: F#Game\\Data\\short.dat#12");
    EXPECT_EQ(logged[2], "Skipped malformed line 3 of the list: D");
    EXPECT_EQ(logged[3], "Skipped unknown line " + std::to_string(lines.size() - 1) +
                             " of the list: d#Game\\Data");
    EXPECT_EQ(logged[4], "Deleted temporary list file");
    EXPECT_FALSE(OnDisk("Game\\Data\\junk.dat"));
}

TEST_F(ReconcileTest, TheProgressLineCountsFilesCheckedAndEventsComeAtTheirPoints) {
    for (int i = 0; i < 24; ++i) {
        Publish("Game\\Data\\f" + std::to_string(i) + ".dat", "file " + std::to_string(i));
    }
    // The launcher plus 24: 25 listed files, all present and equal.
    Window().updateTimer.stop(); // only the pass's own event processing counts
    EventPointCounter counter(AppHolder::Instance().PercentageText);
    EXPECT_EQ(Run(), Reconciliation::Done);

    std::vector<std::string> checking;
    for (const std::string& text : counter.seen) {
        if (text.find("files checked") != std::string::npos) {
            checking.push_back(text);
        }
    }
    // After each digest, and once more at 0, 10 and 20.
    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i) {
        const std::string line =
            std::to_string(i) + " / 25 files checked   " + std::to_string(i * 4) + "%";
        expected.push_back(line);
        if (i % 10 == 0) {
            expected.push_back(line);
        }
    }
    EXPECT_EQ(checking, expected);
}

TEST_F(ReconcileTest, ItsEventProcessingKnowsThePassIsRunningUntilItEnds) {
    for (int i = 0; i < 12; ++i) {
        Publish("Game\\Data\\f" + std::to_string(i) + ".dat", "file " + std::to_string(i));
    }
    std::vector<bool> seen;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { seen.push_back(reconciling); });
    probe.start(0);
    EXPECT_EQ(Run(), Reconciliation::Done);
    probe.stop();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    EXPECT_FALSE(reconciling);

    // Also after a pass that ends early.
    WriteList({});
    EXPECT_EQ(Run(), Reconciliation::InvalidList);
    EXPECT_FALSE(reconciling);
}

TEST_F(ReconcileTest, ProgressMovesOnlyByHundredthsOnLargeLists) {
    for (int i = 0; i < 1199; ++i) {
        Publish("Game\\Data\\f" + std::to_string(i) + ".dat", "", false);
    }
    EXPECT_EQ(Run(), Reconciliation::Done);
    EXPECT_EQ(Window().downloadQueue.size(), 1199u);
    EXPECT_EQ(CountLogged("Failed to open/get hash of file: "), 0);
    // The line moves each time the fraction has gone up by a hundredth or
    // more, so about a hundred times; the last move is its last text.
    double shown = -1.0;
    int moves = 0;
    int last = 0;
    for (int i = 0; i < 1200; ++i) {
        const double fraction = static_cast<double>(i) / 1200.0;
        if (std::abs(shown - fraction) >= 0.01) {
            shown = fraction;
            last = i;
            ++moves;
        }
    }
    EXPECT_GE(moves, 95);
    EXPECT_LE(moves, 101);
    EXPECT_EQ(AppHolder::Instance().PercentageText->text().toStdString(),
              GroupThousands(std::to_string(last)) + " / 1 200 files checked   " +
                  std::to_string(last * 100 / 1200) + "%");
}

// A file verified once is not read again while its stamp stays; whatever
// changed it, or a record in doubt, and it is read as if there were none.
// What the pass logs and queues is what a full check gives.
TEST_F(ReconcileTest, ASecondPassReadsOnlyWhatChanged) {
    REQUIRE_READ_COUNTS();
    const std::int64_t savedMargin = VerifiedRecord::racyMarginNs;
    VerifiedRecord::racyMarginNs = 0; // the files are made a moment before the pass
    constexpr int kFiles = 12;
    constexpr std::size_t kSize = 1024 * 1024;
    auto path = [](int i) { return "Game\\Data\\f" + std::to_string(i) + ".dat"; };
    for (int i = 0; i < kFiles; ++i) {
        Publish(path(i), std::string(kSize, static_cast<char>('a' + i)));
    }
    ASSERT_EQ(Run(), Reconciliation::Done);
    const std::vector<std::string> fullCheck = Logged();
    EXPECT_TRUE(Queued().empty());
    const std::string record = "Game/TorvanielLauncher/" + std::string(kVerifiedFilesName);
    ASSERT_TRUE(fs::exists(dir_.Native(record)));

    // A file written again has a new identity: its inode, or on Windows
    // its time of writing.
    auto inodeOf = [this](const std::string& path) -> std::int64_t {
#ifdef _WIN32
        return fs::last_write_time(dir_.Native(path)).time_since_epoch().count();
#else
        struct stat status;
        return stat(dir_.Native(path).c_str(), &status) == 0 ? status.st_ino : 0;
#endif
    };
    const auto recordInode = inodeOf(record);
    std::uint64_t before = BytesReadBy();
    ASSERT_EQ(Run(), Reconciliation::Done);
    EXPECT_LT(BytesReadBy() - before, kFiles * kSize / 4) << "the files were read again";
    EXPECT_EQ(Logged(), fullCheck);
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(inodeOf(record), recordInode) << "a record that did not change is not written";

    // A file the list no longer names leaves the record.
    const std::string dropped = records_.back();
    records_.pop_back();
    ASSERT_EQ(Run(), Reconciliation::Done);
    EXPECT_EQ(dir_.Read(record).find("f" + std::to_string(kFiles - 1) + ".dat\t"),
              std::string::npos);
    records_.push_back(dropped);
    Install(path(kFiles - 1), std::string(kSize, static_cast<char>('a' + kFiles - 1)));
    ASSERT_EQ(Run(), Reconciliation::Done); // read again, and recorded
    EXPECT_TRUE(Queued().empty());

    // Edits that keep the size, each on a file of its own.
    auto native = [this, &path](int i) { return dir_.Native(Native(path(i))); };
    const struct {
        const char* name;
        void (*change)(const std::string& file);
    } changes[] = {
        {"the same size, the modification time put back",
         [](const std::string& file) {
             const auto written = fs::last_write_time(file);
             std::ofstream(file, std::ios::binary) << std::string(kSize, 'X');
             fs::last_write_time(file, written);
         }},
        {"another file in its place, with its times",
         [](const std::string& file) {
             const auto written = fs::last_write_time(file);
             std::ofstream(file + ".new", std::ios::binary) << std::string(kSize, 'Y');
             fs::last_write_time(file + ".new", written);
             fs::rename(file + ".new", file);
         }},
        {"cut short and grown back to its size",
         [](const std::string& file) {
             fs::resize_file(file, 10);
             fs::resize_file(file, kSize);
         }},
    };
    std::vector<std::string> changed;
    int next = 0;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        c.change(native(next));
        std::string urlPath = path(next);
        std::replace(urlPath.begin(), urlPath.end(), '\\', '/');
        changed.push_back(urlPath);
        ++next;
        ASSERT_EQ(Run(), Reconciliation::Done);
        EXPECT_EQ(Queued(), changed);
    }

    // A record in doubt is no record: every file is read, and the result is
    // the same.
    for (const std::string& damage : {std::string("x"), std::string()}) {
        std::string text = dir_.Read(record);
        dir_.Write(record, damage.empty() ? text.substr(0, text.size() / 2) : text + damage);
        before = BytesReadBy();
        ASSERT_EQ(Run(), Reconciliation::Done);
        EXPECT_GE(BytesReadBy() - before, (kFiles - 3) * kSize);
        EXPECT_EQ(Queued(), changed);
    }
    VerifiedRecord::racyMarginNs = savedMargin;
}

// A start whose list the server has not changed trusts the table beside the
// record, and logs what the pass logs. Anything the pass would act on, and
// any doubt about the table, takes the long way, with the long way's result;
// the pass after it makes the table again.
TEST_F(ReconcileTest, AnUnchangedListTrustsTheTableUnlessThePassHasSomethingToDo) {
    const std::int64_t savedMargin = VerifiedRecord::racyMarginNs;
    VerifiedRecord::racyMarginNs = 0; // the files are made a moment before the pass
    const std::string launcher = "Game/TorvanielLauncher/";
    const std::string record = launcher + kVerifiedFilesName;
    const std::string table = launcher + kStartTableName;
    const std::string kept = launcher + kKeptListName;
    for (int i = 0; i < 6; ++i) {
        Publish("Game\\Data\\" + std::string(i % 2 ? "Deep\\" : "") + "f" + std::to_string(i) +
                    ".dat",
                std::string(1000 + i, static_cast<char>('a' + i)));
    }
    AddDirectory("Game\\Empty");
    records_.push_back("X#a line of a kind to come"); // logged by every start
    ASSERT_EQ(Run(), Reconciliation::Done);           // makes Game\Empty
    ASSERT_EQ(Run(), Reconciliation::Done);
    const std::vector<std::string> fullCheck = Logged();
    ASSERT_TRUE(fs::exists(dir_.Native(table)));
    ASSERT_FALSE(Window().startTrusted);

    // As a 304 leaves it: the kept list in the downloaded one's place.
    auto runKept = [&] {
        fs::copy_file(dir_.Native(kept), dir_.Native(launcher + "List.txt"),
                      fs::copy_options::overwrite_existing);
        Window().listFromKept = true;
        Window().previousApplied = AppliedList();
        Window().FindVerifiedFiles();
        VerifiedRecord::ReadHead(Window().verifiedFilesPath, Window().installRootStamp,
                                 Window().previousApplied);
        const Reconciliation result = Run();
        Window().listFromKept = false;
        return result;
    };
    ASSERT_EQ(runKept(), Reconciliation::Done);
    EXPECT_TRUE(Window().startTrusted);
    EXPECT_EQ(Logged(), fullCheck);
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(OnDisk("Game\\TorvanielLauncher\\List.txt"));

    const std::string f0 = "Game/Data/f0.dat";
    const struct {
        const char* name;
        std::function<void()> change;
        bool trusted;                   // the table still stands
        Reconciliation result;          // of the start after the change
        std::vector<std::string> queue; // what it queued
        std::function<void()> undo;
    } cases[] = {
        {"a file edited, its size and modification time kept",
         [&] {
             const auto written = fs::last_write_time(dir_.Native(f0));
             dir_.Write(f0, std::string(1000, 'X'));
             fs::last_write_time(dir_.Native(f0), written);
         },
         false,
         Reconciliation::Done,
         {f0},
         [&] { dir_.Write(f0, std::string(1000, 'a')); }},
        {"a file the list does not name",
         [&] { dir_.Write("Game/Data/stray.dat", "stray"); },
         false,
         Reconciliation::Done,
         {},
         [] {}},
        {"a listed folder gone",
         [&] { fs::remove(dir_.Native("Game/Empty")); },
         false,
         Reconciliation::Done,
         {},
         [] {}},
        {"a kept part beside a listed file",
         [&] { dir_.Write(f0 + ".part", "part"); },
         false,
         Reconciliation::Done,
         {},
         [] {}},
        {"the table damaged",
         [&] {
             std::string text = dir_.Read(table);
             text[text.size() / 2] ^= 1;
             dir_.Write(table, text);
         },
         false,
         Reconciliation::Done,
         {},
         [] {}},
        {"a journal on the record",
         [&] {
             ASSERT_TRUE(Window().verifiedFiles.Journal(Window().verifiedFilesPath,
                                                        std::string_view("Game\\Data\\f0.dat")));
         },
         false,
         Reconciliation::Done,
         {},
         [] {}},
        {"a journal of another record",
         [&] { dir_.Write(record + ".journal", "x"); },
         true,
         Reconciliation::Done,
         {},
         [&] { fs::remove(dir_.Native(record + ".journal")); }},
        {"a record saved since, without a file's entry",
         [&] {
             Window().verifiedFiles.Forget("Game\\Data\\f0.dat");
             ASSERT_TRUE(Window().verifiedFiles.Save(Window().verifiedFilesPath,
                                                     Window().installRootStamp));
         },
         false,
         Reconciliation::Done,
         {},
         [] {}},
        {"a record damaged",
         [&] { dir_.Write(record, dir_.Read(record) + "x"); },
         false,
         Reconciliation::ListInDoubt,
         {},
         [&] { WriteList(ListLines()); }},
        {"files within the racy margin",
         [] { VerifiedRecord::racyMarginNs = 3600LL * 1000000000; },
         false,
         Reconciliation::Done,
         {},
         [] { VerifiedRecord::racyMarginNs = 0; }},
        {"the kept list edited",
         [&] {
             std::string text = dir_.Read(kept);
             text[text.size() - 3] ^= 1;
             dir_.Write(kept, text);
         },
         false,
         Reconciliation::ListInDoubt,
         {},
         [&] { WriteList(ListLines()); }},
        {"a file the pass spares",
         [&] { dir_.Write("Game/Data/engineLog.txt", "log"); },
         true,
         Reconciliation::Done,
         {},
         [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(runKept(), c.result);
        EXPECT_EQ(Window().startTrusted, c.trusted);
        EXPECT_EQ(Queued(), c.queue);
        EXPECT_FALSE(OnDisk("Game\\Data\\stray.dat"));
        EXPECT_FALSE(OnDisk("Game\\Data\\f0.dat.part"));
        EXPECT_TRUE(OnDisk("Game\\Empty"));
        c.undo();
        ASSERT_EQ(Run(), Reconciliation::Done); // the long way, as after a download
        EXPECT_EQ(runKept(), Reconciliation::Done);
        EXPECT_TRUE(Window().startTrusted);
        EXPECT_TRUE(Queued().empty());
    }
    VerifiedRecord::racyMarginNs = savedMargin;
}
