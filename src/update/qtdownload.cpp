#include "update/qtdownload.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/filesystem.h"
#include "platform/text.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/settings.h"
#include "update/connectionpool.h"
#include "update/patch.h"
#include "update/trust.h"
#include "window/mainwindow.h"

int transferTimeoutMilliseconds = 60000;
// As curl's --speed-limit 1024 --speed-time 30: a line at 256 kbit/s brings
// about a megabyte in that time.
std::int64_t lowSpeedBytes = 1024;
int lowSpeedMilliseconds = 30000;

namespace {

// The answer is exactly the range asked for: a 206 whose Content-Range names
// these bytes of a file of this size.
bool AnswersRange(const QNetworkReply& reply, std::int64_t first, std::int64_t last,
                  std::int64_t size) {
    return reply.rawHeader("Content-Range").trimmed() ==
           "bytes " + QByteArray::number(static_cast<qint64>(first)) + "-" +
               QByteArray::number(static_cast<qint64>(last)) + "/" +
               QByteArray::number(static_cast<qint64>(size));
}

// The URL a transfer asks for. A game file, its chunk index and its ranges
// carry the start of the listed digest in the query: a static server
// ignores it, and a cache keys on it, so a cache that still holds the last
// release's copy is asked for another URL and goes to the origin. (64 bits
// of the digest tell versions apart; the bytes are checked whole anyway.)
QUrl RequestedUrl(const QString& url, TransferKind kind,
                  const std::optional<std::string>& listedDigest) {
    QByteArray encoded = url.toLocal8Bit();
    const bool versioned = kind != TransferKind::List && kind != TransferKind::Signature;
    if (digestInUrls && versioned && listedDigest && listedDigest->size() >= 16) {
        std::string start = listedDigest->substr(0, 16);
        encoded += (encoded.contains('?') ? "&sha256=" : "?sha256=") +
                   QByteArray::fromStdString(ToLower(start));
    }
    return QUrl::fromEncoded(encoded, QUrl::TolerantMode);
}

// What the transfer may hold in memory before it stops reading from the
// network: the body goes to the disk as it comes, so memory never grows
// with the size of a file.
constexpr qint64 kReadBufferBytes = 2 * 1024 * 1024;
// Under a speed limit, what a transfer may hold unread: the network layer
// stops reading from the socket once it holds this much, so that what the
// limit holds back stays with the server (as little as the layer's own
// socket buffer).
constexpr qint64 kLimitedReadBufferBytes = 64 * 1024;

bool IsSuccess(const QNetworkReply& reply) {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

} // namespace

// The stall check is the client's child, so that it moves to the client's
// transfer thread with it.
QtDownload::QtDownload() : QObject(nullptr), stallCheck_(this) {}

QtDownload::~QtDownload() {
    LeaveCarried();
    LeaveThrottle();
    if (reply != nullptr) {
        // Torn down mid-transfer: abort quietly, report nothing, and leave no
        // partial file (the part file goes with sink_).
        disconnect(manager, nullptr, this, nullptr);
        reply->disconnect(this);
        delete reply;
        reply = nullptr;
    }
    GiveBackManager();
}

void QtDownload::LeaveThrottle() {
    if (throttle != nullptr) {
        throttle->Remove(this);
        throttle = nullptr;
    }
}

void QtDownload::LeaveCarried() {
    if (carried != nullptr) {
        carried->fetch_sub(1, std::memory_order_relaxed);
        carried = nullptr;
    }
}

void QtDownload::GiveBackManager() {
    if (manager == nullptr) {
        return;
    }
    // The manager is shared with the transfers that come after this one:
    // its end must reach this client only.
    disconnect(manager, nullptr, this, nullptr);
    pool->GiveBack(manager);
    manager = nullptr;
}

void QtDownload::download() {
    QNetworkRequest request(
        RequestedUrl(serverUrl.isEmpty() ? url : serverUrl, kind, listedDigest));
    // A content server behind a CDN redirects; never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    ApplyTrustAnchors(request);
    // A game file's digest is of its bytes as stored: the server must not
    // encode them. The list may come compressed; asked for here, not by the
    // toolkit, it comes as sent and is inflated as it is saved, within the
    // list's cap (the toolkit would inflate it all in memory first).
    request.setRawHeader("Accept-Encoding", listedDigest ? "identity" : "gzip");
    const bool limited = throttle != nullptr && throttle->Limited();
    if (limited) {
        // A small body would otherwise be read whole into a buffer of its
        // own, past the read buffer's bound and so past the limit.
        request.setAttribute(QNetworkRequest::MaximumDownloadBufferSizeAttribute, 0);
    }
    if (!ifNoneMatch.empty()) {
        request.setRawHeader("If-None-Match", QByteArray::fromStdString(ifNoneMatch));
    }
    if (!ifModifiedSince.empty()) {
        request.setRawHeader("If-Modified-Since", QByteArray::fromStdString(ifModifiedSince));
    }

    // Nothing replaces the target until the whole body is in; a failed or
    // aborted transfer leaves no partial file behind, unless it is large:
    // then its part stays for the next attempt.
    if (patchPart) {
        if (patchPart->range) {
            // One ascending range a request: what every server and CDN
            // answers as asked.
            request.setRawHeader(
                "Range", "bytes=" + QByteArray::number(static_cast<qint64>(patchPart->first)) +
                             "-" + QByteArray::number(static_cast<qint64>(patchPart->last)));
        }
    } else if (resumable) {
        ResumeNote kept;
        if (!listedDigest ||
            !ReadKeptNote(localPath, url.toStdString(), mostBytes, *listedDigest, kept)) {
            kept = ResumeNote();
        }
        kept.url = url.toStdString();
        kept.listedSize = mostBytes;
        kept.listedDigest = listedDigest.value_or(std::string());
        sink_ = std::make_unique<TransferSink>(localPath, kept);
        keptBytes = static_cast<std::int64_t>(sink_->KeptBytes());
        if (keptBytes > 0) {
            request.setRawHeader(
                "Range", "bytes=" + QByteArray::number(static_cast<qint64>(keptBytes)) + "-");
            request.setRawHeader("If-Range", QByteArray::fromStdString(kept.validator));
        }
        bytesArrived_ = keptBytes;
        if (keptBytes > 0 && keptBytes == mostBytes) {
            // Every byte came before (a kill between the last write and the
            // commit): there is nothing to ask for, and a request for the
            // bytes after the last would be refused (416). The part is
            // checked and committed as it stands, once this call is over.
            QTimer::singleShot(0, this, &QtDownload::FinishKept);
            return;
        }
    } else {
        sink_ = std::make_unique<TransferSink>(localPath);
    }

    manager = pool->Lend();
    connect(manager, SIGNAL(finished(QNetworkReply*)), this,
            SLOT(downloadFinished(QNetworkReply*)));
    reply = manager->get(request);
    reply->setReadBufferSize(limited ? kLimitedReadBufferBytes : kReadBufferBytes);
    if (throttle != nullptr) {
        throttle->Add(this);
    }
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this,
            SLOT(downloadProgress(qint64, qint64)));
    connect(reply, &QIODevice::readyRead, this, [this] { WriteArrived(); });
    connect(reply, &QNetworkReply::encrypted, this, [this] { encrypted_ = true; });

