// One HTTP GET of one file into one local file. The body goes to a
// temporary file beside the target as it arrives, and through the digest on
// the way, and takes the target's place only when the transfer has ended
// without error. The window's clients run on a transfer thread
// (TransferWorkers) and tell the window of their end by a queued call; one
// made elsewhere runs and reports on the thread that made it.
#pragma once

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "update/inflater.h"
#include "update/readthrottle.h"
#include "update/resumenote.h"
#include "update/transfer.h"
#include "update/transfersink.h"

class ConnectionPool;
class MainWindow;
class Patch;
class QNetworkReply;

// A transfer that receives nothing for this long ends as a time-out
// (TimeoutError).
extern int transferTimeoutMilliseconds;
// A transfer that receives fewer than lowSpeedBytes in lowSpeedMilliseconds
// in a row ends as a time-out too: a server that drips a byte now and then
// must not hold the run for ever either.
extern std::int64_t lowSpeedBytes;
extern int lowSpeedMilliseconds;

// A transfer that serves a patch: its chunk index, or one range of the
// file. The body stays in memory, for the patch.
struct PatchPart {
    std::shared_ptr<Patch> patch;
    std::optional<std::size_t> range; // of the patch's plan; none: the index
    std::int64_t first = 0;           // bytes asked for, both ends counted
    std::int64_t last = 0;
    // What earlier attempts brought of the range: this one asks for the
    // rest, from `first` on.
    QByteArray kept{};
};

class QtDownload : public QObject, public ThrottledReader {
    Q_OBJECT

public:
    QtDownload();
    ~QtDownload() override;

    // Bytes reported at the last progress notification (64-bit: one game
    // file may be larger than 2 GiB).
    std::int64_t lastBytesReceived = 0;
    std::string localPath;
    // The file as the log names it.
    std::string displayName;
    // Where the manager comes from: the run's pool, so that the transfer
    // reuses a connection an earlier one opened. Set before download().
    ConnectionPool* pool = nullptr;
    // Lent by the pool while the transfer runs, given back when it ends.
    QNetworkAccessManager* manager = nullptr;
    // The player's speed limit, which every transfer reads under; none in a
    // client that is not the window's.
    ReadThrottle* throttle = nullptr;
    QNetworkReply* reply = nullptr;
    QString fileName;
    QString url;
    // The URL as the engine named it, before encoding: what a retry asks for.
    std::string source;
    // Which of the release's servers it goes to (0: the base URL's), and
    // `url` on that server; empty for the base URL's own.
    std::size_t serverIndex = 0;
    QString serverUrl;
    TransferKind kind = TransferKind::GameFile;
    // What the list says the file's digest is; none for the list itself.
    std::optional<std::string> listedDigest;
    // The most bytes the body may have: the listed size for a game file,
    // a cap for the list. A body that grows past it ends the transfer at
    // once, with nothing kept.
    std::int64_t mostBytes = -1; // no limit
    // Validators of a copy kept from an earlier run (the list's): when set,
    // the server sends the body only if it changed since.
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    // A large game file: what arrived stays for a later attempt when the
    // transfer is cut, and a part kept by an earlier one is resumed.
    bool resumable = false;
    // Bytes of the file that a kept part held at the start of this attempt
    // (0 once the server sends the file from its start after all). Set on
    // the transfer's thread, read by the window's progress.
    std::atomic<std::int64_t> keptBytes{0};
    // The window that a transfer thread's client tells of its end, by a
    // queued call; none: the client tells AppHolder's window at once. With
    // the serial the window gave it, so that an end that comes after the
    // window let the client go is known for what it is.
    MainWindow* endsTo = nullptr;
    std::uint64_t serial = 0;
    // The transfer thread's count of what it carries, which this client
    // leaves at its end.
    std::atomic<int>* carried = nullptr;
    // What the window has counted of keptBytes (the window's own).
    std::int64_t keptCounted = 0;
    // Bytes received so far by this attempt, as the toolkit last reported
    // them; they stop moving once the transfer ends early.
    std::int64_t ReceivedSoFar() const { return received_.load(std::memory_order_relaxed); }
    // Attempts of this transfer before this one, and whether one was for a
    // digest that did not match.
    int attemptsBefore = 0;
    std::int64_t startedNs = 0;    // steady clock: when this attempt began
    std::int64_t lastFailedNs = 0; // and when its file's last attempt failed; 0: none
    bool digestRetried = false;
    // For a patch: what it fetches, and the body that came.
    std::optional<PatchPart> patchPart;
    QByteArray body;

