// The tick: what the engine does each time the event loop is idle, how a
// run starts, waits, fails and ends.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "filelist/sha256.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/messagebox.h"
#include "process/settings.h"
#include "update/engine.h"
#include "update/resumenote.h"
#include "update/runtexts.h"
#include "window/mainwindow.h"
#include "window/patchnotes.h"
#include "window/repaintpacer.h"

namespace {

// How often Update runs once the run is over: nothing is left to spin for,
// and a window left open must not cost a laptop its battery. A line logged
// late (a transfer that was still in flight) still shows within this time.
constexpr int kRestingIntervalMilliseconds = 100;
// How long a pass that found nothing to do rests while files download, at
// most: until the next retry or the end of the server's hold when one comes
// sooner, and this long while a patch copies (its progress is looked at).
constexpr int kWaitingIntervalMilliseconds = 100;
constexpr int kPatchingIntervalMilliseconds = 20;
// The patch notes rest this long after the run is over and they have loaded:
// what the page does right after its load (a first animation) is seen.
constexpr int kPatchNotesRestAfterMilliseconds = 1000;

// The queue does not fit on the install's volume.
const char* const kNoSpaceStatus = "Not enough disk space";

// Whole megabytes, as the progress line writes them.
std::string MegabytesText(std::uint64_t bytes) {
    return GroupThousands(std::to_string(bytes / 1048576));
}

// What a kept part of the queued file already holds, as the transfer will
// find it: bytes that need no room of their own any more.
std::int64_t QueuedPartBytes(const std::string& target, const std::string& url,
                             const DownloadEntry& entry) {
    return entry.resumable ? KeptPartBytes(target, url, entry.size, entry.digest) : 0;
}

} // namespace

void MainWindow::Update() {
    // At rest a late line is shown at once: ticks are too far apart for the
    // 0.2 s batching to show it in time, and lines are rare by then.
    FlushLog(RunIsOver() && !pendingLogLines.empty());
    if (rateMeter) {
        rateMeter->Advance();
    }

    // A client still inside its own completion call (the list's, while the
    // reconciliation processes events) waits for a later pass.
    std::vector<QtDownload*> stillReporting;
    for (QtDownload* finished : finishedDownloads) {
        if (finished->Reporting()) {
            stillReporting.push_back(finished);
            continue;
        }
        const auto found =
            std::find_if(activeDownloads.begin(), activeDownloads.end(),
                         [finished](const auto& active) { return active.get() == finished; });
        if (found != activeDownloads.end()) {
            activeDownloads.erase(found);
        }
    }
    finishedDownloads.swap(stillReporting);
    LookAtTransferProgress();
    FlushJournal();
    if (repaintPacer != nullptr) {
        repaintPacer->SetFramesPerSecond(updateState == DownloadingFiles ? 20 : 60);
    }

    if (!waitingRetries.empty() && !RunIsOver() && !paused) {
        StartDueRetries();
    }
    // While the run waits for the server, or is paused, the player may go
    // and play.
    if (!RunIsOver()) {
        OfferPlayOffline(paused || (activeDownloads.empty() && !waitingRetries.empty()));
    }
    OfferPause();
    if (updateState < FetchingList) {
        UpdateTick();
    }
    // A full check on request, once this run has ended.
    if (ui->CheckFiles->isEnabled() != (updateState == UpToDate || updateState == Failed)) {
        ui->CheckFiles->setEnabled(updateState == UpToDate || updateState == Failed);
    }
    if (updateState == GameRunning) {
        ShowErrorMessageBox("Error",
                            "An update was found but at least one Torvaniel process is already "
                            "running.\nClose all Torvaniel processes before starting the launcher "
                            "again.");
        QCoreApplication::quit();
    }
    // Inside the reconciliation's own event processing, the pass processes
    // the events and is itself the work: no second pass, no sleep.
    if (reconciling) {
        return;
    }
    QCoreApplication::processEvents();
    if (RunIsOver()) {
        // Stays active: transfers still in flight after a failure end and
        // are reaped, and late lines reach the log.
        if (updateTimer.interval() != kRestingIntervalMilliseconds) {
            updateTimer.setInterval(kRestingIntervalMilliseconds);
        }
        // Its script must not keep a core busy for as long as the window
        // stays open.
        if (patchNotesLoaded && !patchNotesRestPlanned) {
            patchNotesRestPlanned = true;
            QTimer::singleShot(kPatchNotesRestAfterMilliseconds, this,
                               [this] { ui->PatchNotes->Rest(); });
        }
        return;
    }
    if (--yieldCountdown < 0) {
        SleepMilliseconds(1);
        yieldCountdown = 20;
    }
    if (updateState == DownloadingFiles) {
        const int interval = tickWoken ? 0 : RestMilliseconds();
        if (updateTimer.interval() != interval) {
            updateTimer.setInterval(interval);
        }
        tickWoken = false;
    }
}