    // A server that stops sending must not hold the run for ever. The check
    // is coarse (a twelfth of the shorter time, 2.5 s at most), and an
    // arrival only reads the clock.
    sinceLastArrival_.start();
    speedWindow_.start();
    stallCheck_.setInterval(
        std::clamp(std::min(transferTimeoutMilliseconds, lowSpeedMilliseconds) / 12, 1, 2500));
    connect(&stallCheck_, &QTimer::timeout, this, &QtDownload::CheckStall);
    stallCheck_.start();
}

void QtDownload::CheckStall() {
    if (reply == nullptr) {
        return;
    }
    // A write on the saving thread may fail after the last bytes came in:
    // the check does not wait for more bytes to see it.
    if (sink_ && sink_->Failed()) {
        EndEarly(EarlyEnd::WriteFailed);
        return;
    }
    if (reply->bytesAvailable() > 0) {
        // Bytes that came and wait for the speed limit: the transfer waits
        // for the player's budget, not for the server.
        sinceLastArrival_.restart();
        speedWindow_.restart();
        bytesInWindow_ = 0;
        return;
    }
    bool slow = false;
    if (speedWindow_.elapsed() >= lowSpeedMilliseconds) {
        slow = bytesInWindow_ < lowSpeedBytes;
        speedWindow_.restart();
        bytesInWindow_ = 0;
    }
    if (slow || sinceLastArrival_.elapsed() >= transferTimeoutMilliseconds) {
        EndEarly(EarlyEnd::Stalled);
    }
}

