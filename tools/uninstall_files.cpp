// What the player's uninstaller runs: removes from an install what the
// installer and the launcher put there, and says what stays.
//
//   uninstall-files INSTALL_FOLDER
//
// The files come from the list the launcher kept (keptList.txt in the
// launcher's folder, Game\TorvanielLauncher), read by the launcher's own
// reader, so that a name reads as the launcher wrote it, whatever its
// characters, and a list saved with a byte-order mark loses nothing. Each
// file record is one literal path (no wildcard), inside a folder the list
// names at the top, reached through real folders only: nothing is removed
// through a link or a junction, and nothing beside the listed folders. A
// listed folder goes once it is empty, so a player's own files keep theirs.
// Of the launcher's own folder, what the launcher makes there goes by its
// names (its record, its lists, its temporary copies), and the folders once
// empty: nothing there is walked into, so not even a link that the system
// shows as a folder (Wine shows a POSIX one so) leads anywhere. What stays
// is printed, one line each ("Stays: <path>"), for the uninstaller to show.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filelist/filelist.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// The launcher's folder, and its list, below the install folder, and what
// else the launcher writes there (as the launcher names them).
const char* const kLauncherFolder = "Game\\TorvanielLauncher";
const char* const kKeptList = "Game\\TorvanielLauncher\\keptList.txt";
const char* const kLauncherFiles[] = {"keptList.txt",
                                      "verifiedFiles.txt",
                                      "verifiedFiles.txt.journal",
                                      "verifiedFiles.table",
                                      "verifiedFiles.cuts",
                                      "installedRelease.txt",
                                      "List.txt",
                                      "List.txt.sig",
                                      "Release\\TorvanielLauncher.exe"};
// Its temporary copies, in Release: the copied files, and a platforms folder.
const char* const kCopyPrefix = "LAUNCHER_TEMP_EXE_FOLDER";
// The uninstaller removes itself.
const char* const kUninstallerNames[] = {"unins000.exe", "unins000.dat"};
// Lines of what stays, at most; the rest are counted.
constexpr std::size_t kMostStayLines = 30;
constexpr std::size_t kMostStayDepth = 8;
constexpr std::size_t kMostStayCounted = 10000;

std::string Join(const std::string& folder, std::string_view relative) {
    std::string path = folder + "\\";
    path.append(relative.data(), relative.size());
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string TopFolder(std::string_view relative) {
    const std::string::size_type separator = relative.find_first_of("\\/");
    return separator == std::string::npos ? std::string()
                                          : std::string(relative.substr(0, separator));
}

// Every folder from the install folder down to the path's parent is a real
// folder: a link or a junction on the way would lead out of the install.
bool ReachedThroughFolders(const std::string& install, std::string_view relative) {
    for (std::string::size_type at = relative.find_first_of("\\/"); at != std::string::npos;
         at = relative.find_first_of("\\/", at + 1)) {
        if (!IsDirectory(Join(install, relative.substr(0, at)))) {
            return false;
        }
    }
    return true;
}

// The separators of a path: deeper folders come first.
std::size_t Depth(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\') +
                                    std::count(path.begin(), path.end(), '/'));
}

