// The list and its signature: their fetch, their ends, the check of a
// signed release, and the list applied to the install.
#include <QLabel>
#include <QProgressBar>

#include "filelist/signature.h"
#include "platform/filesystem.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/settings.h"
#include "update/engine.h"
#include "update/runtexts.h"
#include "window/mainwindow.h"

namespace {

// A signature file is a few hundred bytes; a server that sends more sends
// no signature.
constexpr std::int64_t kMostSignatureBytes = 64 * 1024;

// A list signed as it should be, but of an older release than this install
// has, or past its end.
const char* const kOlderStatus = "The server offers an older version";
const char* const kExpiredStatus = "The server's file list expired";

// The server says it has no signature (a 404, say, for a release that
// publishes none): an answer about the signature, not a busy server's.
bool SaysNotSigned(int httpStatus) {
    return httpStatus >= 400 && httpStatus < 500 && httpStatus != 408 && httpStatus != 429;
}

} // namespace

void MainWindow::FetchList(bool conditional) {
    askIfNoneMatch.clear();
    askIfModifiedSince.clear();
    if (conditional && !previousApplied.digest.empty() && !keptListPath.empty() &&
        CanOpenFile(keptListPath)) {
        askIfNoneMatch = previousApplied.etag;
        askIfModifiedSince = previousApplied.lastModified;
    }
    StartDownload(TransferOrder{TransferKind::List, fileListUrl, TemporaryListPath(), std::nullopt,
                                mostListBytes});
}

void MainWindow::FetchListAgain() {
    Log("Could not use the saved list of files, downloading it again");
    FetchList(false);
}

void MainWindow::FetchSignature() {
    // Beside the list on the server.
    StartDownload(TransferOrder{TransferKind::Signature, fileListUrl + ".sig",
                                parentDirPrefix + "List.txt.sig", std::nullopt,
                                kMostSignatureBytes});
}

const char* MainWindow::OnListFinished(QtDownload& client, int errorCode) {
    const TransferEnd& end = client.End();
    switch (ResultOf(end)) {
    case EndResult::SaveFailed:
        return WriteFailure(&*end.saveFailure);
    case EndResult::TooLong:
        Log("List of files is larger than " + GroupThousands(std::to_string(client.mostBytes)) +
            " bytes");
        Log("List of files is invalid");
        return kInvalidListStatus;
    case EndResult::Undecodable:
        Log("List of files is invalid");
        return kInvalidListStatus;
    case EndResult::Failed:
    case EndResult::Paused:     // taken by OnDownloadFinished
    case EndResult::WrongRange: // never asked for: a list is fetched whole
    case EndResult::WholeForRange:
        return PlanRetry(client, AttemptOf(end)) ? nullptr
                                                 : ConnectionFailure(errorCode, end.httpStatus);
    case EndResult::NotModified:
        // The kept list stands in for the download, as if it had come
        // again; gone since the request went out, it is asked for whole.
        NoteTransferSuccess(client);
        listServer = client.serverIndex;
        listFromKept = true;
        listEtag = previousApplied.etag;
        listLastModified = previousApplied.lastModified;
        if (!ShareFileOver(keptListPath, client.localPath)) {
            FetchListAgain();
            return nullptr;
        }
        break;
    case EndResult::Arrived:
        NoteTransferSuccess(client);
        listServer = client.serverIndex;
        listFromKept = false;
        listEtag = end.etag;
        listLastModified = end.lastModified;
        break;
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
    const TransferEnd& end = client.End();
    switch (ResultOf(end)) {
    case EndResult::SaveFailed:
        return WriteFailure(&*end.saveFailure); // the player's disk, never the signature's fault
    case EndResult::TooLong:
    case EndResult::Undecodable:
        Log("Signature of the list is not valid");
        return kNotSignedStatus;
    case EndResult::Failed:
    case EndResult::Paused:
    case EndResult::WrongRange:
    case EndResult::WholeForRange:
        // A busy server is no answer about the signature.
        if (PlanRetry(client, AttemptOf(end))) {
            return nullptr;
        }
        if (SaysNotSigned(end.httpStatus)) {
            Log("HTTP " + std::to_string(end.httpStatus));
            Log("List of files is not signed");
            return kNotSignedStatus;
        }
        return ConnectionFailure(errorCode, end.httpStatus);
    case EndResult::NotModified:
    case EndResult::Arrived:
        break;
    }
    NoteTransferSuccess(client);
    if (!CanOpenFile(client.localPath)) {
        return WriteFailure();
    }
    const char* failure = CheckSignedRelease(client);
    return failure != nullptr ? failure : ApplyList();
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