void QtDownload::Pause() {
    if (reply == nullptr || earlyEnd_ != EarlyEnd::None) {
        return;
    }
    if (reply->bytesAvailable() > 0) {
        WriteArrived(true); // what the toolkit holds already is not fetched again
    }
    EndEarly(EarlyEnd::Paused);
}

void QtDownload::EndEarly(EarlyEnd why) {
    if (earlyEnd_ != EarlyEnd::None) {
        return;
    }
    earlyEnd_ = why;
    stallCheck_.stop();
    if (reply != nullptr && reply->isRunning()) {
        reply->abort(); // ends it here, through downloadFinished
    }
}

void QtDownload::ReadGranted() {
    if (reply != nullptr && earlyEnd_ == EarlyEnd::None) {
        WriteArrived();
    }
}

void QtDownload::LimitChanged(bool limited) {
    if (reply == nullptr) {
        return;
    }
    reply->setReadBufferSize(limited ? kLimitedReadBufferBytes : kReadBufferBytes);
    if (!limited && reply->bytesAvailable() > 0) {
        // What waited for the limit is read now, from the event loop.
        QTimer::singleShot(0, this, [this] { ReadGranted(); });
    }
}

void QtDownload::WriteArrived(bool all) {
    QByteArray bytes;
    bool nothingGranted = false;
    const bool limited = throttle != nullptr && throttle->Limited();
    if (!limited || all) {
        bytes = reply->readAll();
        if (limited) {
            throttle->Owe(bytes.size());
        }
    } else {
        const std::int64_t granted = throttle->Grant(reply->bytesAvailable());
        if (granted > 0) {
            bytes = reply->read(granted);
        }
        nothingGranted = bytes.isEmpty();
        if (reply->bytesAvailable() > 0) {
            throttle->Wait(this);
        }
    }
    if (!bytes.isEmpty()) {
        sinceLastArrival_.restart();
        bytesInWindow_ += bytes.size();
        bodyBytes_ += bytes.size();
    }
    if (!decided_ && patchPart && patchPart->range) {
        DecideRange();
        if (earlyEnd_ != EarlyEnd::None) {
            return;
        }
    }
    if (!decided_ && sink_ && sink_->Resumable()) {
        DecideResume();
        if (earlyEnd_ != EarlyEnd::None) {
            return; // ended, and reported, within the abort
        }
    }
    if (!decided_) {
        decided_ = true;
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        // Only a body of the list is inflated: an error page or a 304 is
        // what it is, whatever it says of its encoding.
        if (!listedDigest && IsSuccess(*reply) && (encoding == "gzip" || encoding == "x-gzip")) {
            inflater_ = std::make_unique<Inflater>();
        }
    }
    if (nothingGranted) {
        return;
    }
    if (!inflater_) {
        Save(bytes);
        return;
    }
    // Each piece is copied: the sink may hand it to its threads.
    if (!inflater_->Feed(bytes.constData(), static_cast<std::size_t>(bytes.size()),
                         [this](const char* data, std::size_t length) {
                             return Save(QByteArray(data, static_cast<int>(length)));
                         })) {
        EndEarly(EarlyEnd::Undecodable);
    }
}

