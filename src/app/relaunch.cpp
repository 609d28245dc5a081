#include "app/relaunch.h"

#include "platform/filesystem.h"
#include "platform/process.h"
#include "process/settings.h"

namespace {

std::string TempFolderName(int number) {
    return tempFolderPrefix + std::to_string(number);
}

// Copies the files directly in source (not its folders) into destination.
void CopyTopLevelFiles(const std::string& source, const std::string& destination) {
    TextList files;
    ListFiles(source, files, false);
    for (const std::string& path : files) {
        // Every listed path starts with source; what follows is "\" + name.
        CopyFileOver(path, destination + path.substr(source.size()));
    }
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

void RelaunchFromTempCopy() {
    const std::string cwd = CurrentDirectory();
    if (cwd.empty()) {
        return;
    }
    DeleteOldTempFolders();

    int number = 1;
    while (FileExists(TempFolderName(number))) {
        ++number;
    }
    const std::string tempName = TempFolderName(number);
    MakeDirectory(tempName);
    CopyTopLevelFiles(cwd, cwd + "\\" + tempName);

    const std::string platformsCopy = tempName + "\\platforms";
    MakeDirectory(platformsCopy);
    CopyTopLevelFiles(cwd + "\\platforms", cwd + "\\" + platformsCopy);

    const std::string tempDir = cwd + "\\" + tempName + "\\";
    ChangeDirectory(tempDir);
    StartProgram(tempDir + "TorvanielLauncher.exe");
}
