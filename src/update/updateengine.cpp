// The update run: the tick, the transfers, their progress and their ends.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include "filelist/chunkindex.h"
#include "filelist/sha256.h"
#include "filelist/signature.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/messagebox.h"
#include "process/settings.h"
#include "update/engine.h"
#include "update/progresstext.h"
#include "update/resumenote.h"
#include "update/retry.h"
#include "window/mainwindow.h"
#include "window/patchnotes.h"

namespace {

// How often Update runs once the run is over: nothing is left to spin for,
// and a window left open must not cost a laptop its battery. A line logged
// late (a transfer that was still in flight) still shows within this time.
constexpr int kRestingIntervalMilliseconds = 100;
// The patch notes rest this long after the run is over and they have loaded:
// what the page does right after its load (a first animation) is seen.
constexpr int kPatchNotesRestAfterMilliseconds = 1000;

// A signature file is a few hundred bytes; a server that sends more sends
// no signature.
constexpr std::int64_t kMostSignatureBytes = 64 * 1024;

// The status lines of a run whose list was refused: for its signature, and
// for a list signed as it should be, but of an older release than this
// install has, or past its end. (Each is one of the texts the status line
// is fitted to.)
const char* const kNotSignedStatus = "The server's file list is not signed";
const char* const kOlderStatus = "The server offers an older version";
const char* const kExpiredStatus = "The server's file list expired";
// The player's disk refused a write: the log's line and the status line.
const char* const kWriteFailed = "Failed to write file";
// A list that cannot be read, or a file that is not the one listed.
const char* const kInvalidListStatus = "The server's file list is invalid";
const char* const kInvalidFileStatus = "Downloaded file is not valid";
// The queue does not fit on the install's volume.
const char* const kNoSpaceStatus = "Not enough disk space";
// Nothing is in flight: the run waits for the next attempt of a transfer.
const char* const kWaitingStatus = "Waiting to retry...";

// The server says it has no signature (a 404, say, for a release that
// publishes none): an answer about the signature, not a busy server's.
bool SaysNotSigned(const QtDownload& client) {
    return client.httpStatus >= 400 && client.httpStatus < 500 && client.httpStatus != 408 &&
           client.httpStatus != 429;
}

// The status of a run that a server's error answer ended: it was reached.
const char* const kServerErrorStatus = "Update server error";

QString Text(const std::string& text) {
    return QString::fromUtf8(text.c_str());
}

// How the attempt ended, for the retry rule.
AttemptEnd EndOf(const QtDownload& client, int errorCode) {
    AttemptEnd end;
    end.networkError = errorCode;
    end.httpStatus = client.httpStatus;
    end.encrypted = client.encrypted;
    return end;
}

// Whole megabytes, as the progress line writes them.
std::string MegabytesText(std::uint64_t bytes) {
    return GroupThousands(std::to_string(bytes / 1048576));
}

// Megabytes to a tenth, as a patch's line says what it fetched.
std::string TenthsOfMegabytes(std::uint64_t bytes) {
    const std::uint64_t tenths = (bytes * 10 + 524288) / 1048576;
    return GroupThousands(std::to_string(tenths / 10)) + "." + std::to_string(tenths % 10);
}

// What a kept part of the queued file already holds, by its note, as the
// transfer will find it: bytes that need no room of their own any more.
std::int64_t KeptPartBytes(const std::string& target, const std::string& url,
                           const DownloadEntry& entry) {
    ResumeNote note;
    FileStamp part;
    if (!entry.resumable || !ReadKeptNote(target, url, entry.size, entry.digest, note) ||
        !ReadFileStamp(KeptPartPath(target), part) ||
        part.size < static_cast<std::int64_t>(note.bytes)) {
        return 0;
    }
    return static_cast<std::int64_t>(note.bytes);
}

// The list's signature, beside it on the server.
std::string SignatureUrl() {
    return fileListUrl + ".sig";
}

// A wait as the retry line says it, rounded up: in tenths below a second
// (never "0 s" for a wait), else in whole seconds.
std::string WaitText(std::int64_t milliseconds) {
    const std::int64_t tenths = std::max<std::int64_t>(1, (milliseconds + 99) / 100);
    if (tenths < 10) {
        return "0." + std::to_string(tenths) + " s";
    }
    return GroupThousands(std::to_string((milliseconds + 999) / 1000)) + " s";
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

    if (!waitingRetries.empty() && !RunIsOver()) {
        StartDueRetries();
    }
    // While the run waits for the server the player may go and play.
    if (!RunIsOver()) {
        OfferPlayOffline(activeDownloads.empty() && !waitingRetries.empty());
    }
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
        if (updateTimer.interval() == 0) {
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
}

void MainWindow::UpdateTick() {
    AppHolder& holder = AppHolder::Instance();
    if (updateState == DownloadingFiles) {
        const std::string& installRoot = installRootPath;
        const bool waiting = activeDownloads.empty() && !waitingRetries.empty();
        holder.StatusText->setText(waiting ? QString::fromLatin1(kWaitingStatus)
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
            while (server.MayStart(TransfersCounted(), SteadyNanoseconds())) {
                const std::optional<std::size_t> next = patch->NextRange();
                if (!next) {
                    break;
                }
                const PatchRange& range = patch->Range(*next);
                StartDownload(TransferOrder{
                    updateBaseUrl + patch->entry.path, patch->target, patch->entry.digest,
                    static_cast<std::int64_t>(range.length), false, 0, false,
                    PatchPart{patch, *next, static_cast<std::int64_t>(range.first),
                              static_cast<std::int64_t>(range.first + range.length - 1)}});
            }
        }
        // Files waiting for their next attempt keep their places.
        while (server.MayStart(TransfersCounted(), SteadyNanoseconds())) {
            if (!downloadQueue.empty() && downloadQueue.front().chunkIndex) {
                const DownloadEntry& next = downloadQueue.front();
                const std::string target = installRoot + "\\" + next.path;
                FileStamp old;
                // A kept part of a cut download goes on as it began.
                const bool patchable =
                    ReadFileStamp(target, old) && old.regular && old.size > 0 &&
                    KeptPartBytes(target, updateBaseUrl + EncodeUrlPath(next.path), next) == 0;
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
            StartDownload(TransferOrder{updateBaseUrl + entry.path, installRoot + "\\" + entry.path,
                                        std::move(entry.digest),
                                        std::max<std::int64_t>(entry.size, 0), entry.resumable});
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

void MainWindow::FetchList(bool conditional) {
    askIfNoneMatch.clear();
    askIfModifiedSince.clear();
    if (conditional && !previousApplied.digest.empty() && !keptListPath.empty() &&
        CanOpenFile(keptListPath)) {
        askIfNoneMatch = previousApplied.etag;
        askIfModifiedSince = previousApplied.lastModified;
    }
    StartDownload(TransferOrder{fileListUrl, TemporaryListPath(), std::nullopt, mostListBytes});
}

void MainWindow::FetchListAgain() {
    Log("Could not use the saved list of files, downloading it again");
    FetchList(false);
}

void MainWindow::FetchSignature() {
    signatureClient = StartDownload(TransferOrder{SignatureUrl(), parentDirPrefix + "List.txt.sig",
                                                  std::nullopt, kMostSignatureBytes});
}

const char* MainWindow::CheckSignedRelease(const QtDownload& client) {
    std::string text;
    const bool read = ReadWholeFile(client.localPath, text);
    RemoveFile(client.localPath);
    std::vector<std::string> keys;
    ParsePublicKeys(releasePublicKeys, keys);
    const ReleaseCheck check = CheckRelease(read ? text : std::string(), keys, InstalledRelease(),
                                            WallClockNanoseconds() / 1000000000);
    if (!check.accepted) {
        Log(check.refusal);
        return check.cause == ReleaseCheck::Cause::Older     ? kOlderStatus
               : check.cause == ReleaseCheck::Cause::Expired ? kExpiredStatus
                                                             : kNotSignedStatus;
    }
    Log("List of files is signed: release " + std::to_string(check.statement.release));
    signedRelease = check.statement;
    return nullptr;
}

std::uint64_t MainWindow::InstalledRelease() const {
    std::string text;
    std::uint64_t release = 0;
    if (!ReadWholeFile(installedReleasePath, text) || !ParseInstalledRelease(text, release)) {
        return 0; // none applied yet, or a file that is not ours to believe
    }
    return release;
}

const char* MainWindow::ApplyList() {
    AppHolder& holder = AppHolder::Instance();
    const Reconciliation result = ReconcileLocalFiles();
    if (result == Reconciliation::ListInDoubt) {
        FetchListAgain();
        return nullptr;
    }
    if (result == Reconciliation::InvalidList) {
        return kInvalidListStatus;
    }
    if (result == Reconciliation::NotTheSignedList) {
        return kNotSignedStatus;
    }
    if (result == Reconciliation::ReleaseNotWritten) {
        return kWriteFailed;
    }
    if (result == Reconciliation::GameWasRunning) {
        updateState = GameRunning;
        return nullptr;
    }
    if (const char* failure = CheckFreeSpace()) {
        return failure;
    }
    updateState = DownloadingFiles;
    holder.ProgressBar->setHidden(false);
    SetProgress(0);
    return nullptr;
}

QtDownload* MainWindow::StartDownload(TransferOrder order) {
    const std::string& url = order.url;
    const std::string& localPath = order.localPath;
    // Every transfer's URL is the base URL and a relative path: the log
    // shows the path, as the player's system writes it.
    std::string displayName = url;
    ReplaceAll(displayName, updateBaseUrl, "", 0);
    displayName = DisplayPath(displayName);
    // The old file stays until the new one replaces it (see OnDownloadFinished).
    // A patch says so once, for its file, not for each of its transfers.
    if (!order.patchPart) {
        Log("Downloading file: " + displayName);
    }
    try {
        // Game files, the transfers with a listed digest, are what the rate
        // counts; the list and its signature are not.
        if (order.listedDigest && !rateMeter) {
            rateMeter = std::make_unique<DownloadRateMeter>();
        }
        auto client = std::make_unique<QtDownload>();
        client->lastBytesReceived = 0;
        // Each byte of the path that a URL cannot carry as it is goes
        // percent-encoded: the server is asked for the name the list gives.
        const bool belowBase = url.compare(0, updateBaseUrl.size(), updateBaseUrl) == 0;
        client->url =
            Text(belowBase ? updateBaseUrl + EncodeUrlPath(url.substr(updateBaseUrl.size())) : url);
        // The same file in the system's form (the client writes through the
        // platform layer, which takes localPath).
        client->fileName = Text(SystemPath(localPath));
        client->localPath = localPath;
        client->displayName = displayName;
        client->pool = connections.get();
        client->listedDigest = std::move(order.listedDigest);
        client->mostBytes = order.mostBytes;
        client->source = url;
        client->attemptsBefore = order.attemptsBefore;
        client->startedNs = SteadyNanoseconds();
        server.Started(client->startedNs);
        client->lastFailedNs = order.lastFailedNs;
        client->digestRetried = order.digestRetried;
        client->resumable = order.resumable;
        client->patchPart = std::move(order.patchPart);
        if (Equals(url, fileListUrl)) {
            client->ifNoneMatch = askIfNoneMatch;
            client->ifModifiedSince = askIfModifiedSince;
        }
        client->download();
        // What a kept part holds counts as downloaded: the percentage goes
        // on from where the cut transfer left it.
        CountBytes(client->keptBytes);
        activeDownloads.push_back(std::move(client));
        return activeDownloads.back().get();
    } catch (...) {
        Log("ERROR: Creating the web client went wrong!");
        return nullptr;
    }
}

void MainWindow::OnDownloadProgress(qint64 received, qint64, QtDownload* client) {
    if (!rateMeter || updateState == Failed) {
        return;
    }
    const std::int64_t delta = received - client->lastBytesReceived;
    client->lastBytesReceived = received;
    if (client->patchPart && !client->patchPart->range) {
        return; // a chunk index is no part of any file's bytes
    }
    if (client->patchPart) {
        client->patchPart->patch->countedFetched += delta;
    }
    CountBytes(delta);
    rateMeter->AddSample(delta);
    ShowDownloadProgress();
}

void MainWindow::ShowDownloadProgress() {
    // Nothing listed with a size: there is no fraction to show, so the bar
    // and the percentage stay at 0 while the bytes are still counted.
    const double fraction =
        totalBytes > 0 ? static_cast<double>(downloadedBytes) / static_cast<double>(totalBytes)
                       : 0.0;

    std::string rateText;
    std::string unit;
    if (rateMeter->rate >= 1024) {
        rateText = FloatToText(static_cast<float>(rateMeter->rate * (1.0 / 1024)));
        const std::string::size_type point = rateText.find_first_of(".,");
        if (point != std::string::npos) {
            rateText[point] = '.';
            TruncateAt(rateText, static_cast<int>(point) + 2);
        }
        unit = "MB";
    } else {
        rateText = GroupThousands(std::to_string(rateMeter->rate));
        unit = "KB";
    }
    const std::string line = GroupThousands(std::to_string(rateMeter->countedBytes / 1048576)) +
                             " / " + GroupThousands(std::to_string(totalBytes / 1048576)) + " " +
                             "MB" + " downloaded" + " (" + rateText + " " + unit + "/s)" + "   " +
                             PercentText(fraction) + "%";
    AppHolder::Instance().PercentageText->setText(Text(line));
    SetProgress(static_cast<float>(fraction));
}

void MainWindow::OnDownloadFinished(QtDownload* client, int errorCode) {
    finishedDownloads.push_back(client);
    // The list's signature, fetched after the list: it decides whether the
    // list is applied at all.
    const bool isSignature = client == signatureClient;
    if (isSignature) {
        signatureClient = nullptr;
    }
    if (client->replacedOld) {
        Log("Deleted old file: " + client->displayName);
    }
    const char* failure = isSignature                   ? OnSignatureFinished(*client, errorCode)
                          : updateState == FetchingList ? OnListFinished(*client, errorCode)
                          : client->patchPart ? OnPatchTransferFinished(*client, errorCode)
                                              : OnGameFileFinished(*client, errorCode);
    if (failure != nullptr) {
        EndRunWithFailure(failure, isSignature);
    }
}

const char* MainWindow::OnListFinished(QtDownload& client, int errorCode) {
    if (errorCode == 0) {
        NoteTransferSuccess();
        listFromKept = client.notModified;
        if (listFromKept) {
            // The kept list stands in for the download, as if it had come
            // again; gone since the request went out, it is asked for whole.
            listEtag = previousApplied.etag;
            listLastModified = previousApplied.lastModified;
            if (!ShareFileOver(keptListPath, client.localPath)) {
                FetchListAgain();
                return nullptr;
            }
        } else {
            listEtag = client.etag;
            listLastModified = client.lastModified;
        }
    }
    if (client.saveFailure) {
        return WriteFailure(&*client.saveFailure);
    }
    if (client.TooLong()) {
        Log("List of files is larger than " + GroupThousands(std::to_string(client.mostBytes)) +
            " bytes");
        Log("List of files is invalid");
        return kInvalidListStatus;
    }
    if (client.Undecodable()) {
        Log("List of files is invalid");
        return kInvalidListStatus;
    }
    if (errorCode != 0) {
        return PlanRetry(client, EndOf(client, errorCode))
                   ? nullptr
                   : ConnectionFailure(errorCode, client.httpStatus);
    }
    if (!CanOpenFile(client.localPath)) {
        return WriteFailure();
    }
    if (!releasePublicKeys.empty() && !signedRelease) {
        // Nothing on disk changes before the signature is checked. (Once a
        // run: a list fetched again must be the one it signs.)
        FetchSignature();
        return nullptr;
    }
    return ApplyList();
}

const char* MainWindow::OnSignatureFinished(QtDownload& client, int errorCode) {
    if (client.saveFailure) {
        return WriteFailure(&*client.saveFailure); // the player's disk, never the signature's fault
    }
    if (client.TooLong() || client.Undecodable()) {
        Log("Signature of the list is not valid");
        return kNotSignedStatus;
    }
    // A busy server is no answer about the signature.
    if (errorCode != 0 && PlanRetry(client, EndOf(client, errorCode))) {
        return nullptr;
    }
    if (errorCode != 0 && SaysNotSigned(client)) {
        Log("HTTP " + std::to_string(client.httpStatus));
        Log("List of files is not signed");
        return kNotSignedStatus;
    }
    if (errorCode != 0) {
        return ConnectionFailure(errorCode, client.httpStatus);
    }
    NoteTransferSuccess();
    if (!CanOpenFile(client.localPath)) {
        return WriteFailure();
    }
    const char* failure = CheckSignedRelease(client);
    return failure != nullptr ? failure : ApplyList();
}

const char* MainWindow::OnGameFileFinished(QtDownload& client, int errorCode) {
    if (client.saveFailure) {
        return WriteFailure(&*client.saveFailure); // the player's disk, never the server's fault
    }
    if (client.Undecodable()) {
        Log("List of files is invalid");
        return kInvalidListStatus;
    }
    if (client.TooLong()) {
        Log("Downloaded file is larger than the list says, discarded the download: " +
            DisplayPath(client.localPath));
        return kInvalidFileStatus;
    }
    if (client.WrongRange()) {
        AttemptEnd end;
        end.wrongRange = true;
        if (PlanRetry(client, end)) {
            return nullptr;
        }
        Log("The server did not send the range asked for");
        return kServerErrorStatus;
    }
    if (errorCode != 0) {
        return PlanRetry(client, EndOf(client, errorCode))
                   ? nullptr
                   : ConnectionFailure(errorCode, client.httpStatus);
    }
    if (client.listedDigest && !Equals(client.savedDigest, *client.listedDigest)) {
        // The digest of the bytes as they arrived: the same as reading the
        // file back, without a second pass over it. They never took the old
        // file's place; the next run fetches it again.
        Log("Downloaded file does not match the list, discarded the download: " +
            DisplayPath(client.localPath));
        AttemptEnd end;
        end.digestMismatch = true;
        return PlanRetry(client, end) ? nullptr : kInvalidFileStatus;
    }
    if (!CanOpenFile(client.localPath)) {
        return WriteFailure();
    }
    if (updateState == Failed) {
        AppHolder& holder = AppHolder::Instance();
        holder.Play->setText(QStringLiteral("Play Offline"));
        holder.Play->setEnabled(true);
    }
    if (client.listedDigest) {
        RecordDownloaded(client.localPath, client.savedDigest);
    }
    NoteTransferSuccess();
    return nullptr;
}

void MainWindow::NoteTransferSuccess() {
    server.Succeeded(SteadyNanoseconds());
}

void MainWindow::StartPatch(const DownloadEntry& entry) {
    const std::string target = installRootPath + "\\" + entry.path;
    auto patch = std::make_shared<Patch>(target, entry);
    Log("Downloading file: " + DisplayPath(entry.path));
    patches.push_back(patch);
    std::string indexPath = ChunkIndexPath(entry.chunkIndex->digest);
    ReplaceAll(indexPath, "\\", "/", 0);
    StartDownload(TransferOrder{updateBaseUrl + indexPath, target, entry.chunkIndex->digest.Hex(),
                                entry.chunkIndex->size, false, 0, false,
                                PatchPart{patch, std::nullopt, 0, 0}});
}

const char* MainWindow::OnPatchTransferFinished(QtDownload& client, int errorCode) {
    const std::shared_ptr<Patch> patch = client.patchPart->patch;
    if (std::find(patches.begin(), patches.end(), patch) == patches.end() || patch->Failure()) {
        return nullptr; // the patch gave way to a whole download
    }
    const bool isIndex = !client.patchPart->range;
    if (client.TooLong()) {
        PatchWhole(patch, "the server sent more than was asked for");
        return nullptr;
    }
    if (client.WholeForRange()) {
        PatchWhole(patch, "the server sent the whole file in answer to a range");
        return nullptr;
    }
    if (client.WrongRange()) {
        PatchWhole(patch, "the server sent another range than the one asked for");
        return nullptr;
    }
    if (errorCode != 0) {
        const AttemptEnd end = EndOf(client, errorCode);
        if (!PlanRetry(client, end)) {
            PatchWhole(patch, std::string(isIndex ? "its chunk index" : "a range of it") +
                                  " could not be fetched (" + AttemptEndName(end) + ")");
        }
        return nullptr;
    }
    const QByteArray body = client.patchPart->kept + client.body;
    patch->fetchedBytes += static_cast<std::uint64_t>(body.size());
    if (isIndex) {
        const char* why = !Equals(client.savedDigest, *client.listedDigest)
                              ? "its chunk index does not match the list"
                              : patch->UseIndex(body);
        if (why != nullptr) {
            PatchWhole(patch, why);
            return nullptr;
        }
    } else {
        patch->RangeArrived(*client.patchPart->range, body);
    }
    client.body.clear();
    client.patchPart->kept.clear();
    NoteTransferSuccess();
    return nullptr;
}

const char* MainWindow::AdvancePatches() {
    for (std::size_t i = 0; i < patches.size();) {
        const std::shared_ptr<Patch> patch = patches[i];
        const std::uint64_t copied = patch->CopiedBytes();
        if (copied != patch->countedCopied && rateMeter) {
            const auto delta = static_cast<std::int64_t>(copied - patch->countedCopied);
            patch->countedCopied = copied;
            CountBytes(delta);
            rateMeter->AddSample(delta);
            ShowDownloadProgress();
        }
        if (const std::optional<std::string> why = patch->Failure()) {
            PatchWhole(patch, *why);
            continue;
        }
        if (!patch->Written()) {
            ++i;
            continue;
        }
        const Patch::Outcome outcome = patch->Commit();
        if (outcome.failure) {
            const SystemFailure failure = SaveFailure(patch->target, *outcome.failure);
            return WriteFailure(&failure);
        }
        if (!outcome.committed) {
            PatchWhole(patch, "the patched file does not match the list");
            continue;
        }
        patches.erase(patches.begin() + static_cast<std::ptrdiff_t>(i));
        MarkExecutableIfProgram(patch->target);
        Log("Deleted old file: " + DisplayPath(patch->entry.path));
        Log("Patched " + DisplayPath(patch->entry.path) + ": " +
            TenthsOfMegabytes(patch->fetchedBytes) + " MB of " +
            TenthsOfMegabytes(static_cast<std::uint64_t>(patch->entry.size)) + " MB downloaded");
        RecordDownloaded(patch->target, outcome.digest);
    }
    return nullptr;
}

void MainWindow::PatchWhole(const std::shared_ptr<Patch>& patch, const std::string& why) {
    Log("Could not patch " + DisplayPath(patch->entry.path) + " (" + why +
        "), downloading it whole");
    patch->Stop();
    // Its transfers in flight end here, quietly; those that ended already
    // are reaped by Update as usual.
    for (std::size_t i = 0; i < activeDownloads.size();) {
        QtDownload* client = activeDownloads[i].get();
        const bool finished = std::find(finishedDownloads.begin(), finishedDownloads.end(),
                                        client) != finishedDownloads.end();
        if (!finished && client->patchPart && client->patchPart->patch == patch) {
            activeDownloads.erase(activeDownloads.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    waitingRetries.erase(std::remove_if(waitingRetries.begin(), waitingRetries.end(),
                                        [&patch](const WaitingRetry& waiting) {
                                            return waiting.order.patchPart &&
                                                   waiting.order.patchPart->patch == patch;
                                        }),
                         waitingRetries.end());
    // The whole file counts from its first byte.
    CountBytes(-(static_cast<std::int64_t>(patch->countedCopied) + patch->countedFetched));
    patch->countedCopied = 0;
    patch->countedFetched = 0;
    // Once: the file comes whole, with no index to try again.
    DownloadEntry whole = patch->entry;
    whole.chunkIndex.reset();
    whole.oldChunks.reset();
    downloadQueue.push_front(std::move(whole));
    patches.erase(std::find(patches.begin(), patches.end(), patch));
}

const char* MainWindow::WriteFailure(const SystemFailure* failure) {
    if (failure != nullptr) {
        Log(failure->words.empty() ? failure->what : failure->Line());
    }
    Log(kWriteFailed);
    return kWriteFailed;
}

const char* MainWindow::ConnectionFailure(int errorCode, int httpStatus) {
    if (errorCode == 3) {
        AppHolder::Instance().WebView->setHidden(true);
        Log("Can not locate host, your internet connection may be down");
    } else if (httpStatus == 404) {
        Log("File not found on server");
    }
    if (httpStatus >= 400) {
        // The server was reached, and said no: its answer, not the
        // connection's, is what the player is told.
        Log("Server answered HTTP " + std::to_string(httpStatus));
        return kServerErrorStatus;
    }
    if (const char* name = NetworkErrorName(errorCode)) {
        Log(name);
    }
    Log("Failed to connect to the server");
    return "Failed to connect to server";
}

const char* MainWindow::CheckFreeSpace() {
    // Every file is written beside its old copy, which stays until the new
    // one is whole: the queue needs its listed bytes, less what kept parts
    // hold already.
    std::uint64_t needed = 0;
    for (const DownloadEntry& entry : downloadQueue) {
        const std::int64_t kept = KeptPartBytes(installRootPath + "\\" + entry.path,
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

bool MainWindow::PlanRetry(QtDownload& client, const AttemptEnd& given) {
    AttemptEnd end = given;
    end.sinceNs = client.lastFailedNs > 0 ? client.lastFailedNs : client.startedNs;
    end.retryAfterMs = RetryAfterMs(client.retryAfter, WallClockNanoseconds() / 1000000);
    // An attempt that moved a kept part (or a patch's range) on by a good
    // piece failed nothing: the next goes on from there, and the attempts
    // count again from it. A line that drops every few megabytes brings a
    // large file in one run, and a server that sends next to nothing
    // before each cut still runs out of time.
    const std::int64_t movedBy = client.patchPart && client.patchPart->range
                                     ? static_cast<std::int64_t>(client.body.size())
                                 : client.resumable ? client.lastBytesReceived
                                                    : 0;
    const bool moved = movedBy >= kResumeFromBytes;
    const int before = moved ? 0 : client.attemptsBefore;
    const std::int64_t nowNs = SteadyNanoseconds();
    server.AttemptFailed();
    if (moved) {
        server.Succeeded(nowNs); // it served: a cut after progress is no outage
    }
    const Judgement judged =
        JudgeEnd(end, before + 1, client.digestRetried, server, nowNs, retryRandom);
    if (judged.act == Judgement::Act::EndRun || updateState == Failed) {
        if (end.retryAfterMs && *end.retryAfterMs > retryTimes.mostRetryAfterMs) {
            Log("The server asked to be asked again in " + WaitText(*end.retryAfterMs));
        }
        return false;
    }
    // The server's fault holds the server and is no attempt of the file's;
    // the hold is logged once, when it begins, with the file that met it.
    const bool serverFault = judged.act == Judgement::Act::HoldServer;
    const bool logged =
        !serverFault || server.Hold(nowNs, judged.waitMs, AsksForLessLoad(end.httpStatus));
    const std::int64_t dueNs = serverFault ? server.HeldUntilNs() : nowNs + judged.waitMs * 1000000;
    if (serverFault) {
        lastServerFault = end;
    } else if (AsksForLessLoad(end.httpStatus)) {
        server.CarryLess();
    }
    // What this attempt counted is counted again by the next: the bytes it
    // fetches, and what it finds kept.
    CountBytes(-(client.lastBytesReceived + client.keptBytes));
    if (client.patchPart && client.patchPart->range) {
        client.patchPart->patch->countedFetched -= client.lastBytesReceived;
    }
    client.lastBytesReceived = 0;
    client.keptBytes = 0;
    std::optional<PatchPart> part = client.patchPart;
    std::int64_t mostBytes = client.mostBytes;
    if (part && part->range && !client.body.isEmpty()) {
        // A cut range goes on where it stopped, as a cut file does; what
        // came stays counted. (At least a byte is left to ask for.)
        const int keep =
            static_cast<int>(std::min<std::int64_t>(client.body.size(), part->last - part->first));
        part->kept += client.body.left(keep);
        part->first += keep;
        mostBytes = part->last - part->first + 1;
        CountBytes(keep);
        part->patch->countedFetched += keep;
    }
    if (logged) {
        const std::int64_t waitMs = (dueNs - nowNs + 999999) / 1000000;
        Log("Retrying " + client.displayName + (waitMs <= 0 ? " now" : " in " + WaitText(waitMs)) +
            " (" + AttemptEndName(end) + ")");
    }
    waitingRetries.push_back(WaitingRetry{
        TransferOrder{client.source, client.localPath, client.listedDigest, mostBytes,
                      client.resumable, serverFault ? before : before + 1,
                      client.digestRetried || end.digestMismatch, std::move(part), nowNs},
        dueNs, serverFault});
    if (activeDownloads.size() <= 1) { // this one alone, and it has ended
        AppHolder::Instance().StatusText->setText(QString::fromLatin1(kWaitingStatus));
    }
    return true;
}

void MainWindow::StartDueRetries() {
    for (std::size_t i = 0; i < waitingRetries.size();) {
        // After a hold, one attempt probes the server; the rest follow its
        // success.
        const std::int64_t nowNs = SteadyNanoseconds();
        if (!server.MayStart(activeDownloads.size(), nowNs)) {
            return;
        }
        if (waitingRetries[i].dueNs > nowNs) {
            ++i;
            continue;
        }
        TransferOrder next = std::move(waitingRetries[i].order);
        waitingRetries.erase(waitingRetries.begin() + static_cast<std::ptrdiff_t>(i));
        const bool gameFile = next.listedDigest.has_value();
        if (!gameFile) {
            AppHolder::Instance().StatusText->setText(QStringLiteral("Connecting to server..."));
        }
        const bool isSignature = Equals(next.url, SignatureUrl());
        QtDownload* started = StartDownload(std::move(next));
        if (isSignature) {
            signatureClient = started;
        }
    }
}

std::size_t MainWindow::TransfersCounted() const {
    return activeDownloads.size() +
           static_cast<std::size_t>(
               std::count_if(waitingRetries.begin(), waitingRetries.end(),
                             [](const WaitingRetry& waiting) { return waiting.holdsPlace; }));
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

void MainWindow::OnDownloadRestarted(QtDownload* client) {
    CountBytes(-client->keptBytes);
}

void MainWindow::CountBytes(std::int64_t bytes) {
    downloadedBytes += bytes;
    if (rateMeter) {
        rateMeter->countedBytes += bytes;
    }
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
    holder.Play->setText(QStringLiteral("Play Offline"));
    holder.Play->setEnabled(true);
}

void MainWindow::RecordDownloaded(const std::string& localPath, const std::string& savedDigest) {
    // The root the pass found; no system call a file.
    const std::string& installRoot = installRootPath;
    FileStamp stamp;
    if (installRoot.empty() || localPath.size() <= installRoot.size() ||
        !ReadFileStamp(localPath, stamp)) {
        return;
    }
    std::string relative = localPath.substr(installRoot.size() + 1);
    ReplaceAll(relative, "/", "\\", 0);
    // Stamped just after it was written: its change time is within the racy
    // margin, and it would be read once more at the next start. It is
    // stamped again once that margin has passed (RestampDownloaded).
    Digest digest;
    if (!Digest::FromHex(savedDigest, digest)) {
        verifiedFiles.Forget(relative);
        return;
    }
    const std::int64_t now = WallClockNanoseconds();
    PutVerified(relative, stamp, digest, now);
    downloadedToRestamp.push_back(Downloaded{std::move(relative), now});
    restampTimer.start(static_cast<int>(VerifiedRecord::racyMarginNs / 1000000) + 100);
    if (SteadyNanoseconds() - lastVerifiedSaveNs > kSaveVerifiedEveryNs) {
        SaveVerifiedFiles();
    }
}

void MainWindow::PutVerified(const std::string& relative, const FileStamp& stamp,
                             const Digest& digest, std::int64_t recordedNs) {
    // While what is on disk is current, an entry goes to the journal: a few
    // hundred bytes, not the whole record of a large install.
    const bool current = verifiedFiles.Generation() == savedVerifiedGeneration;
    verifiedFiles.Put(relative, stamp, digest, recordedNs);
    if (current && !recordForgotten && !verifiedFilesPath.empty() &&
        verifiedFiles.Journal(verifiedFilesPath, relative)) {
        savedVerifiedGeneration = verifiedFiles.Generation();
    }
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
    holder.ProgressBar->setHidden(true);
    SetProgress(0);
}

bool MainWindow::RecordInstalledRelease() {
    // Only ever upwards: a re-publish of the release applied changes nothing.
    if (!signedRelease || signedRelease->release <= InstalledRelease()) {
        return true;
    }
    if (installedReleasePath.empty() ||
        !WriteFileReplacing(installedReleasePath, InstalledReleaseText(signedRelease->release))) {
        Log(SystemRefusal(kWriteFailed, installedReleasePath));
        return false;
    }
    return true;
}