void RemoveListed(const std::string& install, const FileList& list) {
    std::vector<std::string> tops;
    for (const std::string& folder : list.directories) {
        if (TopFolder(folder).empty()) {
            tops.push_back(folder);
        }
    }
    const auto listedTop = [&tops](std::string_view path) {
        const std::string top = TopFolder(path);
        return std::any_of(tops.begin(), tops.end(),
                           [&top](const std::string& t) { return SameName(t, top); });
    };
    for (const std::string_view file : list.files) {
        if (!listedTop(file) || !ReachedThroughFolders(install, file)) {
            continue;
        }
        const std::string path = Join(install, file);
        RemoveFile(path); // a file or a link, never a folder
        // What a cut download kept beside it.
        RemoveFile(path + ".part");
        RemoveFile(path + ".resume");
    }
    std::vector<std::string> folders(list.directories.begin(), list.directories.end());
    std::stable_sort(
        folders.begin(), folders.end(),
        [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
    for (const std::string& folder : folders) {
        if ((listedTop(folder) || TopFolder(folder).empty()) &&
            ReachedThroughFolders(install, folder)) {
            RemoveEmptyDirectory(Join(install, folder));
        }
    }
}

// The files (and links) of a folder, one level: nothing is walked into.
void RemoveFilesIn(const std::string& folder) {
    for (const FolderEntry& entry : ListFolder(folder)) {
        if (entry.kind != FolderEntry::Kind::Folder) {
            RemoveFile(folder + "\\" + entry.name);
        }
    }
}

void RemoveLaunchersOwn(const std::string& install) {
    const std::string launcher = Join(install, kLauncherFolder);
    if (!ReachedThroughFolders(install, std::string(kLauncherFolder) + "\\x") ||
        !IsDirectory(launcher)) {
        return;
    }
    for (const char* name : kLauncherFiles) {
        RemoveFile(Join(launcher, name));
    }
    const std::string release = Join(launcher, "Release");
    if (IsDirectory(release)) {
        for (const FolderEntry& entry : ListFolder(release)) {
            if (entry.kind != FolderEntry::Kind::Folder ||
                entry.name.compare(0, std::strlen(kCopyPrefix), kCopyPrefix) != 0) {
                continue;
            }
            const std::string copy = release + "\\" + entry.name;
            RemoveFilesIn(copy);
            RemoveFilesIn(copy + "\\platforms");
            RemoveEmptyDirectory(copy + "\\platforms");
            RemoveEmptyDirectory(copy);
        }
        RemoveEmptyDirectory(release);
    }
    RemoveEmptyDirectory(launcher);
}

// Everything below the folder that stays, files and links, in the order the
// system lists them; a link is named, never followed.
void ListWhatStays(const std::string& install, const std::string& relative,
                   std::vector<std::string>& stays, std::size_t& more) {
    const std::string folder = relative.empty() ? install : Join(install, relative);
    for (const FolderEntry& entry : ListFolder(folder)) {
        const std::string path = relative.empty() ? entry.name : relative + "\\" + entry.name;
        if (relative.empty() &&
            std::any_of(std::begin(kUninstallerNames), std::end(kUninstallerNames),
                        [&entry](const char* name) { return SameName(entry.name, name); })) {
            continue;
        }
        // A folder is looked into a few levels deep, and while the count is
        // small: a link the system shows as a folder may lead anywhere, even
        // back up.
        if (entry.kind == FolderEntry::Kind::Folder && Depth(path) < kMostStayDepth &&
            more < kMostStayCounted) {
            const std::size_t before = stays.size() + more;
            ListWhatStays(install, path, stays, more);
            if (stays.size() + more != before) {
                continue;
            }
        }
        if (stays.size() < kMostStayLines) {
            stays.push_back(entry.kind == FolderEntry::Kind::Link ? path + " (a link, not followed)"
                                                                  : path);
        } else {
            ++more;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = ProgramArguments(argc, argv);
    if (args.size() != 1 || args[0].empty()) {
        std::fprintf(stderr, "usage: uninstall-files INSTALL_FOLDER\n");
        return 2;
    }
    std::string install = args[0];
    std::replace(install.begin(), install.end(), '/', '\\');
    while (install.size() > 1 && install.back() == '\\') {
        install.pop_back();
    }
    if (!IsDirectory(install)) {
        std::fprintf(stderr, "uninstall-files: %s is no folder\n", DisplayPath(install).c_str());
        return 1;
    }
    FileListParser parser;
    std::string digest;
    if (ReadFileList(Join(install, kKeptList), parser, digest)) {
        // A record that is no path inside the install (absolute, "..", a
        // wildcard where the system takes none) is left out by the reader:
        // it is skipped, the rest taken.
        const std::size_t skipped = parser.report.unsafe.size() + parser.report.badDigests.size();
        if (skipped > 0) {
            std::printf("Skipped %zu line(s) of the kept list that name no file inside the "
                        "install\n",
                        skipped);
        }
        RemoveListed(install, parser.list);
    } else {
        std::printf("No kept list: the launcher never brought the game, or its list is gone\n");
    }
    RemoveLaunchersOwn(install);
    RemoveEmptyDirectory(Join(install, "Game"));

    std::vector<std::string> stays;
    std::size_t more = 0;
    ListWhatStays(install, std::string(), stays, more);
    for (const std::string& path : stays) {
        std::printf("Stays: %s\n", DisplayPath(path).c_str());
    }
    if (more > 0) {
        std::printf("Stays: %zu more\n", more);
    }
    return 0;
}
