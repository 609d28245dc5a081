#include "update/qtdownload.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/filesystem.h"
#include "platform/time.h"
#include "process/appholder.h"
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

// What the transfer may hold in memory before it stops reading from the
// network: the body goes to the disk as it comes, so memory never grows
// with the size of a file.
constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;
// Past this many bytes a transfer is saved on a thread of its own.
constexpr std::uint64_t kHereBytes = 1024 * 1024;
// Bytes waiting for that thread before the transfer waits for it: memory
// stays bounded when the network is faster than the disk and the digest.
constexpr std::size_t kMostWaitingBytes = 8 * 1024 * 1024;
// A kept part's note is written again after this many more bytes: what a kill
// can cost a later attempt, besides what was on its way (the socket's, the
// read buffer's and the stages' bytes, some 16 MiB at most).
constexpr std::uint64_t kNoteEveryBytes = 4 * 1024 * 1024;
// What reaches the disk is noted apart, for a start after a power cut, every
// this many bytes.
constexpr std::uint64_t kSyncEveryBytes = 64 * 1024 * 1024;

bool IsSuccess(const QNetworkReply& reply) {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

} // namespace

// One piece of work on every chunk, in order, on a thread of its own; and
// at each mark, what is due once every chunk before it has been seen to.
class TransferSink::Stage {
public:
    // `first`, when given, runs on the thread before any chunk.
    Stage(std::function<void(const QByteArray&)> work, std::function<void(std::uint64_t)> mark,
          std::function<void()> first = {})
        : work_(std::move(work)), mark_(std::move(mark)), first_(std::move(first)),
          thread_([this] { Run(); }) {}
    ~Stage() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        arrived_.notify_one();
        thread_.join(); // after the last chunk
    }
    void Add(const QByteArray& bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait(lock, [this] { return waitingBytes_ < kMostWaitingBytes; });
        waiting_.push_back(Item{bytes, 0}); // a shared copy: the bytes are not copied
        waitingBytes_ += static_cast<std::size_t>(bytes.size());
        lock.unlock();
        arrived_.notify_one();
    }
    void Mark(std::uint64_t at) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(Item{QByteArray(), at});
        }
        arrived_.notify_one();
    }

private:
    struct Item {
        QByteArray bytes;
        std::uint64_t mark; // when not 0, a mark and no bytes
    };
    void Run() {
        if (first_) {
            first_();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            arrived_.wait(lock, [this] { return finished_ || !waiting_.empty(); });
            if (waiting_.empty()) {
                return;
            }
            const Item next = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            if (next.mark != 0) {
                mark_(next.mark);
            } else {
                work_(next.bytes);
            }
            lock.lock();
            waitingBytes_ -= static_cast<std::size_t>(next.bytes.size());
            drained_.notify_one();
        }
    }

    const std::function<void(const QByteArray&)> work_;
    const std::function<void(std::uint64_t)> mark_;
    const std::function<void()> first_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable drained_;
    std::deque<Item> waiting_;
    std::size_t waitingBytes_ = 0;
    bool finished_ = false;
    std::thread thread_; // last: it starts once the rest is made
};

SystemFailure SaveFailure(const std::string& target, SystemFailure failure) {
    // Rights are named only where rights would mend it; a full disk or a
    // folder in the way is said by the system's reason alone.
    // (Windows says access is denied for a folder in the file's place too.)
    failure.what = std::string(IsAccessDenied(failure.code) && !IsDirectory(target)
                                   ? "ERROR: Could not save the file, admin permission might be "
                                     "needed: "
                                   : "ERROR: Could not save the file: ") +
                   DisplayPath(target);
    return failure;
}

TransferSink::TransferSink(const std::string& target) : part_(std::make_unique<PartFile>(target)) {
    if (!part_->IsOpen()) {
        MarkFailed(); // a folder that cannot be written: the first bytes end it
    }
}

