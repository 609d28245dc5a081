// Bringing the install in line with the downloaded file list.
#pragma once

#include "filelist/filelist.h"

class MainWindow;

// The record of verified files, in the install's Game\TorvanielLauncher
// folder; the pass spares it.
inline constexpr const char* kVerifiedFilesName = "verifiedFiles.txt";
// A long pass or download saves the record this often, so that a launcher
// killed in one loses at most this much of its work.
inline constexpr long long kSaveVerifiedEveryNs = 5000000000LL;

struct LoadedFileList {
    FileList list;
    // False for a list that must not be acted on: no line at all, no file
    // record (an error page saved as the list), or a record whose path would
    // lead outside the install.
    bool valid = false;
};

// Reads ../List.txt, logs what it found, and deletes the local copy.
LoadedFileList LoadFileList(MainWindow& window);

enum class Reconciliation {
    // The pass ran to its end; the queue holds exactly what to download.
    Done,
    // A game was running when the window was built: the pass stopped at the
    // first change it would have made.
    GameWasRunning,
    // The list cannot be trusted; nothing was deleted, created or queued.
    InvalidList,
};
