// Transfers: how one starts, what its progress counts, and how its end is
// told apart by kind; the failures a run ends with.
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

#include "platform/filesystem.h"
#include "platform/text.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/settings.h"
#include "update/engine.h"
#include "update/progresstext.h"
#include "update/proxy.h"
#include "update/runtexts.h"
#include "window/mainwindow.h"
#include "window/patchnotes.h"

namespace {

QString Text(const std::string& text) {
    return QString::fromUtf8(text.c_str());
}

} // namespace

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
    if (order.kind != TransferKind::PatchIndex && order.kind != TransferKind::PatchRange) {
        Log("Downloading file: " + displayName);
    }
    try {
        // Game files, the transfers with a listed digest, are what the rate
        // counts; the list and its signature are not.
        if (order.listedDigest && !rateMeter) {
            rateMeter = std::make_unique<DownloadRateMeter>();
        }
        TransferClient client(new QtDownload);
        client->lastBytesReceived = 0;
        // Each byte of the path that a URL cannot carry as it is goes
        // percent-encoded: the server is asked for the name the list gives.
        const bool belowBase = url.compare(0, updateBaseUrl.size(), updateBaseUrl) == 0;
        const std::string encoded =
            belowBase ? EncodeUrlPath(url.substr(updateBaseUrl.size())) : std::string();
        client->url = Text(belowBase ? updateBaseUrl + encoded : url);
        // The same path on the server chosen for it, when it is a mirror.
        client->serverIndex =
            order.server ? *order.server
                         : ServerFor(order.kind, order.avoidServer, false)
                               .value_or(order.kind == TransferKind::Signature ? listServer : 0);
        if (belowBase && client->serverIndex != 0) {
            client->serverUrl = Text(BaseUrlOf(client->serverIndex) + encoded);
        }
        // The same file in the system's form (the client writes through the
        // platform layer, which takes localPath).
        client->fileName = Text(SystemPath(localPath));
        client->localPath = localPath;
        client->displayName = displayName;
        client->endsTo = this;
        client->serial = ++transfersStarted;
        client->listedDigest = std::move(order.listedDigest);
        client->mostBytes = order.mostBytes;
        client->source = url;
        client->kind = order.kind;
        client->attemptsBefore = order.attemptsBefore;
        client->startedNs = SteadyNanoseconds();
        servers[client->serverIndex].Started(client->startedNs);
        client->lastFailedNs = order.lastFailedNs;
        client->digestRetried = order.digestRetried;
        client->resumable = order.resumable;
        client->patchPart = std::move(order.patchPart);
        if (order.kind == TransferKind::List) {
            client->ifNoneMatch = askIfNoneMatch;
            client->ifModifiedSince = askIfModifiedSince;
        }
        // Its work runs on a transfer thread; what a kept part holds is
        // counted once that thread has found it, and goes on from where
        // the cut transfer left the percentage.
        transferWorkers->Start(*client);
        WakeTick(); // the queue moves: the next pass may start more
        CountTransfer(*client);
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
    client->lastBytesReceived = received;
    if (client->kind == TransferKind::PatchIndex) {
        return; // a chunk index is no part of any file's bytes
    }
    rateMeter->AddSample(CountTransfer(*client));
    ShowDownloadProgressSoon();
}

void MainWindow::CountWhatCame(QtDownload& client) {
    const qint64 received = client.ReceivedSoFar();
    const std::int64_t kept = client.keptBytes;
    if (received != client.lastBytesReceived || kept != client.keptCounted) {
        client.keptCounted = kept;
        OnDownloadProgress(received, 0, &client);
    }
}

void MainWindow::LookAtTransferProgress() {
    for (const TransferClient& client : activeDownloads) {
        if (!client->Told()) { // once told, what follows is another attempt's
            CountWhatCame(*client);
        }
    }
}

void MainWindow::OnTransferEnded(QtDownload* client, std::uint64_t serial) {
    const auto found =
        std::find_if(activeDownloads.begin(), activeDownloads.end(),
                     [client](const TransferClient& active) { return active.get() == client; });
    if (found == activeDownloads.end() || client->serial != serial) {
        return; // let go while its end was on its way (a patch fetched whole)
    }
    // The last bytes it counted, as a report of its own would have come
    // before its end.
    CountWhatCame(*client);
    client->TellEnd();
}

void MainWindow::OnDownloadRestarted(QtDownload* client) {
    CountTransfer(*client);
}

std::int64_t MainWindow::CountTransfer(const QtDownload& client) {
    return CountTransfer(client.localPath, client.kind, client.keptBytes + client.lastBytesReceived,
                         client.patchPart);
}

std::int64_t MainWindow::CountTransfer(const std::string& file, TransferKind kind,
                                       std::int64_t bytes, const std::optional<PatchPart>& part) {
    switch (kind) {
    case TransferKind::GameFile:
        return MoveCount(countedLines.Set(file, ByteLedger::kWhole, bytes));
    case TransferKind::PatchRange:
        // What earlier attempts kept of the range stays counted.
        return MoveCount(countedLines.Set(file, static_cast<std::int64_t>(*part->range),
                                          part->kept.size() + bytes));
    default:
        return 0; // the list, its signature, a chunk index: no file's bytes
    }
}