namespace {

// The states of the parts this run kept, as they were in memory: a part kept
// by an earlier run is only a hint of what its bytes are (a disk, a tool or
// an antivirus may have changed them since), and its bytes are read again.
struct HeldState {
    std::uint64_t bytes = 0;
    Sha256 hash;
};
std::mutex heldStatesMutex;
std::map<std::string, HeldState> heldStates;

bool SameState(const Sha256& a, const Sha256& b) {
    return a.totalLength == b.totalLength && a.blockLength == b.blockLength &&
           std::memcmp(a.hash, b.hash, sizeof a.hash) == 0 &&
           std::memcmp(a.block, b.block, static_cast<std::size_t>(a.blockLength)) == 0;
}

// True once: this run kept the part at exactly this state.
bool TakeHeldState(const std::string& notePath, const ResumeNote& kept) {
    std::lock_guard<std::mutex> lock(heldStatesMutex);
    const auto held = heldStates.find(notePath);
    if (held == heldStates.end()) {
        return false;
    }
    const bool same = held->second.bytes == kept.bytes && SameState(held->second.hash, kept.hash);
    heldStates.erase(held);
    return same;
}

// Read again in pieces of this size.
constexpr std::size_t kRehashBytes = 1024 * 1024;

} // namespace

void TransferSink::ForgetHeldParts() {
    std::lock_guard<std::mutex> lock(heldStatesMutex);
    heldStates.clear();
}

TransferSink::TransferSink(const std::string& target, const ResumeNote& kept)
    : resumable_(true), partPath_(KeptPartPath(target)), notePath_(ResumeNotePath(target)),
      note_(kept), part_(PartFile::Kept(target, partPath_, kept.bytes)) {
    if (!part_->IsOpen()) {
        MarkFailed();
        return;
    }
    if (part_->KeptBytes() != kept.bytes || kept.bytes == 0) {
        StartAt(0, Sha256(), {});
        note_.validator.clear();
        return;
    }
    StartAt(kept.bytes, kept.hash, {kept.syncedBytes, kept.syncedHash});
    if (!TakeHeldState(notePath_, kept)) {
        // The digest is rebuilt from the bytes on the disk, before any byte
        // of this attempt, on the hasher's thread: reading them costs what
        // the disk costs, far less than fetching them again, and whatever
        // changed them shows in the file's digest.
        rehashing_ = true;
        StartStages(
            [this, bytes = kept.bytes, synced = kept.syncedBytes] { RehashKept(bytes, synced); });
    }
}

void TransferSink::RehashKept(std::uint64_t bytes, std::uint64_t synced) {
    Sha256 hash;
    Sha256 atSynced;
    const FileReader reader(partPath_);
    std::vector<unsigned char> buffer(kRehashBytes);
    bool read = reader.IsOpen() && reader.Size() >= bytes;
    for (std::uint64_t done = 0; read && done < bytes;) {
        if (abandon_.load()) {
            return; // rehashing_ stays: nothing of this attempt is kept
        }
        // Pieces end at the synced mark, whose state the note keeps too.
        const std::uint64_t end = done < synced ? synced : bytes;
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kRehashBytes, end - done));
        read = reader.ReadAt(done, buffer.data(), length);
        hash.Add(buffer.data(), length);
        done += length;
        if (done == synced) {
            atSynced = hash;
        }
    }
    hasher_ = hash;
    rehashFailed_ = !read;
    {
        std::lock_guard<std::mutex> lock(markMutex_);
        syncedPoint_ = {synced, atSynced};
    }
    rehashing_ = false;
}

void TransferSink::StartAt(std::uint64_t offset, const Sha256& hash,
                           const std::pair<std::uint64_t, Sha256>& synced) {
    hasher_ = hash;
    added_ = 0;
    offset_ = offset;
    hashedMarks_.clear();
    writtenMark_ = offset;
    syncedMark_ = synced.first;
    syncedPoint_ = synced;
    syncAskedAt_ = offset;
    notedBytes_ = offset;
    nextMark_ = offset + kNoteEveryBytes;
}

void TransferSink::Restart() {
    abandon_ = true;
    Join();
    abandon_ = false;
    rehashing_ = false;
    rehashFailed_ = false;
    if (!part_->Restart()) {
        MarkFailed();
    }
    StartAt(0, Sha256(), {});
    noteFile_.reset();
    RemoveFile(notePath_); // it counts bytes that are no longer there
}

void TransferSink::SetValidator(const std::string& validator) {
    note_.validator = validator;
}

void TransferSink::HasherAt(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(markMutex_);
    hashedMarks_.emplace_back(bytes, hasher_);
    NoteWhatIsSafe();
}

