#include "app/relaunch.h"

#include "platform/filesystem.h"
#include "platform/process.h"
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

} // namespace

void DeleteOldTempFolders() {
    for (int number = 1; number <= 10; ++number) {
        const std::string name = TempFolderName(number);
        if (!FileExists(name)) {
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
        return "could not read the current folder (" + LastSystemError() + ")";
    }
    DeleteOldTempFolders();

    int number = 1;
    while (FileExists(TempFolderName(number))) {
        ++number;
    }
    const std::string tempName = TempFolderName(number);
    const std::string tempDir = cwd + "\\" + tempName + "\\";
    // A copy that could not be made whole leaves nothing behind.
    auto failed = [&cwd, &tempDir](std::string what) {
        ChangeDirectory(cwd);
        RemoveDirectoryRecursively(tempDir);
        return what;
    };
    if (!MakeDirectory(tempName)) {
        return "could not make the folder " + DisplayPath(tempDir) + " (" + LastSystemError() + ")";
    }
    std::string failure = CopyTopLevelFiles(cwd, cwd + "\\" + tempName);
    if (!failure.empty()) {
        return failed(failure);
    }

    const std::string platformsCopy = tempName + "\\platforms";
    if (!MakeDirectory(platformsCopy)) {
        return failed("could not make the folder " + DisplayPath(cwd + "\\" + platformsCopy) +
                      " (" + LastSystemError() + ")");
    }
    failure = CopyTopLevelFiles(cwd + "\\platforms", cwd + "\\" + platformsCopy);
    if (!failure.empty()) {
        return failed(failure);
    }

    if (!ChangeDirectory(tempDir) || !StartProgram(tempDir + "TorvanielLauncher.exe")) {
        const std::string reason = LastSystemError();
        return failed("could not start " + DisplayPath(tempDir + "TorvanielLauncher.exe") + " (" +
                      reason + ")");
    }
    return std::string();
}
