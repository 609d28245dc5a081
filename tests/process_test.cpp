#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/filesystem.h"
#include "platform/text.h"
#include "support/helperprocess.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// A name no other test's process carries: CTest runs tests side by side.
std::string Unique(const std::string& stem) {
    return stem + std::to_string(CurrentProcessId());
}

#ifdef _WIN32
const char* const kOwnName = "startup_tests.exe";
// A program every system has, but never in the test's folder.
const char* const kOnThePath = "cmd.exe";
#else
const char* const kOwnName = "startup_tests";
const char* const kOnThePath = "true";

int ParentOf(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("PPid:", 0) == 0) {
            return std::atoi(line.c_str() + 5);
        }
    }
    return -1;
}
#endif

} // namespace

TEST(ProcessName, BaseNameOfTheExecutableEvenWhenItsFileIsGone) {
    EXPECT_EQ(ProcessName(CurrentProcessId()), kOwnName);
    EXPECT_EQ(ExecutablePath().substr(ExecutablePath().rfind('\\') + 1), kOwnName);
    EXPECT_EQ(ProcessName(-5), unknownProcessName);

    TempDir dir;
    const std::string name = Unique("gone-");
    RunningHelper helper(dir.Native(name));
    std::error_code error;
    fs::remove(dir.Native(name), error);
#ifdef _WIN32
    // Windows: a running program's file cannot be deleted.
    EXPECT_TRUE(error) << "a running program's file was deleted";
#else
    EXPECT_FALSE(error);
#endif
    EXPECT_EQ(ProcessName(helper.Pid()), name);

    const auto ids = ProcessIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), CurrentProcessId()), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), helper.Pid()), ids.end());
}

// Names beyond ASCII, of the program and of its folder, come whole.
TEST(ProcessName, InAnyLanguage) {
    TempDir dir;
    const std::string name = Unique("J\xC3\xB6rg-\xE6\x97\xA5-") + ".exe"; // "Jörg-日-"
    RunningHelper helper(dir.Native("\xC3\x85ngstr\xC3\xB6m/" + name));
    EXPECT_EQ(ProcessName(helper.Pid()), name);
    EXPECT_TRUE(IsProcessRunning("j\xC3\xB6rg-\xE6\x97\xA5-" + std::to_string(CurrentProcessId())));
}

TEST(StartProgram, DetachedWithoutArgumentsFromTheCurrentDirectoryNeverFromPath) {
    TempDir dir;
    const std::string saved = fs::current_path().u8string();
    const std::string name = Unique("started-");
    InstallHelper(dir.Native(name), "wait");
    ASSERT_TRUE(ChangeDirectory(dir.Path()));
    const bool started = StartProgram(name); // relative: from the current directory
    const bool fromPath = StartProgram(kOnThePath);
    fs::current_path(FsPath(saved));

    ASSERT_TRUE(started);
    const HelperRecord record = AwaitRecord(dir.Native(name));
    EXPECT_EQ(record.Get("argc"), "1");
    EXPECT_EQ(record.Get("cwd"), dir.Native());
#ifndef _WIN32
    // POSIX: not our child, so no zombie and no wait. (Windows has neither.)
    EXPECT_NE(ParentOf(record.Pid()), CurrentProcessId());
#endif
    if (ProcessName(record.Pid()) == name) {
        KillProcess(record.Pid());
    }

    EXPECT_FALSE(fromPath);
    EXPECT_FALSE(StartProgram(dir.Path("missing")));
    EXPECT_FALSE(StartProgram(dir.Path())); // a folder
}

TEST(IsProcessRunning, LowerCasedSubstringOfOtherProcessesNames) {
    TempDir dir;
    const std::string stem = Unique("qz");
    RunningHelper game(dir.Native(stem + "-Game.exe"));
    EXPECT_TRUE(IsProcessRunning(stem + "-game"));
    EXPECT_TRUE(IsProcessRunning("QZ" + stem.substr(2) + "-GAME"));
    EXPECT_TRUE(IsProcessRunning(stem));
    EXPECT_FALSE(IsProcessRunning(stem + "-gamex"));
}

TEST(IsProcessRunning, ServersAndTheCallerNeverCount) {
    TempDir dir;
    const std::string stem = Unique("qy");
    {
        RunningHelper lobby(dir.Native(stem + "LOBBYSERVER.exe"));
        RunningHelper login(dir.Native("a/" + stem + "-LoginServer.exe"));
        EXPECT_FALSE(IsProcessRunning(stem));
    }
    // A process asking for its own name does not find itself.
    const std::string asker = dir.Native(stem + "-asker.exe");
    InstallHelper(asker, "is-running", stem + "-ASKER");
    ASSERT_TRUE(StartProgram(asker));
    EXPECT_EQ(AwaitFinished(asker).Get("running"), "0");
}

// The names the launcher really uses; no other test runs a process so named
// meanwhile (they share the resource lock).
TEST(IsProcessRunning, TheGameAndTheLauncherCountTheirServersDoNot) {
    TempDir dir;
    // A program that the test before this one ended may still be on its way
    // out (under Wine, seconds on a busy machine); name it if it stays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (IsProcessRunning("Torvaniel") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string running;
    for (const int pid : ProcessIds()) {
        const std::string name = ProcessName(pid);
        std::string lower = name;
        ToLower(lower);
        if (pid != CurrentProcessId() && Contains(lower, "torvaniel")) {
            running += " " + name + " (" + std::to_string(pid) + ")";
        }
    }
    EXPECT_FALSE(IsProcessRunning("Torvaniel")) << "running here:" << running;
    {
        RunningHelper lobby(dir.Native("TorvanielLobbyServer.exe"));
        EXPECT_FALSE(IsProcessRunning("Torvaniel"));
    }
    // A folder each: on Windows the first two names are one file.
    int folder = 0;
    for (const char* name : {"Torvaniel.exe", "TORVANIEL.EXE", "TorvanielLauncher.exe"}) {
        RunningHelper game(dir.Native("g" + std::to_string(++folder) + "/" + name));
        EXPECT_TRUE(IsProcessRunning("Torvaniel")) << name;
        EXPECT_TRUE(IsProcessRunning("torvaniel")) << name;
    }
}

TEST(StopOtherLauncherInstances, EndsSameNamedProcessesAndWaitsForThem) {
    TempDir dir;
    const std::string name = Unique("stopper-") + ".exe";
    std::string upper = name;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    RunningHelper first(dir.Native("one/" + name));
    RunningHelper second(dir.Native("two/" + name));
    RunningHelper otherCase(dir.Native("three/" + upper));

    const std::string sweeper = dir.Native("four/" + name);
    InstallHelper(sweeper, "stop-others");
    ASSERT_TRUE(StartProgram(sweeper));
    const HelperRecord record = AwaitFinished(sweeper);

    // Gone by the time the sweep returned, not merely signalled.
    EXPECT_EQ(record.Get("others-left"), "0");
    EXPECT_FALSE(first.Alive());
    EXPECT_FALSE(second.Alive());
    EXPECT_TRUE(otherCase.Alive());
}