std::int64_t MainWindow::MoveCount(std::int64_t change) {
    downloadedBytes += change;
    if (rateMeter) {
        rateMeter->countedBytes += change;
    }
    return change;
}

namespace {

constexpr int kProgressIntervalMilliseconds = 100;

} // namespace

void MainWindow::ShowDownloadProgressSoon() {
    if (!progressShownAt.isValid() || progressShownAt.elapsed() >= kProgressIntervalMilliseconds) {
        ShowDownloadProgress();
    } else if (!progressTimer.isActive()) {
        progressTimer.start(
            static_cast<int>(kProgressIntervalMilliseconds - progressShownAt.elapsed()));
    }
}

void MainWindow::ShowDownloadProgress() {
    progressTimer.stop();
    progressShownAt.start();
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
    WakeTick(); // its place is free, and it waits to be deleted
    const TransferKind kind = client->kind;
    if (RunIsOver() && (kind == TransferKind::List || kind == TransferKind::Signature)) {
        return; // the run ended while it was in flight: nothing is applied
    }
    if (ResultOf(client->End()) == EndResult::Paused) {
        PlanResume(*client); // whatever its kind, it waits for Resume
        return;
    }
    if (client->End().replacedOld) {
        Log("Deleted old file: " + client->displayName);
    }
    const char* failure = nullptr;
    switch (kind) {
    case TransferKind::List:
        failure = OnListFinished(*client, errorCode);
        break;
    case TransferKind::Signature:
        // Fetched after the list: it decides whether the list is applied
        // at all.
        failure = OnSignatureFinished(*client, errorCode);
        break;
    case TransferKind::GameFile:
        failure = OnGameFileFinished(*client, errorCode);
        break;
    case TransferKind::PatchIndex:
    case TransferKind::PatchRange:
        failure = OnPatchTransferFinished(*client, errorCode);
        break;
    }
    if (failure != nullptr) {
        EndRunWithFailure(failure, kind == TransferKind::Signature);
    }
    if (RunIsOver()) {
        // Batched once a pass of the loop while files download; an end that
        // comes after the run (a transfer still in flight when it failed) is
        // recorded on disk at once, as the run's own ends were.
        FlushJournal();
    }
}

const char* MainWindow::OnGameFileFinished(QtDownload& client, int errorCode) {
    const TransferEnd& end = client.End();
    switch (ResultOf(end)) {
    case EndResult::SaveFailed:
        return WriteFailure(&*end.saveFailure); // the player's disk, never the server's fault
    case EndResult::Undecodable:
        Log("List of files is invalid");
        return kInvalidListStatus;
    case EndResult::TooLong:
        Log("Downloaded file is larger than the list says, discarded the download: " +
            DisplayPath(client.localPath));
        return kInvalidFileStatus;
    case EndResult::WrongRange:
    case EndResult::WholeForRange:
        if (PlanRetry(client, AttemptOf(end))) {
            return nullptr;
        }
        Log("The server did not send the range asked for");
        return kServerErrorStatus;
    case EndResult::Failed:
        return PlanRetry(client, AttemptOf(end)) ? nullptr
                                                 : ConnectionFailure(errorCode, end.httpStatus);
    case EndResult::Paused: // taken by OnDownloadFinished
        return nullptr;
    case EndResult::NotModified:
    case EndResult::Arrived:
        break;
    }
    if (client.listedDigest && !Equals(end.savedDigest, *client.listedDigest)) {
        // The digest of the bytes as they arrived: the same as reading the
        // file back, without a second pass over it. They never took the old
        // file's place; the next run fetches it again.
        Log("Downloaded file does not match the list, discarded the download: " +
            DisplayPath(client.localPath));
        return PlanRetry(client, AttemptOf(end, true)) ? nullptr : kInvalidFileStatus;
    }
    if (end.committed ? !end.committedReadable : !CanOpenFile(client.localPath)) {
        return WriteFailure();
    }
    if (updateState == Failed) {
        AppHolder& holder = AppHolder::Instance();
        holder.Play->setText(QStringLiteral("Play Offline"));
        holder.Play->setEnabled(true);
    }
    if (client.listedDigest) {
        RecordDownloaded(client.localPath, end.savedDigest,
                         end.committedStamp ? &*end.committedStamp : nullptr);
    }
    countedLines.Settle(client.localPath);
    NoteTransferSuccess(client);
    return nullptr;
}

void MainWindow::NoteTransferSuccess(const QtDownload& client) {
    servers[client.serverIndex].Succeeded(SteadyNanoseconds());
}

const char* MainWindow::WriteFailure(const SystemFailure* failure) {
    if (failure != nullptr) {
        Log(failure->words.empty() ? failure->what : failure->Line());
    }
    Log(kWriteFailed);
    return kWriteFailed;
}

const char* MainWindow::ConnectionFailure(int errorCode, int httpStatus) {
    if (errorCode == kProxyLoginRequiredError || httpStatus == 407) {
        // The server was never asked. The login is the system's, or the
        // proxy's own: the launcher neither asks for one nor keeps one.
        Log("The proxy asks for a login (HTTP 407); the launcher has none to give. Set the "
            "login in the system's proxy settings, or choose another proxy in Settings");
        return kProxyLoginStatus;
    }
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
