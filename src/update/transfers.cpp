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

void MainWindow::OnDownloadRestarted(QtDownload* client) {
    CountBytes(-client->keptBytes);
}

void MainWindow::CountBytes(std::int64_t bytes) {
    downloadedBytes += bytes;
    if (rateMeter) {
        rateMeter->countedBytes += bytes;
    }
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