void QtDownload::DecideResume() {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        return; // an error page is no part of the file
    }
    const QByteArray etagHeader = reply->rawHeader("ETag");
    const QByteArray validator =
        !etagHeader.isEmpty() ? etagHeader : reply->rawHeader("Last-Modified");
    if (status == 206) {
        // The rest, exactly as asked for, or the attempt ends (a 206
        // nobody asked for among them).
        if (keptBytes == 0 || !AnswersRange(*reply, keptBytes, mostBytes - 1, mostBytes)) {
            EndEarly(EarlyEnd::WrongRange);
        }
        return;
    }
    if (status != 200) {
        EndEarly(EarlyEnd::WrongRange);
        return;
    }
    if (keptBytes > 0) {
        // The whole file, because it changed since (If-Range) or because
        // the server sends no ranges: the part starts again.
        sink_->Restart();
        keptBytes = 0;
        bytesArrived_ = 0;
        if (endsTo == nullptr) {
            AppHolder::Instance().mainWindow->OnDownloadRestarted(this);
        } // else the window's next look at the progress counts it anew
    }
    sink_->SetValidator(validator.toStdString());
}

void QtDownload::DecideRange() {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        return; // an error page, which ends the transfer as the error it is
    }
    if (status != 206) {
        EndEarly(EarlyEnd::WholeForRange);
    } else if (!AnswersRange(*reply, patchPart->first, patchPart->last,
                             patchPart->patch->entry.size)) {
        EndEarly(EarlyEnd::WrongRange);
    }
}

bool QtDownload::Save(const QByteArray& bytes) {
    if (earlyEnd_ != EarlyEnd::None) {
        return false;
    }
    if (!IsSuccess(*reply)) {
        // An error page is no body of the file: nothing of it is saved, and
        // the transfer ends as the error it is.
        return true;
    }
    bytesArrived_ += bytes.size();
    if (mostBytes >= 0 && bytesArrived_ > mostBytes) {
        // More than the list says the file has: nothing of it is kept, and
        // nothing more is read.
        if (sink_) {
            sink_->Drop();
            sink_.reset();
        }
        body.clear();
        EndEarly(EarlyEnd::TooLong);
        return false;
    }
    if (patchPart) {
        body.append(bytes);
        return true;
    }
    if (sink_) {
        sink_->Add(bytes);
        if (sink_->Failed()) {
            // A full disk ends the transfer now, not when the whole body
            // has been received for nothing.
            EndEarly(EarlyEnd::WriteFailed);
            return false;
        }
    }
    return true;
}

void QtDownload::downloadProgress(qint64 recieved, qint64 total) {
    if (reply == nullptr || earlyEnd_ != EarlyEnd::None) {
        return; // ended: its bytes are the window's to count no more
    }
    received_.store(recieved, std::memory_order_relaxed);
    if (endsTo == nullptr) {
        AppHolder::Instance().mainWindow->OnDownloadProgress(recieved, total, this);
    } // else the window looks at the count on its own clock
}

