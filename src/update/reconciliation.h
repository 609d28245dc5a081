// Bringing the install in line with the downloaded file list.
#pragma once

#include "filelist/filelist.h"
#include "filelist/signature.h"

class MainWindow;

// The record of verified files, in the install's Game\TorvanielLauncher
// folder; the pass spares it.
inline constexpr const char* kVerifiedFilesName = "verifiedFiles.txt";
// The last list applied, beside the record: a start whose list has not
// changed on the server uses it instead of downloading it again.
inline constexpr const char* kKeptListName = "keptList.txt";
// The highest signed release the install applied, beside them.
inline constexpr const char* kInstalledReleaseName = "installedRelease.txt";
// What a start whose list has not changed checks the install against
// (filelist/starttable.h), beside the record.
inline constexpr const char* kStartTableName = "verifiedFiles.table";
// The cuts of large files, for their next patch (filelist/keptcuts.h).
inline constexpr const char* kKeptCutsName = "verifiedFiles.cuts";
// A long pass or download saves the record this often, so that a launcher
// killed in one loses at most this much of its work.
inline constexpr long long kSaveVerifiedEveryNs = 5000000000LL;

struct LoadedFileList {
    FileList list;
    // False for a list that must not be acted on: no line at all, no file
    // record (an error page saved as the list), or a record whose path would
    // lead outside the install.
    bool valid = false;
    // The SHA-256 of the list's bytes, and their count.
    std::string digest;
    std::uint64_t bytes = 0;
    // What reading it logged, for a valid list.
    std::vector<std::string> logged;
    // The list is now kept at keepAt, for the next start.
    bool kept = false;
    // The list is the kept one, and its bytes are not the ones kept: it is
    // not used, and nothing was logged.
    bool inDoubt = false;
    // The list is not the one its signature signs: it is not used.
    bool notSigned = false;
};

// Where the downloaded list lies until it is read: ../List.txt.
std::string TemporaryListPath();
// Deletes it, when it is there, and logs that.
void RemoveTemporaryList(MainWindow& window);

// Reads ../List.txt, logs what it found, and deletes the local copy. A list
// that stands in for the download (the server said it had not changed) must
// have expectedDigest; a valid one that came from the server is kept at
// keepAt, when given. With a signed statement, only the list it signs is
// read any further.
LoadedFileList LoadFileList(MainWindow& window, const std::string& expectedDigest,
                            const std::string& keepAt,
                            const ReleaseStatement* signedList = nullptr);

enum class Reconciliation {
    // The pass ran to its end; the queue holds exactly what to download.
    Done,
    // A game was running when the window was built: the pass stopped at the
    // first change it would have made.
    GameWasRunning,
    // The list cannot be trusted; nothing was deleted, created or queued.
    InvalidList,
    // The kept list that stood in for the download is not the one kept;
    // nothing was logged, deleted, created or queued: fetch it whole.
    ListInDoubt,
    // The list is not the one its signature signs; nothing was deleted,
    // created or queued.
    NotTheSignedList,
    // The signed release could not be kept as installed (logged); nothing
    // was deleted, created or queued.
    ReleaseNotWritten,
};