int MainWindow::RestMilliseconds() const {
    std::int64_t rest =
        patches.empty() ? kWaitingIntervalMilliseconds : kPatchingIntervalMilliseconds;
    const std::int64_t nowNs = SteadyNanoseconds();
    const auto until = [&rest, nowNs](std::int64_t dueNs) {
        rest = std::min(rest, std::max<std::int64_t>((dueNs - nowNs + 999999) / 1000000, 1));
    };
    for (const WaitingRetry& waiting : waitingRetries) {
        if (!waiting.paused) {
            until(waiting.dueNs);
        }
    }
    for (const ServerState& server : servers) {
        if (server.Held(nowNs)) {
            until(server.HeldUntilNs());
        }
        if (!downloadQueue.empty() && server.SpacedUntilNs() > nowNs) {
            until(server.SpacedUntilNs());
        }
    }
    return static_cast<int>(rest);
}

void MainWindow::WakeTick() {
    tickWoken = true;
    if (updateTimer.interval() != 0 && !RunIsOver()) {
        updateTimer.setInterval(0);
    }
}

void MainWindow::UpdateTick() {
    AppHolder& holder = AppHolder::Instance();
    if (updateState == DownloadingFiles) {
        const std::string& installRoot = installRootPath;
        const bool waiting = activeDownloads.empty() && !waitingRetries.empty();
        holder.StatusText->setText(paused    ? QString::fromLatin1(kPausedStatus)
                                   : waiting ? QString::fromLatin1(kWaitingStatus)
                                             : QStringLiteral("Downloading files..."));
        if (!downloadQueue.empty()) {
            filesWereQueued = true;
        }
        if (const char* failure = AdvancePatches()) {
            EndRunWithFailure(failure, false);
            return;
        }
        // A patch's ranges first: they finish what has begun.
        for (std::size_t i = 0; i < patches.size(); ++i) {
            const std::shared_ptr<Patch> patch = patches[i];
            std::optional<std::size_t> to;
            while (!paused && (to = ServerFor(TransferKind::PatchRange, std::nullopt, true))) {
                const std::optional<std::size_t> next = patch->NextRange();
                if (!next) {
                    break;
                }
                const PatchRange& range = patch->Range(*next);
                StartDownload(TransferOrder{
                    TransferKind::PatchRange, updateBaseUrl + patch->entry.path, patch->target,
                    patch->entry.digest, static_cast<std::int64_t>(range.length), false, 0, false,
                    PatchPart{patch, *next, static_cast<std::int64_t>(range.first),
                              static_cast<std::int64_t>(range.first + range.length - 1)},
                    0, to});
            }
        }
        // Files waiting for their next attempt keep their places.
        std::optional<std::size_t> to;
        while (!paused && (to = ServerFor(TransferKind::GameFile, std::nullopt, true))) {
            if (!downloadQueue.empty() && downloadQueue.front().chunkIndex) {
                const DownloadEntry& next = downloadQueue.front();
                const std::string target = installRoot + "\\" + next.path;
                FileStamp old;
                // A kept part of a cut download goes on as it began.
                const bool patchable =
                    ReadFileStamp(target, old) && old.regular && old.size > 0 &&
                    QueuedPartBytes(target, updateBaseUrl + EncodeUrlPath(next.path), next) == 0;
                if (patchable && patches.size() >= kMostPatchesAtOnce) {
                    break; // its turn comes when a patch ends
                }
                if (patchable) {
                    StartPatch(next);
                    downloadQueue.pop_front();
                    continue;
                }
            }
            if (downloadQueue.empty()) {
                if (waitNoticePending) {
                    if (filesWereQueued) {
                        Log("Waiting for all files to finish downloading");
                    }
                    waitNoticePending = false;
                }
                break;
            }
            DownloadEntry entry = std::move(downloadQueue.front());
            downloadQueue.pop_front();
            StartDownload(TransferOrder{TransferKind::GameFile, updateBaseUrl + entry.path,
                                        installRoot + "\\" + entry.path, std::move(entry.digest),
                                        std::max<std::int64_t>(entry.size, 0), entry.resumable, 0,
                                        false, std::nullopt, 0, to});
        }
        if (downloadQueue.empty() && activeDownloads.empty() && waitingRetries.empty() &&
            patches.empty()) {
            FinishUpdate();
        }
        return;
    }
    if (releaseFolder.empty()) {
        // No path can be made without the install: stop before the first.
        updateState = Failed;
        ShowErrorMessageBox("Error", releaseFolderFailure);
        QCoreApplication::quit();
        return;
    }
    holder.Play->setEnabled(false);
    holder.StatusText->setText(QStringLiteral("Connecting to server..."));
    holder.PercentageText->setText(QString());
    holder.ProgressBar->setHidden(true);
    SetProgress(0);
    updateState = FetchingList;
    previousApplied = AppliedList();
    if (FindVerifiedFiles()) {
        VerifiedRecord::ReadHead(verifiedFilesPath, installRootStamp, previousApplied);
    }
    FetchList(true);
}

