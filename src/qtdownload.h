// One HTTP GET of one file into one local file. The body goes to a
// temporary file beside the target as it arrives, and through the digest on
// the way, and takes the target's place only when the transfer has ended
// without error.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "filelist/sha256.h"

class PartFile;
class QNetworkReply;

// A transfer that receives nothing for this long ends as a network error.
extern int transferTimeoutMilliseconds;

class QtDownload : public QObject {
    Q_OBJECT

public:
    QtDownload();
    ~QtDownload() override;

    // Bytes reported at the last progress notification (64-bit: one game
    // file may be larger than 2 GiB).
    std::int64_t lastBytesReceived = 0;
    std::string localPath;
    QNetworkAccessManager manager;
    QNetworkReply* reply = nullptr;
    QString fileName;
    QString url;
    // What the list says the file's digest is; none for the list itself.
    std::optional<std::string> listedDigest;
    // The digest of the bytes saved, once the file has been saved.
    std::string savedDigest;

    // True while the client is telling the window that it has ended: it
    // must not be deleted until that call has returned.
    bool Reporting() const { return reporting_; }

public slots:
    void download();
    void downloadFinished(QNetworkReply* data);
    void downloadProgress(qint64 recieved, qint64 total);

private:
    void WriteArrived();

    std::unique_ptr<PartFile> partFile_;
    Sha256 digest_;
    bool reporting_ = false;
};
