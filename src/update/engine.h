// The state of the one update run of this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "filelist/chunker.h"
#include "filelist/filelist.h"

// A file still to download: its path below the install root with "/"
// separators, and the digest the list gives for it.
struct DownloadEntry {
    std::string path;
    std::string digest;
    std::int64_t size = 0; // as listed: the most bytes its body may have
    // Large enough that a cut transfer keeps its part for the next attempt.
    bool resumable = false;
    // The list names a chunk index of it: a local copy is patched, from its
    // chunks as the pass cut them where it read the copy.
    std::optional<ListedChunkIndex> chunkIndex{};
    std::shared_ptr<const FileChunks> oldChunks{};
};

// The run goes one way; 3 to 6 are final.
enum UpdateState : std::uint32_t {
    NotStarted = 0,
    DownloadingFiles = 1,
    FetchingList = 2,
    UpToDate = 3,
    Failed = 4,
    GameRunning = 5,
    RestartingLauncher = 6,
};

extern std::uint32_t updateState;

// Game files in flight at once, at most: fewer while the server asks for
// less load.
inline constexpr std::size_t kMostTransfersAtOnce = 15;

// The largest list the launcher accepts (256 MiB; a list of 1,000,000 files
// is about 100 MB). A server that sends more, an endless body say, ends the
// run as one that sent an invalid list, before it fills the disk.
extern std::int64_t mostListBytes;

inline bool RunIsOver() {
    return updateState >= UpToDate;
}
// Some file was queued in this run; never cleared.
extern bool filesWereQueued;
// "Waiting for all files to finish downloading" has not been dealt with.
extern bool waitNoticePending;
// Update calls left before the next 1 ms sleep.
extern std::int32_t yieldCountdown;
// True while the reconciliation runs. An Update that runs inside the pass's
// own event processing does not process events again and neither sleeps nor
// counts: the sleep throttles an idle loop, and would stall the pass by 1 ms
// every 21 files.
extern bool reconciling;
