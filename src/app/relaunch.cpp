#include "app/relaunch.h"

#include <memory>

#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/time.h"
#include "process/settings.h"

namespace {

std::string TempFolderName(int number) {
    return tempFolderPrefix + std::to_string(number);
}

// Copies the regular files directly in source (not its folders, nor links,
// which the listing names too) into destination; the first that fails, with
// the system's reason, or empty.
std::string CopyTopLevelFiles(const std::string& source, const std::string& destination) {
    TextList files;
    ListFiles(source, files, false);
    for (const std::string& path : files) {
        // Every listed path starts with source; what follows is "\" + name.
        const std::string target = destination + path.substr(source.size());
        FileStamp stamp;
        if (!ReadFileStamp(path, stamp) || !stamp.regular) {
            continue;
        }
        if (!CopyFileOver(path, target)) {
            const std::string reason = LastSystemError();
            return "could not copy " + DisplayPath(path) + " to " + DisplayPath(target) + " (" +
                   reason + ")";
        }
    }
    return std::string();
}

// How long a start waits for its copy to claim its folder: a copy that has
// not claimed it by then has ended or hangs, and a later start may clear it.
constexpr std::int64_t kCopyClaimWaitNs = 20LL * 1000 * 1000 * 1000;

// Returns once the copy started as pid holds its folder, or has ended.
void AwaitCopyClaim(const std::string& folder, int pid) {
    const std::int64_t deadline = SteadyNanoseconds() + kCopyClaimWaitNs;
    while (!FolderInUse(folder) && ProcessIsAlive(pid) && SteadyNanoseconds() < deadline) {
        SleepMilliseconds(2);
    }
}

} // namespace

void DeleteOldTempFolders() {
    for (int number = 1; number <= 10; ++number) {
        const std::string name = TempFolderName(number);
        // A running copy's folder stays whole: the copy claims it for as long
        // as it runs (on POSIX a running program's folder could be deleted,
        // and the copy would lose its install).
        if (!FileExists(name) || FolderInUse(name)) {
            continue;
        }
        try {
            RemoveDirectoryRecursively(name);
        } catch (...) {
            // A folder that will not go is passed over when a number is chosen.
        }
    }
}

std::string RelaunchFromTempCopy() {
    const std::string cwd = CurrentDirectory();
    if (cwd.empty()) {
        return "could not read the current directory (" + LastSystemError() + ")";
    }
    // Starts in one install take turns, from the clearing of old copies until
    // the new copy holds its folder: a second start (a double click) must not
    // clear the folder the first one is filling, or that its copy runs from.
    auto turn = std::make_unique<FolderLock>(cwd, FolderLock::Kind::Turn);
    DeleteOldTempFolders();

    int number = 1;
    while (FileExists(TempFolderName(number))) {
        ++number;
    }
    const std::string tempName = TempFolderName(number);
    const std::string tempDir = cwd + "\\" + tempName + "\\";
    // A copy the system cannot start is never made: the player is told how
    // long a path the install may have instead.
    const std::string copy = tempDir + "TorvanielLauncher.exe";
    const std::size_t length = ProgramPathLength(copy);
    if (length > MostProgramPathLength()) {
        const std::string root = ParentPath(cwd, 3);
        const std::size_t most = MostProgramPathLength() - (length - ProgramPathLength(root));
        return "the path of the install folder is too long for this system: " + DisplayPath(root) +
               " (" + std::to_string(ProgramPathLength(root)) +
               " characters; a folder of at most " + std::to_string(most) +
               " works). Install the game in a folder with a shorter path.";
    }
    // A copy that could not be made whole leaves nothing behind.
    auto failed = [&cwd, &tempDir](std::string what) {
        ChangeDirectory(cwd);
        RemoveDirectoryRecursively(tempDir);
        return what;
    };
    if (!MakeDirectory(tempName)) {
        return "could not make the directory " + DisplayPath(cwd + "\\" + tempName) + " (" +
               LastSystemError() + ")";
    }
    std::string failure = CopyTopLevelFiles(cwd, cwd + "\\" + tempName);
    if (!failure.empty()) {
        return failed(failure);
    }

    const std::string platformsCopy = tempName + "\\platforms";
    if (!MakeDirectory(platformsCopy)) {
        return failed("could not make the directory " + DisplayPath(cwd + "\\" + platformsCopy) +
                      " (" + LastSystemError() + ")");
    }
    failure = CopyTopLevelFiles(cwd + "\\platforms", cwd + "\\" + platformsCopy);
    if (!failure.empty()) {
        return failed(failure);
    }

    int pid = 0;
    if (!ChangeDirectory(tempDir) || !StartProgram(tempDir + "TorvanielLauncher.exe", &pid)) {
        const std::string reason = LastSystemError();
        return failed(DisplayPath(copy) + " (" + reason + ")");
    }
    AwaitCopyClaim(tempDir, pid);
    // The turn goes only when this process has ended: the copy waits for it
    // before it stops other launchers, and so never finds this start still
    // running.
    turn.release();
    return std::string();
}
