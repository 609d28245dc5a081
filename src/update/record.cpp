// The record of verified files as the run adds to it: each file that came
// as listed, stamped again once its racy margin has passed.
#include <algorithm>

#include "filelist/sha256.h"
#include "platform/filesystem.h"
#include "platform/time.h"
#include "window/mainwindow.h"

std::string MainWindow::RecordDownloaded(const std::string& localPath,
                                         const std::string& savedDigest,
                                         const FileStamp* committed) {
    // The root the pass found; no system call a file.
    const std::string& installRoot = installRootPath;
    FileStamp stamp;
    if (installRoot.empty() || localPath.size() <= installRoot.size()) {
        return std::string();
    }
    if (committed != nullptr) {
        stamp = *committed;
    } else if (!ReadFileStamp(localPath, stamp)) {
        return std::string();
    }
    std::string relative = localPath.substr(installRoot.size() + 1);
    ReplaceAll(relative, "/", "\\", 0);
    // Stamped just after it was written: its change time is within the racy
    // margin, and it would be read once more at the next start. It is
    // stamped again once that margin has passed (RestampDownloaded).
    Digest digest;
    if (!Digest::FromHex(savedDigest, digest)) {
        verifiedFiles.Forget(relative);
        return std::string();
    }
    const std::int64_t now = WallClockNanoseconds();
    PutVerified(relative, stamp, digest, now);
    downloadedToRestamp.push_back(Downloaded{relative, now});
    restampTimer.start(static_cast<int>(VerifiedRecord::racyMarginNs / 1000000) + 100);
    if (SteadyNanoseconds() - lastVerifiedSaveNs > kSaveVerifiedEveryNs) {
        SaveVerifiedFiles();
    }
    return relative;
}

void MainWindow::PutVerified(const std::string& relative, const FileStamp& stamp,
                             const Digest& digest, std::int64_t recordedNs) {
    // While what is on disk is current, an entry goes to the journal: a few
    // hundred bytes, not the whole record of a large install.
    const bool current = verifiedFiles.Generation() == savedVerifiedGeneration;
    verifiedFiles.Put(relative, stamp, digest, recordedNs);
    if (current && !recordForgotten && !recordLeftUnread && !verifiedFilesPath.empty()) {
        // Written with the others of this pass of the loop, in one append
        // (FlushJournal); a file whose line a kill loses is read again.
        journalWaiting.push_back(relative);
        savedVerifiedGeneration = verifiedFiles.Generation();
    }
}

void MainWindow::FlushJournal() {
    if (journalWaiting.empty()) {
        return;
    }
    if (!verifiedFiles.Journal(verifiedFilesPath, journalWaiting)) {
        savedVerifiedGeneration = ~std::uint64_t{0}; // the next save writes it all
    }
    journalWaiting.clear();
}

void MainWindow::RestampDownloaded() {
    const std::int64_t now = WallClockNanoseconds();
    // A file's stamp is no later than its recording: one recorded within the
    // margin is younger than it, and so is every one after it.
    while (!downloadedToRestamp.empty() &&
           now - downloadedToRestamp.front().recordedNs > VerifiedRecord::racyMarginNs) {
        const std::string relative = std::move(downloadedToRestamp.front().relative);
        downloadedToRestamp.pop_front();
        const VerifiedEntry* entry = verifiedFiles.Find(relative);
        FileStamp stamp;
        if (entry == nullptr || !ReadFileStamp(installRootPath + "\\" + relative, stamp) ||
            stamp != entry->stamp) {
            continue; // changed since, or gone: the next pass reads it
        }
        // Nothing has touched it since its commit, and a change from now on
        // shows in its stamp: a clock tick of the file system has passed.
        if (now - std::max(stamp.modifiedNs, stamp.changedNs) > VerifiedRecord::racyMarginNs) {
            PutVerified(relative, stamp, entry->digest, now);
        }
    }
    FlushJournal(); // the timer's batch, in one write, now: the run may be over
}

void MainWindow::SettleRecord() {
    if (updateState == RestartingLauncher || downloadedToRestamp.empty()) {
        return;
    }
    hide();
    const std::int64_t wait = downloadedToRestamp.back().recordedNs + VerifiedRecord::racyMarginNs -
                              WallClockNanoseconds();
    if (wait > 0) {
        SleepMilliseconds(static_cast<int>(
            std::min<std::int64_t>(wait, VerifiedRecord::racyMarginNs) / 1000000 + 10));
    }
    SaveVerifiedFiles();
}