    // True while the client is telling the window that it has ended: it
    // must not be deleted until that call has returned.
    bool Reporting() const { return reporting_; }
    // On the window's thread: tells the window of the end (the queued half
    // of a transfer thread's report); and whether it has.
    void TellEnd();
    bool Told() const { return told_; }
    // How the attempt ended, once it has: filled once, as it is reported.
    const TransferEnd& End() const { return end_; }
    // The player paused the downloads: what has come is saved, the rest
    // of the transfer ends here, as a cut that keeps its part.
    void Pause();

    void ReadGranted() override;
    void LimitChanged(bool limited) override;

public slots:
    void download();
    void downloadFinished(QNetworkReply* data);
    void downloadProgress(qint64 recieved, qint64 total);

private:
    // Saves what the reply holds: what the speed limit grants of it, or all
    // of it for the end or a pause (then owed to the limit).
    void WriteArrived(bool all = false);
    // Leaves the speed limit's care; nothing of it is called after.
    void LeaveThrottle();
    // The body is whole: it takes the target's place if it is as listed.
    void CommitBody(TransferEnd& end);
    // Ends a transfer whose kept part held every byte, without a request.
    void FinishKept();
    // What stays of the sink at the end (the part kept for a later attempt,
    // or nothing), and the end as reported: a failed save is its own.
    void SettleSink(TransferEnd& end);
    // Tells the window the transfer has ended, so.
    void Report(TransferEnd end);
    // One piece of the body, as it is to be saved; false once the transfer
    // ends early.
    bool Save(const QByteArray& bytes);
    void GiveBackManager();
    // The window this client reports to.
    MainWindow* ReportsTo() const;
    // Leaves the transfer thread's count, once.
    void LeaveCarried();
    // Ends the transfer as a time-out once nothing has arrived for
    // transferTimeoutMilliseconds.
    void CheckStall();

    std::unique_ptr<TransferSink> sink_;
    // The list's body, when the server compressed it; decided at its first
    // bytes.
    std::unique_ptr<Inflater> inflater_;
    bool decided_ = false;
    bool reporting_ = false;
    bool told_ = false;
    std::atomic<qint64> received_{0};
    // The toolkit's own transfer time-out ends a transfer as cancelled, which
    // is what every other abort says too; this one is told apart.
    QTimer stallCheck_;
    QElapsedTimer sinceLastArrival_;
    QElapsedTimer speedWindow_; // since the low-speed count began
    std::int64_t bytesInWindow_ = 0;
    std::int64_t bytesArrived_ = 0;
    std::int64_t bodyBytes_ = 0; // of this answer, as they came
    using EarlyEnd = TransferEnd::Early;
    bool encrypted_ = false; // a TLS handshake has succeeded
    TransferEnd end_;
    // The first bytes of the answer to a request for the rest of a kept
    // part: the rest is appended, the whole file starts the part again, and
    // anything else ends the attempt.
    void DecideResume();
    // The first bytes of the answer to a patch's range: exactly that range,
    // or the attempt ends.
    void DecideRange();
    EarlyEnd earlyEnd_ = EarlyEnd::None;
    void EndEarly(EarlyEnd why);
};

// Deletes a client on its own thread: at once on it, from another later
// (a running one then ends there quietly, reporting nothing).
struct TransferClientDeleter {
    void operator()(QtDownload* client) const;
};
using TransferClient = std::unique_ptr<QtDownload, TransferClientDeleter>;
