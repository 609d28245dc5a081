#include "qtdownload.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include "appholder.h"
#include "mainwindow.h"
#include "platform/filesystem.h"

int transferTimeoutMilliseconds = 60000;

namespace {

// What the transfer may hold in memory before it stops reading from the
// network: the body goes to the disk as it comes, so memory never grows
// with the size of a file.
constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;

} // namespace

QtDownload::QtDownload() : QObject(nullptr) {
    connect(&manager, SIGNAL(finished(QNetworkReply*)), this,
            SLOT(downloadFinished(QNetworkReply*)));
}

QtDownload::~QtDownload() {
    // (The part file, never committed here, goes with partFile_.)
    if (reply != nullptr) {
        // Torn down mid-transfer: abort quietly, report nothing, and leave no
        // partial file (the part file goes with partFile_).
        disconnect(&manager, nullptr, this, nullptr);
        reply->disconnect(this);
        delete reply;
        reply = nullptr;
    }
}

void QtDownload::download() {
    QNetworkRequest request(QUrl::fromEncoded(url.toLocal8Bit(), QUrl::TolerantMode));
    // A content server behind a CDN redirects; never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // A server that stops sending must not hold the run for ever.
    request.setTransferTimeout(transferTimeoutMilliseconds);

    // Nothing replaces the target until the whole body is in; a failed or
    // aborted transfer leaves no partial file behind.
    partFile_ = std::make_unique<PartFile>(localPath);
    if (!partFile_->IsOpen()) {
        partFile_.reset();
    }

    reply = manager.get(request);
    reply->setReadBufferSize(kReadBufferBytes);
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this,
            SLOT(downloadProgress(qint64, qint64)));
    connect(reply, &QIODevice::readyRead, this, &QtDownload::WriteArrived);
}

void QtDownload::WriteArrived() {
    const QByteArray bytes = reply->readAll();
    // A failed write (a full disk) makes the commit fail.
    if (partFile_ && partFile_->Write(bytes.constData(), static_cast<std::size_t>(bytes.size()))) {
        digest_.Add(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
}

void QtDownload::downloadProgress(qint64 recieved, qint64 total) {
    AppHolder::Instance().mainWindow->OnDownloadProgress(recieved, total, this);
}

void QtDownload::downloadFinished(QNetworkReply* data) {
    MainWindow* window = AppHolder::Instance().mainWindow;
    if (reply != data) {
        window->Log("ERROR: QtDownload::downloadFinished, not same as reply");
    }
    int errorCode = static_cast<int>(reply->error());
    if (errorCode == 0) {
        if (reply == data) {
            WriteArrived(); // whatever came with the end
        }
        const bool saved = partFile_ && partFile_->Commit();
        if (saved) {
            savedDigest = digest_.FinalHex();
            MarkExecutableIfProgram(localPath);
        } else {
            window->Log("ERROR: Could not save the file, admin permission might be needed: " +
                        localPath);
            errorCode = 299;
        }
    }
    partFile_.reset(); // not committed: the part file is removed
    reply->deleteLater();
    reply = nullptr;

    reporting_ = true;
    window->OnDownloadFinished(this, errorCode);
    reporting_ = false;
}