void TransferSink::WrittenTo(std::uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(markMutex_);
        writtenMark_ = bytes;
        NoteWhatIsSafe();
    }
    // Flushed less often than noted, on the syncer's thread: a kill loses
    // nothing the page cache holds, and the writes never wait for the disk.
    if (bytes >= syncAskedAt_ + kSyncEveryBytes) {
        syncAskedAt_ = bytes;
        syncer_->Mark(bytes);
    }
}

void TransferSink::SyncedTo(std::uint64_t bytes) {
    // Every byte before the mark was written before the flush began.
    const bool synced = part_->Sync();
    std::lock_guard<std::mutex> lock(markMutex_);
    if (synced) {
        syncedMark_ = bytes;
        NoteWhatIsSafe();
    }
}

void TransferSink::NoteWhatIsSafe() {
    // The last marks that the hasher and the writes, and the hasher and the
    // disk, have passed; whichever lags, a later mark makes good. (A note is
    // rewritten in place: a write to the page cache, cheap enough for the
    // stages' own threads.)
    bool moved = false;
    while (!hashedMarks_.empty() && hashedMarks_.front().first <= syncedMark_) {
        syncedPoint_ = hashedMarks_.front();
        hashedMarks_.pop_front();
        moved = true;
    }
    const std::pair<std::uint64_t, Sha256>* written = &syncedPoint_;
    for (const auto& mark : hashedMarks_) {
        if (mark.first <= writtenMark_) {
            written = &mark;
        }
    }
    if (moved || written->first > notedBytes_) {
        notedBytes_ = written->first;
        WriteNote(*written, syncedPoint_);
    }
}

void TransferSink::WriteNote(const std::pair<std::uint64_t, Sha256>& written,
                             const std::pair<std::uint64_t, Sha256>& synced) {
    if (note_.validator.empty()) {
        return;
    }
    ResumeNote note = note_;
    note.bytes = written.first;
    note.hash = written.second;
    note.boot = BootIdentity();
    note.syncedBytes = synced.first;
    note.syncedHash = synced.second;
    if (!noteFile_) {
        noteFile_ = std::make_unique<RewrittenFile>(notePath_);
    }
    noteFile_->Write(ResumeNoteText(note));
}

void TransferSink::Keep() {
    // A part still being read again stays as its note has it, for the next
    // attempt to read again.
    abandon_ = true;
    Join();
    if (!resumable_ || dropped_ || rehashing_.load()) {
        return;
    }
    if (failed_.load() || rehashFailed_ || note_.validator.empty() || !part_->Sync()) {
        Drop();
        return;
    }
    // Every byte is on the disk now.
    syncedPoint_ = {offset_ + added_, hasher_};
    WriteNote(syncedPoint_, syncedPoint_);
    std::lock_guard<std::mutex> lock(heldStatesMutex);
    heldStates[notePath_] = HeldState{syncedPoint_.first, hasher_};
}

void TransferSink::Drop() {
    abandon_ = true;
    Join();
    dropped_ = true;
    part_->Discard();
    if (resumable_) {
        noteFile_.reset();
        RemoveFile(notePath_);
    }
}

TransferSink::~TransferSink() {
    abandon_ = true;
    Join();
}

bool TransferSink::IsOpen() const {
    return part_->IsOpen();
}

void TransferSink::MarkFailed() {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (!failed_.load()) {
        failure_ = part_->Failure(); // on the thread whose write failed
    }
    failed_ = true;
}

