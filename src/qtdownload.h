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

// The digest of a transfer's bytes. A large transfer is hashed on a thread
// of its own, so that this thread only copies and writes and several large
// files are hashed at once; a small one is hashed here, where a thread would
// cost more than the hashing.
class TransferDigest {
public:
    TransferDigest();
    ~TransferDigest();
    TransferDigest(const TransferDigest&) = delete;
    TransferDigest& operator=(const TransferDigest&) = delete;

    void Add(const QByteArray& bytes);
    // The digest of everything added; waits for the thread, if any.
    std::string FinishHex();

private:
    struct Background;
    std::uint64_t added_ = 0;
    Sha256 hasher_;
    std::unique_ptr<Background> background_;
};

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
    std::unique_ptr<TransferDigest> digest_;
    bool reporting_ = false;
};