void QtDownload::downloadFinished(QNetworkReply* data) {
    if (reply != data) {
        MainWindow* window = ReportsTo();
        QMetaObject::invokeMethod(
            window,
            [window] { window->Log("ERROR: QtDownload::downloadFinished, not same as reply"); },
            Qt::AutoConnection);
    }
    stallCheck_.stop();
    int errorCode = static_cast<int>(reply->error());
    if (errorCode == 0 && reply == data && earlyEnd_ == EarlyEnd::None) {
        WriteArrived(true); // whatever came with the end
        if (inflater_ && !inflater_->Ended() && earlyEnd_ == EarlyEnd::None) {
            earlyEnd_ = EarlyEnd::Undecodable; // a compressed body cut short
        }
        // A body that ended before the length its answer announced was cut,
        // however the toolkit reports the close (under Wine, now and then
        // as a success): a cut, which is tried again, not a wrong file.
        bool announced = false;
        const qint64 length =
            reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
        if (announced && earlyEnd_ == EarlyEnd::None && bodyBytes_ < length) {
            errorCode = QNetworkReply::RemoteHostClosedError;
        }
    }
    if (earlyEnd_ == EarlyEnd::Stalled) {
        if (errorCode == QNetworkReply::OperationCanceledError) {
            errorCode = QNetworkReply::TimeoutError;
        }
    } else if (earlyEnd_ != EarlyEnd::None) {
        // The early end says what happened; a failed write is a save that
        // failed, below.
        errorCode = 0;
    }
    TransferEnd end;
    end.networkError = errorCode;
    end.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    end.retryAfter = reply->rawHeader("Retry-After").toStdString();
    end.encrypted = encrypted_;
    end.etag = reply->rawHeader("ETag").toStdString();
    end.lastModified = reply->rawHeader("Last-Modified").toStdString();
    const bool asked = !ifNoneMatch.empty() || !ifModifiedSince.empty();
    if (errorCode == 0 && asked && end.httpStatus == 304) {
        end.notModified = true; // the kept copy stands; the part file goes
    } else if (errorCode == 0 && earlyEnd_ == EarlyEnd::None && patchPart) {
        // A range's chunks are checked one by one, by the patch.
        if (!patchPart->range) {
            end.savedDigest = Sha256Hex(
                std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
        }
    } else if (errorCode == 0 && earlyEnd_ == EarlyEnd::None) {
        CommitBody(end);
    }
    SettleSink(end);
    LeaveThrottle();
    reply->disconnect(this);
    reply->deleteLater();
    reply = nullptr;
    GiveBackManager();
    Report(std::move(end));
}

void QtDownload::SettleSink(TransferEnd& end) {
    end.early = earlyEnd_;
    if (earlyEnd_ == EarlyEnd::WriteFailed) {
        end.saveFailure = SaveFailure(localPath, sink_ ? sink_->Failure() : SystemFailure());
        end.networkError = kSaveFailedEnd;
    }
    if (sink_ && !end.committed) {
        // Not committed: the part file is removed, unless a later attempt
        // can go on from it. A range the server refused (416) is one that
        // no later attempt can ask for again.
        if ((earlyEnd_ == EarlyEnd::None || earlyEnd_ == EarlyEnd::Stalled ||
             earlyEnd_ == EarlyEnd::Paused) &&
            end.httpStatus != 416) {
            sink_->Keep();
        } else {
            sink_->Drop();
        }
    }
    sink_.reset();
}

void QtDownload::Report(TransferEnd end) {
    end_ = std::move(end);
    LeaveCarried();
    if (endsTo == nullptr) {
        TellEnd();
        return;
    }
    // The window acts on it in its own loop; the client is not touched on
    // this thread again but to be deleted.
    QMetaObject::invokeMethod(
        endsTo,
        [window = endsTo, client = this, id = serial] { window->OnTransferEnded(client, id); },
        Qt::QueuedConnection);
}

MainWindow* QtDownload::ReportsTo() const {
    return endsTo != nullptr ? endsTo : AppHolder::Instance().mainWindow;
}

void QtDownload::TellEnd() {
    told_ = true;
    reporting_ = true;
    ReportsTo()->OnDownloadFinished(this, end_.networkError);
    reporting_ = false;
}

void QtDownload::CommitBody(TransferEnd& end) {
    // The old file stays in place until the new one has come whole and as
    // listed: a cut or wrong download of the launcher leaves the launcher
    // the player had.
    const std::optional<TransferSink::Outcome> saved =
        sink_ ? sink_->Commit(listedDigest) : std::optional<TransferSink::Outcome>();
    if (saved) {
        end.savedDigest = saved->digest;
        end.committed = saved->committed;
        end.replacedOld = end.committed && saved->replaced;
        if (end.committed) {
            MarkExecutableIfProgram(localPath);
            end.committedReadable = CanOpenFile(localPath);
            FileStamp stamp;
            if (end.committedReadable && ReadFileStamp(localPath, stamp)) {
                end.committedStamp = stamp;
            }
        }
    } else {
        earlyEnd_ = EarlyEnd::WriteFailed;
    }
}

void QtDownload::FinishKept() {
    // A part that is not the file was dropped by the commit: the next
    // attempt starts anew.
    TransferEnd end;
    CommitBody(end);
    SettleSink(end);
    Report(std::move(end));
}

void TransferClientDeleter::operator()(QtDownload* client) const {
    if (client->thread() == QThread::currentThread()) {
        delete client;
    } else {
        client->deleteLater();
    }
}
