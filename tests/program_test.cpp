// The built launcher, started as a player starts it, from prepared install
// folders, with its windows found and closed the way a person would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/helperprocess.h"
#include "support/tempdir.h"
#include "support/testdata.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a command printed, without its last line end.
std::string Output(const std::string& command) {
    // Strips line ends until none is left, so "42\n\n" gives "42". A command that prints nothing
    // gives an empty string, which VisibleWindowOf takes as "not found yet".
    std::string text = RunCommand(command).output;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The launcher started as our child in `folder`, with `arguments`.
class Launcher {
public:
    // The folder must exist already, since copy_file makes no folders and throws on failure. The
    // program's path is used after the child's chdir, so a relative folder would be looked up from
    // the wrong place.
    Launcher(const std::string& folder, std::vector<std::string> arguments = {}) {
        const std::string program = folder + "/TorvanielLauncher.exe";
        fs::copy_file(LAUNCHER, program, fs::copy_options::overwrite_existing);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        // The pointers lead into the strings of `arguments`, so the program's name has to be
        // inserted first: a later insertion could move the strings and leave the pointers
        // dangling.
        for (std::string& argument : arguments) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        // All strings and the argument array are ready before the fork, so the child only has to
        // change directory and exec. The parent's own directory stays as it was.
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(folder.c_str()) == 0) {
                execv(program.c_str(), argv.data());
            }
            // Reached only when chdir or execv failed. _exit skips the exit handlers and stream
            // buffers inherited from the test process, and AwaitExit then reports 127.
            _exit(127);
        }
    }
    // A copy would end and reap the same child a second time.
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    ~Launcher() {
        // Once AwaitExit has reaped the child, its pid may belong to another process, so it is no
        // longer signalled. The check for a positive pid matters too: after a failed fork,
        // kill(-1) would reach every process this user may signal.
        if (pid_ > 0 && exitCode_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int Pid() const { return pid_; }

    // The exit code once it has ended (within the time given), else kRunning.
    int AwaitExit(std::chrono::seconds within = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (exitCode_ == kRunning && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child runs, hence the short sleep and
            // another try. A normal exit gives its own code; death by SIGKILL gives 128 + 9 = 137.
            // The result is kept, because a child can be reaped only once; later calls return it
            // at once.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return exitCode_;
    }

    // Cannot be mistaken for a result, as exit codes and 128 plus a signal number are never
    // negative.
    static constexpr int kRunning = -1;

private:
    pid_t pid_ = -1;
    int exitCode_ = kRunning;
};

// The visible window of a process, waited for (a minute at most); 0 if none.
// Each search is tried afresh: the tests share one display, and xdotool
// gives up with BadWindow when another test's window goes away while it
// looks at the windows.
unsigned long VisibleWindowOf(int pid, const std::string& namePattern = ".") {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed search prints no id and its error text is dropped, so it looks like an empty
        // result and the loop goes on. Of several matches only the first line is kept, leaving
        // stoul a single number.
        const std::string id = Output("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                      " --name '" + namePattern + "' 2>/dev/null | head -n 1");
        if (!id.empty()) {
            return std::stoul(id);
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

void CloseLikeAPerson(unsigned long window) {
    EXPECT_EQ(std::system((std::string(CLOSE_WINDOW) + " " + std::to_string(window)).c_str()), 0);
}

void PressEnterOn(unsigned long window) {
    // --sync waits until the focus has really moved. The key press below names no window and goes
    // to whichever has the focus, so without the wait it could land elsewhere.
    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(window)).c_str()), 0);
    EXPECT_EQ(std::system("xdotool key Return"), 0);
}

std::string CurrentDirectoryOf(int pid) {
    std::error_code error;
    // With the error code, a process that has ended gives an empty string instead of an exception,
    // and AwaitCurrentDirectory simply keeps waiting until its deadline.
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
}

// Waits (30 s at most) until the process works in `folder`.
bool AwaitCurrentDirectory(int pid, const std::string& folder) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Compared as text with the path the kernel reports, so `folder` must be absolute, free of
    // symbolic links and without a slash at the end.
    while (CurrentDirectoryOf(pid) != folder) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The process running the program at `native`, waited for (30 s at most).
int AwaitProcessOf(const std::string& native) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int pid : ProcessIds()) {
            // The whole path is compared, not the name, because launchers of the same name may run
            // from other folders at the same time.
            if (ExecutableOf(pid) == native) {
                return pid;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

std::vector<std::string> CommandLineOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    // The kernel ends each argument with a zero byte, so "a\0b\0" is read as {"a", "b"} with no
    // empty entry at the end.
    while (std::getline(in, argument, '\0')) {
        arguments.push_back(argument);
    }
    return arguments;
}

} // namespace

TEST(Program, FromTheInstallFolderItStartsATemporaryCopyThatShowsTheWindow) {
    TempDir dir;
    const std::string release = dir.Native("Game/TorvanielLauncher/Release");
    dir.Write("Game/TorvanielLauncher/Release/platforms/libqxcb.so", "plugin");
    dir.MakeDir("Game/TorvanielLauncher/Release");

    // These arguments also act as a probe: if they were handed on, the copy would draw offscreen
    // and no window would be found below.
    Launcher first(release, {"--style", "windows", "-platform", "offscreen"});
    EXPECT_EQ(first.AwaitExit(), 0);
    const std::string copy = release + "/LAUNCHER_TEMP_EXE_FOLDER1";
    EXPECT_TRUE(fs::exists(copy + "/TorvanielLauncher.exe"));
    EXPECT_EQ(dir.Read("Game/TorvanielLauncher/Release/LAUNCHER_TEMP_EXE_FOLDER1/platforms/"
                       "libqxcb.so"),
              "plugin");

    // The copy is the launcher's child, not ours, so it has to be found by its path, and its end
    // is awaited through AwaitGone without an exit code.
    const int pid = AwaitProcessOf(copy + "/TorvanielLauncher.exe");
    ASSERT_NE(pid, 0);
    // Started with nothing but its own path; the arguments went nowhere.
    EXPECT_EQ(CommandLineOf(pid), std::vector<std::string>{copy + "/TorvanielLauncher.exe"});
    const unsigned long window = VisibleWindowOf(pid, "^Torvaniel Launcher$");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(AwaitCurrentDirectory(pid, release)) << CurrentDirectoryOf(pid);

    CloseLikeAPerson(window);
    AwaitGone(pid, "TorvanielLauncher.exe");
}

TEST(Program, ItsWindowStopsOtherLaunchersAndEndsWithZeroWhenClosed) {
    TempDir dir;
    RunningHelper otherLauncher(dir.Native("elsewhere/TorvanielLauncher.exe"));
    const std::string release = dir.Native("Game/TorvanielLauncher/Release");
    dir.MakeDir("Game/TorvanielLauncher/Release/LAUNCHER_TEMP_EXE_FOLDER3");

    // Started straight from a temporary folder, the launcher shows the window itself instead of
    // starting a copy. It is therefore our own child and its exit code can be read.
    Launcher launcher(release + "/LAUNCHER_TEMP_EXE_FOLDER3");
    const unsigned long window = VisibleWindowOf(launcher.Pid(), "^Torvaniel Launcher$");
    ASSERT_NE(window, 0u);
    // Checked once, without waiting: the other launcher has to be gone by the time the window is
    // visible.
    EXPECT_FALSE(otherLauncher.Alive());
    EXPECT_TRUE(AwaitCurrentDirectory(launcher.Pid(), release));

    CloseLikeAPerson(window);
    EXPECT_EQ(launcher.AwaitExit(), 0);
}

TEST(Program, OutsideTheInstallFolderTheCopyOnlyShowsTheWrongFolderMessage) {
    struct Case {
        const char* folder;
        bool accepted;
    } cases[] = {
        {"Other/LAUNCHER_TEMP_EXE_FOLDER1", false},
        {"game/torvaniellauncher/release/LAUNCHER_TEMP_EXE_FOLDER1", false},
        {"Game/TorvanielLauncher/Releases/LAUNCHER_TEMP_EXE_FOLDER1", true},
        {"MyGame/TorvanielLauncher/Release/LAUNCHER_TEMP_EXE_FOLDER1", true},
        {"Game/TorvanielLauncher/Release/OldLAUNCHER_TEMP_EXE_FOLDER", true},
    };
    // The accepted folders all contain "Game/TorvanielLauncher/Release" in exactly this case, even
    // inside longer names such as "MyGame" or "Releases"; the refused ones do not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Declared first and so destroyed last, after both programs running from this folder have
        // been ended.
        TempDir dir;
        dir.MakeDir(c.folder);
        RunningHelper otherLauncher(dir.Native("elsewhere/TorvanielLauncher.exe"));
        Launcher launcher(dir.Native(c.folder));
        if (c.accepted) {
            const unsigned long window = VisibleWindowOf(launcher.Pid(), "^Torvaniel Launcher$");
            ASSERT_NE(window, 0u);
            EXPECT_FALSE(otherLauncher.Alive());
            CloseLikeAPerson(window);
            EXPECT_EQ(launcher.AwaitExit(), 0);
            continue;
        }
        const unsigned long box =
            VisibleWindowOf(launcher.Pid(), "^TorvanielLauncher was not started");
        ASSERT_NE(box, 0u);
        // Output removes line ends only at the end of the text, so the one inside the title is
        // compared as well.
        EXPECT_EQ(Output("xdotool getwindowname " + std::to_string(box)),
                  "TorvanielLauncher was not started in a correct directory, it should be "
                  "started in: Game/TorvanielLauncher/Release. It was started in:\n" +
                      dir.Native(c.folder));
        // Nothing else happens: no launcher stopped, no copy made, no window.
        EXPECT_TRUE(otherLauncher.Alive());
        // The Launcher constructor put the program itself here, so a single entry is expected. The
        // box is already showing, which means the launcher has made its choice before this look.
        EXPECT_TRUE(fs::is_empty(dir.Native(c.folder)) ||
                    (fs::exists(dir.Native(c.folder) + "/TorvanielLauncher.exe") &&
                     std::distance(fs::directory_iterator(dir.Native(c.folder)),
                                   fs::directory_iterator()) == 1));
        PressEnterOn(box);
        EXPECT_EQ(launcher.AwaitExit(), 0);
    }
}
