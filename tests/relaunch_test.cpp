#include "app/relaunch.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/unprivileged.h"
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/filesystem.h"
#include "platform/process.h"
#include "support/heldopen.h"
#include "support/helperprocess.h"
#include "support/links.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// root/Game/TorvanielLauncher/Release with a launcher that records how it
// was started and ends.
class InstallTree {
public:
    InstallTree() {
#ifndef _WIN32
        fs::permissions(dir_.Native(), fs::perms(0755));
#endif
        InstallHelper(Release("TorvanielLauncher.exe"), "exit");
        Write("Qt5Core.dll", "core", 0640);
        Write("qt.conf", "[Paths]", 0604);
        Write("platforms/libqxcb.so", "xcb", 0750);
        Write("platforms/deeper/not-copied.txt", "x", 0644);
        Write("translations/not-copied.qm", "x", 0644);
    }

    std::string Release(const std::string& relative = "") const {
        return dir_.Native("Game/TorvanielLauncher/Release" +
                           (relative.empty() ? "" : "/" + relative));
    }
    void Write(const std::string& relative, const std::string& bytes, int mode) const {
        fs::create_directories(fs::path(Release(relative)).parent_path());
        std::ofstream(Release(relative)) << bytes;
#ifdef _WIN32
        (void)mode; // Windows files have no permission bits
#else
        fs::permissions(Release(relative), fs::perms(mode));
#endif
    }
    // A folder the relaunch cannot remove, as a running copy's folder is.
    // Windows: a file in it is in use. POSIX: a file it may not delete,
    // owned by root where we are root.
    void Lock(const std::string& folder) const {
        Write(folder + "/locked/in-use.dll", "x", 0644);
#ifdef _WIN32
        held_.push_back(std::make_unique<HeldOpen>(Release(folder + "/locked/in-use.dll")));
#else
        fs::permissions(Release(folder + "/locked"), fs::perms(RunningAsRoot() ? 0755 : 0555));
        locked_.push_back(Release(folder + "/locked"));
#endif
    }

    // Runs the relaunch in a child process that, when we are root, gives up
    // root for nobody so that the locked folders hold.
    void Relaunch() const {
#ifdef _WIN32
        const std::string saved = CurrentDirectory();
        ASSERT_TRUE(ChangeDirectory(dir_.Path("Game\\TorvanielLauncher\\Release")));
        const std::string failure = RelaunchFromTempCopy();
        const std::string after = CurrentDirectory();
        ChangeDirectory(saved);
        std::ofstream(Release("failure")) << failure;
        std::ofstream(Release("cwd-after")) << after;
#else
        if (RunningAsRoot()) {
            for (const auto& entry : fs::recursive_directory_iterator(dir_.Native())) {
                if (!IsLocked(entry.path().string())) {
                    lchown(entry.path().c_str(), kNobody, kNobody);
                }
            }
        }
        const int result = RunUnprivileged([&] {
            if (!ChangeDirectory(dir_.Path("Game\\TorvanielLauncher\\Release"))) {
                return 4;
            }
            const std::string failure = RelaunchFromTempCopy();
            std::ofstream(Release("failure")) << failure;
            // Where the relaunch left us.
            std::ofstream(Release("cwd-after")) << CurrentDirectory();
            return 0;
        });
        ASSERT_EQ(result, 0);
#endif
    }

    ~InstallTree() {
        for (const std::string& folder : locked_) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        }
    }

