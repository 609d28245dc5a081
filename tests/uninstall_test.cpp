// What the uninstaller runs, run as it runs it: the install's files go, the
// player's stay, nothing outside the install is touched, and what stays is
// said.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/filesystem.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "support/testdata.h"

namespace {

class UninstallTest : public ::testing::Test {
protected:
    bool Exists(const std::string& relative) const {
        std::error_code error;
        return std::filesystem::symlink_status(FsPath(dir_.Native(relative)), error).type() !=
               std::filesystem::file_type::not_found;
    }
    CommandResult Uninstall() const {
        return RunCommand(Quoted(SystemPath(UNINSTALL_FILES)) + " " +
                          Quoted(dir_.Native("install")) + " 2>&1");
    }
    // The launcher's own folder, as a start leaves it.
    void InstallLauncher() const {
        dir_.Write("install/Game/TorvanielLauncher/Release/TorvanielLauncher.exe", "launcher");
        dir_.Write("install/Game/TorvanielLauncher/Release/LAUNCHER_TEMP_EXE_FOLDER1/"
                   "TorvanielLauncher.exe",
                   "copy");
        dir_.Write("install/Game/TorvanielLauncher/Release/LAUNCHER_TEMP_EXE_FOLDER1/platforms/"
                   "libqxcb.so",
                   "plugin");
        dir_.Write("install/Game/TorvanielLauncher/verifiedFiles.txt", "record");
        dir_.Write("install/Game/TorvanielLauncher/verifiedFiles.txt.journal", "journal");
        dir_.Write("install/unins000.exe", "uninstaller");
    }
    void KeepList(const std::string& text) const {
        dir_.Write("install/Game/TorvanielLauncher/keptList.txt", text);
    }

    TempDir dir_;
};

const char* const kDigest = "0000000000000000000000000000000000000000000000000000000000000000";

std::string File(const std::string& path) {
    return "F#" + path + "#1#" + kDigest + "\r\n";
}

// A list with a byte-order mark, a name that is not ASCII, a part a cut
// download kept, the player's files beside and inside the listed folders,
// and lines that a blind reading would take for more: a wildcard, and a file
// outside the listed folders.
TEST_F(UninstallTest, RemovesWhatTheInstallHoldsAndSaysWhatStays) {
    InstallLauncher();
    const std::string asa = "\xC3\x85sa.txt"; // Åsa.txt
    KeepList("\xEF\xBB\xBF"
             "D#Game\r\nD#Game\\Data\r\nD#Game\\Data\\Sub\r\n" +
             File("Game\\Data\\" + asa) + File("Game\\Data\\Sub\\big.pak") +
             File("Game\\Data\\x.txt") + File("Screenshots\\*") + File("Screenshots\\mine.png") +
             File("mine-at-the-root.txt"));
    dir_.Write("install/Game/Data/" + asa, "a");
    dir_.Write("install/Game/Data/x.txt", "x");
    dir_.Write("install/Game/Data/Sub/big.pak.part", "part");
    dir_.Write("install/Game/Data/Sub/big.pak.resume", "note");
    dir_.Write("install/Game/Data/notes-of-mine.txt", "the player's own");
    dir_.Write("install/Screenshots/mine.png", "the player's own");
    dir_.Write("install/Screenshots/*", "the player's own, oddly named"); // (POSIX only)
    dir_.Write("install/mine-at-the-root.txt", "the player's own");
    // A link in the launcher's folder to a folder outside the install.
    dir_.Write("outside/keep.txt", "outside the install");
    const bool linked =
        MakeLink(dir_.Native("outside"), dir_.Native("install/Game/TorvanielLauncher/elsewhere"),
                 LinkTo::Folder);

    const CommandResult result = Uninstall();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const std::string& gone :
         {"install/Game/Data/" + asa, std::string("install/Game/Data/x.txt"),
          std::string("install/Game/Data/Sub"),
          std::string("install/Game/TorvanielLauncher/Release")}) {
        EXPECT_FALSE(Exists(gone)) << gone;
    }
    // What the launcher made there goes; a link, which it never made, stays
    // (and is said to), and so does what it leads to.
    EXPECT_EQ(Exists("install/Game/TorvanielLauncher"), linked);
    for (const char* stays : {"install/Game/Data/notes-of-mine.txt", "install/Screenshots/mine.png",
                              "install/mine-at-the-root.txt", "outside/keep.txt"}) {
        EXPECT_TRUE(Exists(stays)) << stays;
    }
    if (!linked) {
        std::printf("(no link made: this system makes none for an ordinary user)\n");
    } else {
        EXPECT_NE(result.output.find("Stays: " + DisplayPath("Game/TorvanielLauncher/elsewhere") +
                                     " (a link, not followed)"),
                  std::string::npos)
            << result.output;
    }
    // What stays, in the system's form, and nothing the uninstaller removes
    // itself.
    for (const char* said :
         {"Game/Data/notes-of-mine.txt", "Screenshots/mine.png", "mine-at-the-root.txt"}) {
        EXPECT_NE(result.output.find("Stays: " + DisplayPath(said) + "\n"), std::string::npos)
            << said << "\n"
            << result.output;
    }
    EXPECT_EQ(result.output.find("unins000"), std::string::npos) << result.output;
}

// Without a kept list (the launcher never ran) the launcher's folder goes
// and the rest stays; of a list that names a path outside the install, that
// line is skipped and the rest taken.
TEST_F(UninstallTest, WithoutAListTheLauncherGoesAndTheRestStays) {
    const struct {
        const char* name;
        std::string list; // empty: no kept list
        const char* says;
        bool listedStays;
    } cases[] = {
        {"no kept list", "",
         "No kept list: the launcher never brought the game, or its list is gone\n", true},
        {"a path outside the install", "D#Game\r\n" + File("Game\\Data\\x.txt") + File("/x"),
         "Skipped 1 line(s) of the kept list that name no file inside the install\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallLauncher();
        if (!c.list.empty()) {
            KeepList(c.list);
        }
        dir_.Write("install/Game/Data/x.txt", "x");
        const CommandResult result = Uninstall();
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output.rfind(c.says, 0), 0u) << result.output;
        EXPECT_FALSE(Exists("install/Game/TorvanielLauncher"));
        EXPECT_EQ(Exists("install/Game/Data/x.txt"), c.listedStays);
        EXPECT_EQ(result.output.find("Stays: " + DisplayPath("Game/Data/x.txt")) !=
                      std::string::npos,
                  c.listedStays)
            << result.output;
    }
    EXPECT_EQ(Uninstall().exitCode, 0); // once more: little left, and nothing fails
    EXPECT_EQ(RunCommand(Quoted(SystemPath(UNINSTALL_FILES)) + " 2>&1").exitCode, 2);
}

// A listed folder that the player turned into a link to another disk: what
// lies there is the player's to keep, and the link stays, said as such.
TEST_F(UninstallTest, NothingIsRemovedThroughALink) {
    InstallLauncher();
    KeepList("D#Game\r\nD#Game\\Data\r\n" + File("Game\\Data\\x.txt"));
    dir_.Write("moved/x.txt", "x");
    if (!MakeLink(dir_.Native("moved"), dir_.Native("install/Game/Data"), LinkTo::Folder)) {
        GTEST_SKIP() << "this system makes no links for an ordinary user";
    }
    const CommandResult result = Uninstall();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(Exists("moved/x.txt"));
    EXPECT_TRUE(Exists("install/Game/Data"));
    EXPECT_NE(result.output.find("Stays: " + DisplayPath("Game/Data") + " (a link, not followed)"),
              std::string::npos)
        << result.output;
}

} // namespace