SystemFailure TransferSink::Failure() const {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

void TransferSink::Add(const QByteArray& bytes) {
    const auto length = static_cast<std::size_t>(bytes.size());
    added_ += length;
    if (!writer_ && added_ <= kHereBytes) {
        if (!part_->Write(bytes.constData(), length)) {
            MarkFailed();
        }
        hasher_.Add(bytes.constData(), length);
        return;
    }
    if (!writer_) {
        StartStages({});
    }
    writer_->Add(bytes);
    hasherStage_->Add(bytes);
    // A kept part is noted as it grows: a kill or a power cut loses what
    // came since the last note, never more.
    if (resumable_ && offset_ + added_ >= nextMark_) {
        nextMark_ = offset_ + added_ + kNoteEveryBytes;
        writer_->Mark(offset_ + added_);
        hasherStage_->Mark(offset_ + added_);
    }
}

void TransferSink::StartStages(std::function<void()> firstHash) {
    // From here on the part file and the hasher belong to their stages,
    // until Join. Writing and hashing run side by side.
    if (resumable_) {
        syncer_ = std::make_unique<Stage>([](const QByteArray&) {},
                                          [this](std::uint64_t at) { SyncedTo(at); });
    }
    writer_ = std::make_unique<Stage>(
        [this](const QByteArray& chunk) {
            if (!part_->Write(chunk.constData(), static_cast<std::size_t>(chunk.size()))) {
                MarkFailed();
            }
        },
        [this](std::uint64_t at) { WrittenTo(at); });
    hasherStage_ = std::make_unique<Stage>(
        [this](const QByteArray& chunk) {
            hasher_.Add(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        },
        [this](std::uint64_t at) { HasherAt(at); }, std::move(firstHash));
}

void TransferSink::Join() {
    writer_.reset(); // before the syncer: it hands the syncer its marks
    hasherStage_.reset();
    syncer_.reset();
}

std::optional<TransferSink::Outcome>
TransferSink::Commit(const std::optional<std::string>& expected) {
    Join();
    Outcome outcome;
    // A kept part that could not be read again is of no known bytes.
    outcome.digest = rehashFailed_ ? std::string() : hasher_.FinalHex();
    if (expected && outcome.digest != *expected) {
        Drop(); // the target stays; nothing of these bytes is tried again
        return outcome;
    }
    if (!part_->Commit()) {
        MarkFailed();
        Drop();
        return std::nullopt;
    }
    if (resumable_) {
        noteFile_.reset();
        RemoveFile(notePath_);
    }
    outcome.committed = true;
    return outcome;
}

QtDownload::QtDownload() : QObject(nullptr) {}

QtDownload::~QtDownload() {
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
    QNetworkRequest request(QUrl::fromEncoded(url.toLocal8Bit(), QUrl::TolerantMode));
    // A content server behind a CDN redirects; never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    ApplyTrustAnchors(request);
    // A game file's digest is of its bytes as stored: the server must not
    // encode them. The list may come compressed; asked for here, not by the
    // toolkit, it comes as sent and is inflated as it is saved, within the
    // list's cap (the toolkit would inflate it all in memory first).
    request.setRawHeader("Accept-Encoding", listedDigest ? "identity" : "gzip");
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
    reply->setReadBufferSize(kReadBufferBytes);
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this,
            SLOT(downloadProgress(qint64, qint64)));
    connect(reply, &QIODevice::readyRead, this, &QtDownload::WriteArrived);
    connect(reply, &QNetworkReply::encrypted, this, [this] { encrypted_ = true; });

    // A server that stops sending must not hold the run for ever. The check
    // is coarse, and an arrival only reads the clock.
    sinceLastArrival_.start();
    speedWindow_.start();
    stallCheck_.setInterval(
        std::clamp(std::min(transferTimeoutMilliseconds, lowSpeedMilliseconds) / 4, 1, 1000));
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

void QtDownload::WriteArrived() {
    const QByteArray bytes = reply->readAll();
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
        AppHolder::Instance().mainWindow->OnDownloadRestarted(this);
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
    AppHolder::Instance().mainWindow->OnDownloadProgress(recieved, total, this);
}

void QtDownload::downloadFinished(QNetworkReply* data) {
    MainWindow* window = AppHolder::Instance().mainWindow;
    if (reply != data) {
        window->Log("ERROR: QtDownload::downloadFinished, not same as reply");
    }
    stallCheck_.stop();
    int errorCode = static_cast<int>(reply->error());
    if (errorCode == 0 && reply == data && earlyEnd_ == EarlyEnd::None) {
        WriteArrived(); // whatever came with the end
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
        if ((earlyEnd_ == EarlyEnd::None || earlyEnd_ == EarlyEnd::Stalled) &&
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
    reporting_ = true;
    AppHolder::Instance().mainWindow->OnDownloadFinished(this, end_.networkError);
    reporting_ = false;
}

void QtDownload::CommitBody(TransferEnd& end) {
    // The old file stays in place until the new one has come whole and as
    // listed: a cut or wrong download of the launcher leaves the launcher
    // the player had.
    const bool existed = CanOpenFile(localPath);
    const std::optional<TransferSink::Outcome> saved =
        sink_ ? sink_->Commit(listedDigest) : std::optional<TransferSink::Outcome>();
    if (saved) {
        end.savedDigest = saved->digest;
        end.committed = saved->committed;
        end.replacedOld = end.committed && existed;
        if (end.committed) {
            MarkExecutableIfProgram(localPath);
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