const char* MainWindow::CheckFreeSpace() {
    // Every file is written beside its old copy, which stays until the new
    // one is whole: the queue needs its listed bytes, less what kept parts
    // hold already.
    std::uint64_t needed = 0;
    for (const DownloadEntry& entry : downloadQueue) {
        const std::int64_t kept = QueuedPartBytes(installRootPath + "\\" + entry.path,
                                                  updateBaseUrl + EncodeUrlPath(entry.path), entry);
        needed += static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size - kept));
    }
    std::uint64_t free = 0;
    if (needed == 0 || installRootPath.empty() || !FreeSpace(installRootPath, free) ||
        needed <= free) {
        return nullptr; // where the system cannot say, the writes will
    }
    Log("Not enough disk space: " + MegabytesText(needed + 1048575) + " MB needed, " +
        MegabytesText(free) + " MB free");
    downloadQueue.clear();
    return kNoSpaceStatus;
}

void MainWindow::EndRunWithFailure(const char* failure, bool bySignature) {
    AppHolder& holder = AppHolder::Instance();
    waitingRetries.clear();
    for (const std::shared_ptr<Patch>& patch : patches) {
        patch->Stop(); // its part leaves nothing
    }
    patches.clear();
    if (bySignature) {
        // A refused release leaves the install as it was: the list that came
        // goes unread. (The signature itself went when it was read, or was
        // never saved.)
        RemoveTemporaryList(*this);
    }
    SaveVerifiedFiles();
    holder.StatusText->setText(QString::fromLatin1(failure));
    holder.PercentageText->setText(QString());
    holder.ProgressBar->setHidden(true);
    SetProgress(0);
    updateState = Failed;
    OfferPause();
    holder.Play->setText(QStringLiteral("Play Offline"));
    holder.Play->setEnabled(true);
}

void MainWindow::OfferPause() {
    if (ui->Pause->isEnabled() == (updateState == DownloadingFiles)) {
        return;
    }
    ui->Pause->setEnabled(updateState == DownloadingFiles);
    if (updateState != DownloadingFiles) {
        paused = false;
        ui->Pause->setText(QStringLiteral("Pause"));
    }
}

void MainWindow::OfferPlayOffline(bool offer) {
    if (offer == offeringPlayOffline) {
        return;
    }
    offeringPlayOffline = offer;
    AppHolder& holder = AppHolder::Instance();
    holder.Play->setText(offer ? QStringLiteral("Play Offline") : QStringLiteral("Play"));
    holder.Play->setEnabled(offer);
}

void MainWindow::FinishUpdate() {
    SaveVerifiedFiles();
    AppHolder& holder = AppHolder::Instance();
    const std::string launcher = releaseFolder + "\\" + "TorvanielLauncher.exe";
    std::string currentDigest = launcherDigestAtStart;
    if (CanOpenFile(launcher)) {
        currentDigest = FileDigest(launcher);
    }
    if (!Equals(currentDigest, launcherDigestAtStart)) {
        Log("Restarting launcher since the .exe file was updated: TorvanielLauncher.exe");
        // Quits only once the new launcher runs: a start that fails leaves
        // this window at Play Offline, and says why.
        if (!StartProgram(launcher)) {
            Log("Could not start " + DisplayPath(launcher) + " (" + LastSystemError() + ")");
            EndRunWithFailure("Could not restart the launcher", false);
            return;
        }
        updateState = RestartingLauncher;
        QCoreApplication::quit();
        return;
    }
    Log("Game is up to date");
    holder.StatusText->setText(QStringLiteral("Game is up to date"));
    holder.PercentageText->setText(QString());
    holder.Play->setEnabled(true);
    updateState = UpToDate;
    OfferPause();
    holder.ProgressBar->setHidden(true);
    SetProgress(0);
}