private:
    bool IsLocked(const std::string& path) const {
        for (const std::string& folder : locked_) {
            if (path.rfind(folder, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    TempDir dir_;
    mutable std::vector<std::string> locked_;
#ifdef _WIN32
    mutable std::vector<std::unique_ptr<HeldOpen>> held_;
#endif
};

#ifndef _WIN32
mode_t ModeOf(const std::string& native) {
    struct stat status;
    return stat(native.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}
#endif

} // namespace

TEST(RelaunchFromTempCopy, CopiesTopLevelAndPlatformsFilesAndStartsTheCopy) {
    InstallTree tree;
    tree.Relaunch();

    const std::string copy = tree.Release("LAUNCHER_TEMP_EXE_FOLDER1");
    const HelperRecord record = AwaitFinished(copy + "/TorvanielLauncher.exe");
    EXPECT_EQ(record.Get("cwd"), SystemPath(copy));
    EXPECT_EQ(record.Get("argc"), "1");
    std::string internalCopy = copy;
    std::replace(internalCopy.begin(), internalCopy.end(), '/', '\\');
    EXPECT_EQ(ReadWhole(tree.Release("cwd-after")), internalCopy);

    EXPECT_EQ(ReadWhole(copy + "/Qt5Core.dll"), "core");
    EXPECT_EQ(ReadWhole(copy + "/platforms/libqxcb.so"), "xcb");
#ifndef _WIN32
    EXPECT_EQ(ModeOf(copy + "/Qt5Core.dll"), 0640u);
    EXPECT_EQ(ModeOf(copy + "/qt.conf"), 0604u);
    EXPECT_EQ(ModeOf(copy + "/TorvanielLauncher.exe"),
              ModeOf(tree.Release("TorvanielLauncher.exe")));
    EXPECT_EQ(ModeOf(copy + "/platforms/libqxcb.so"), 0750u);
#endif
    EXPECT_FALSE(fs::exists(copy + "/platforms/deeper"));
    EXPECT_FALSE(fs::exists(copy + "/translations"));
    EXPECT_FALSE(fs::exists(copy + "/LAUNCHER_TEMP_EXE_FOLDER1"));
}

#ifndef _WIN32
// A copy that cannot be made (the file-size limit fails a write as a full
// disk does) says what failed and why, and leaves no folder behind.
// (Windows: no way here to fail a copy as a full disk does; Wine has no
// file-size limit.)
TEST(RelaunchFromTempCopy, ACopyThatFailsSaysWhyAndLeavesNothing) {
    InstallTree tree;
    const std::string said = tree.Release("failure");
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = 1024; // the launcher is larger
        setrlimit(RLIMIT_FSIZE, &small);
        const bool moved = ChangeDirectory(tree.Release());
        const std::string failure = moved ? RelaunchFromTempCopy() : "no Release folder";
        setrlimit(RLIMIT_FSIZE, &saved);
        std::ofstream(said) << failure;
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::string failure = ReadWhole(said);
    EXPECT_EQ(failure.rfind("could not copy ", 0), 0u) << failure;
    EXPECT_NE(failure.find("TorvanielLauncher.exe"), std::string::npos) << failure;
    EXPECT_NE(failure.find("(File too large)"), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(tree.Release("LAUNCHER_TEMP_EXE_FOLDER1")));
}
#endif

// An install whose copy's path would be longer than the system starts a
// program from: no copy is made, and the player is told how long a folder
// may be. (POSIX starts a program at any path.)
TEST(RelaunchFromTempCopy, AnInstallTooDeepForTheSystemSaysHowDeepItMayBe) {
    if (MostProgramPathLength() == static_cast<std::size_t>(-1)) {
        GTEST_SKIP() << "this system starts a program at any path";
    }
    TempDir dir;
    // (The Release folder stays within the 260 characters a current folder
    // may have; its copy does not.)
    const std::string deep = "install-" + std::string(150, 'd');
    const std::string release = deep + "/Game/TorvanielLauncher/Release";
    dir.Write(release + "/TorvanielLauncher.exe", "launcher");
    const std::string saved = CurrentDirectory();
    ASSERT_TRUE(ChangeDirectory(dir.Path(release)));
    const std::string failure = RelaunchFromTempCopy();
    ChangeDirectory(saved);
    EXPECT_EQ(failure.rfind("the path of the install folder is too long for this system: " +
                                DisplayPath(dir.Path(deep)) + " (",
                            0),
              0u)
        << failure;
    EXPECT_NE(failure.find(" characters; a folder of at most "), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(FsPath(dir.Native(release + "/LAUNCHER_TEMP_EXE_FOLDER1"))));
}

TEST(RelaunchFromTempCopy, WithoutPlatformsTheCopyGetsAnEmptyOne) {
    InstallTree tree;
    fs::remove_all(tree.Release("platforms"));
    tree.Relaunch();
    const std::string copy = tree.Release("LAUNCHER_TEMP_EXE_FOLDER1");
    AwaitFinished(copy + "/TorvanielLauncher.exe");
    EXPECT_TRUE(fs::is_directory(copy + "/platforms"));
    EXPECT_TRUE(fs::is_empty(copy + "/platforms"));
}

TEST(RelaunchFromTempCopy, ChoosesTheFirstFreeNumberAfterClearingOneToTen) {
    struct Case {
        const char* name;
        std::vector<int> locked;    // folders that cannot be removed
        std::vector<int> removable; // old copies that go
        bool plainFileOne;          // a file, not a folder, named like folder 1
        int chosen;
    } cases[] = {
        {"clean", {}, {}, false, 1},
        {"old copies removed", {}, {1, 2, 4, 10}, false, 1},
        {"in use", {1, 2}, {3}, false, 3},
        {"first gap", {1, 3}, {}, false, 2},
        {"eleven is never touched", {}, {11}, false, 1},
        {"a file counts as taken", {}, {}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallTree tree;
        auto folder = [&](int n) { return "LAUNCHER_TEMP_EXE_FOLDER" + std::to_string(n); };
        for (int n : c.locked) {
            tree.Lock(folder(n));
        }
        for (int n : c.removable) {
            tree.Write(folder(n) + "/old/file.txt", "old", 0644);
        }
        if (c.plainFileOne) {
            tree.Write(folder(1), "not a folder", 0644);
        }
        tree.Relaunch();

        const std::string chosen = tree.Release(folder(c.chosen));
        AwaitFinished(chosen + "/TorvanielLauncher.exe");
        EXPECT_EQ(ReadWhole(chosen + "/Qt5Core.dll"), "core");
        for (int n : c.locked) {
            EXPECT_TRUE(fs::exists(tree.Release(folder(n) + "/locked/in-use.dll"))) << n;
        }
        for (int n : c.removable) {
            EXPECT_EQ(fs::exists(tree.Release(folder(n) + "/old")), n > 10) << n;
        }
        if (c.plainFileOne) {
            EXPECT_EQ(ReadWhole(tree.Release(folder(1))), "not a folder");
        }
    }
}

// A double start: the second start must not clear the folder that the first
// one's copy runs from. The start returns only once its copy holds its folder,
// and the claim ends with the copy, however it ends.
TEST(RelaunchFromTempCopy, AFolderThatItsCopyRunsFromIsNeverCleared) {
    InstallTree tree;
    InstallHelper(tree.Release("TorvanielLauncher.exe"), "claim");
    auto folder = [&](int n) {
        return tree.Release("LAUNCHER_TEMP_EXE_FOLDER" + std::to_string(n));
    };
    tree.Relaunch();
    EXPECT_TRUE(FolderInUse(folder(1))) << "the start waited for its copy's claim";
    const HelperRecord first = AwaitRecord(folder(1) + "/TorvanielLauncher.exe");
    EXPECT_EQ(first.Get("claimed"), "1");

    tree.Relaunch();
    const HelperRecord second = AwaitRecord(folder(2) + "/TorvanielLauncher.exe");
    EXPECT_EQ(ReadWhole(folder(1) + "/Qt5Core.dll"), "core");
    EXPECT_TRUE(first.Pid() > 0 && ProcessIsAlive(first.Pid()));

    KillProcess(first.Pid());
    AwaitGone(first.Pid(), "TorvanielLauncher.exe");
    // Its name may go a moment before its files close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FolderInUse(folder(1)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(FolderInUse(folder(1))) << "the claim ends with its process";
    tree.Relaunch();
    const HelperRecord third = AwaitRecord(folder(1) + "/TorvanielLauncher.exe");
    EXPECT_NE(third.Pid(), first.Pid()) << "folder 1 was cleared and made again";
    EXPECT_TRUE(fs::exists(folder(2) + "/Qt5Core.dll"));
    for (const HelperRecord* running : {&second, &third}) {
        KillProcess(running->Pid());
        AwaitGone(running->Pid(), "TorvanielLauncher.exe");
    }
}

TEST(DeleteOldTempFolders, NeverFollowsALinkOutOfTheInstall) {
    REQUIRE_LINKS();
    InstallTree tree;
    TempDir outside;
    outside.Write("precious/save.dat", "player's");
    ASSERT_TRUE(MakeLink(outside.Native("precious"), tree.Release("LAUNCHER_TEMP_EXE_FOLDER2"),
                         LinkTo::Folder));
    tree.Write("LAUNCHER_TEMP_EXE_FOLDER3/escape/x", "x", 0644);
    ASSERT_TRUE(MakeLink(outside.Native("precious"),
                         tree.Release("LAUNCHER_TEMP_EXE_FOLDER3/escape/link"), LinkTo::Folder));
    tree.Relaunch();
    EXPECT_EQ(ReadWhole(tree.Release("failure")), "");
    AwaitFinished(tree.Release("LAUNCHER_TEMP_EXE_FOLDER1/TorvanielLauncher.exe"));
    EXPECT_EQ(outside.Read("precious/save.dat"), "player's");
    EXPECT_FALSE(fs::exists(tree.Release("LAUNCHER_TEMP_EXE_FOLDER3")));
}
