// A stand-in program for the tests: started the way the launcher starts
// programs (no arguments), it learns what to do from <own path>.mode, writes
// what it saw to <own path>.record and, when told to wait, stays until it is
// killed (a minute at most, so nothing lingers). Each start also adds a line
// to <own path>.starts.
//
// Modes (first line of the .mode file; the second line is an argument):
//   exit          record and end
//   wait          record and wait
//   stop-others   StopOtherLauncherInstances(), record how many processes of
//                 its own name are still there, then end
//   is-running    record IsProcessRunning(<argument>), then end
//   part          write into a PartFile for the file <argument>, record, and
//                 wait there uncommitted (the test kills it)
//   claim         claim its current folder as the launcher's copy does,
//                 record, and wait
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/time.h"

namespace {

int CountOthersNamedLikeMe() {
    const std::string own = ProcessName(CurrentProcessId());
    int count = 0;
    for (int pid : ProcessIds()) {
        if (pid != CurrentProcessId() && ProcessName(pid) == own) {
            ++count;
        }
    }
    return count;
}

} // namespace

namespace {

// The files beside the helper, named in UTF-8 whatever the system's code page.
std::filesystem::path Beside(const std::string& self, const char* suffix) {
    return std::filesystem::u8path(self + suffix);
}

} // namespace

int main(int argc, char** argv) {
    const std::string self = SystemPath(ExecutablePath());
    std::ifstream modeFile(Beside(self, ".mode"));
    std::string mode, argument;
    std::getline(modeFile, mode);
    std::getline(modeFile, argument);

    // Every start leaves a line, so tests can count them.
    std::ofstream(Beside(self, ".starts"), std::ios::app | std::ios::binary) << "start\n";

    std::ostringstream record;
    record << "pid " << CurrentProcessId() << "\n";
    record << "cwd " << SystemPath(CurrentDirectory()) << "\n";
    record << "argc " << argc << "\n";
    for (int i = 1; i < argc; ++i) {
        record << "arg " << argv[i] << "\n";
    }
    if (mode == "stop-others") {
        StopOtherLauncherInstances();
        record << "others-left " << CountOthersNamedLikeMe() << "\n";
    } else if (mode == "is-running") {
        record << "running " << (IsProcessRunning(argument) ? 1 : 0) << "\n";
    }
    std::unique_ptr<FolderLock> claim;
    if (mode == "claim") {
        claim = std::make_unique<FolderLock>(CurrentDirectory(), FolderLock::Kind::InUse);
        record << "claimed " << (claim->Held() ? 1 : 0) << "\n";
    }
    std::unique_ptr<PartFile> part;
    if (mode == "part") {
        part = std::make_unique<PartFile>(argument);
        record << "written " << (part->Write("half of a file", 14) ? 1 : 0) << "\n";
    }
    // Written whole and renamed into place, so a reader never sees half.
    {
        std::ofstream out(Beside(self, ".record.part"), std::ios::binary);
        out << record.str();
    }
    std::filesystem::rename(Beside(self, ".record.part"), Beside(self, ".record"));

    if (mode == "wait" || mode == "part" || mode == "claim") {
        SleepMilliseconds(60000);
    }
    return 0;
}
