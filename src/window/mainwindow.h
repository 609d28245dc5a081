// The launcher's one window, and the carrier of the update engine's data.
// This is where window/ and update/ meet, the one place where two folders
// use each other: the window owns the engine's queue, transfers and counts,
// and the engine's steps are its member functions, defined in update/ (one
// file a concern: tick.cpp, listfetch.cpp, transfers.cpp, retrying.cpp,
// patching.cpp, record.cpp, reconciliation.cpp). The window's own part (the form,
// the log, the progress setter, Play) is in window/mainwindow.cpp.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "filelist/keptcuts.h"
#include "filelist/signature.h"
#include "filelist/verifiedrecord.h"
#include "platform/text.h"
#include "process/playersettings.h"
#include "update/engine.h"
#include "update/ledger.h"
#include "update/patch.h"
#include "update/qtdownload.h"
#include "update/ratemeter.h"
#include "update/reconciliation.h"
#include "update/retry.h"
#include "update/server.h"
#include "update/transfer.h"
#include "update/transferworkers.h"
#include "window/taskbarprogress.h"
#include "window/ui_mainwindow.h"

class QStringListModel;
class RepaintPacer;
class StartTable;

// One transfer as the engine asks for it: from where, to where, the most
// bytes it may bring, and what its earlier attempts were.
struct TransferOrder {
    TransferKind kind;
    std::string url; // as the engine names it, before encoding
    std::string localPath;
    std::optional<std::string> listedDigest; // none for the list and its signature
    std::int64_t mostBytes = 0;
    bool resumable = false;
    int attemptsBefore = 0;
    bool digestRetried = false;
    std::optional<PatchPart> patchPart{}; // a patch's index or range
    std::int64_t lastFailedNs = 0;        // steady clock; 0: no attempt failed
    // The server chosen for it (none: the engine chooses as it starts), and
    // one that failed it, which it goes to only when no other may take it.
    std::optional<std::size_t> server{};
    std::optional<std::size_t> avoidServer{};
};

// "[HH:MM:SS]" without the brackets, for the given time of day.
std::string FormatTimeOfDay(int hours, int minutes, int seconds);
// The local time of day now, as above.
std::string TimestampText();

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    // Queues one time-stamped line for the Log tab.
    void Log(std::string text);
    // Moves the queued lines into the Log tab, newest on top, once more than
    // 0.2 s have gone by since the last move, or at once when forced.
    void FlushLog(bool force);
    // Shows a fraction from 0 to 1 on the bar and the task-bar button;
    // nothing once teardown has begun.
    void SetProgress(float fraction);
    void OnPatchNotesLoaded(bool ok);
    // The page rests a moment after it has loaded and the run is over (see
    // RestPatchNotes), once.
    bool patchNotesLoaded = false;
    bool patchNotesRestPlanned = false;

    // Loads the downloaded list and brings the install in line with it:
    // unlisted files and folders go, listed folders are made, and every
    // listed file whose digest differs is queued with its listed size added
    // to totalBytes.
    Reconciliation ReconcileLocalFiles();
    // The end of a start that found nothing changed by the table beside
    // the record: what the pass would have logged and shown.
    Reconciliation ReconcileUnchanged(const StartTable& table);
    // Writes that table after a pass that found nothing to fetch, or
    // removes a stale one.
    void KeepStartTable(const LoadedFileList& loaded, const std::vector<std::string>& topLevel);
    // This start trusted the table (for tests).
    bool startTrusted = false;

    // The update engine, driven by Update.
    void UpdateTick();
    // While files download, a pass of Update that found nothing to do is
    // followed by a rest: an idle loop must not cost a core while the run
    // waits for its transfers (a speed limit holds them, a server is held,
    // the player paused). A transfer that ends, one that starts, and the
    // player's Pause and Resume wake it at once.
    bool tickWoken = true;
    void WakeTick();
    // How long the next rest lasts: until the next thing that is due.
    int RestMilliseconds() const;
    // Logs, and starts one transfer; none when its client could not be made.
    QtDownload* StartDownload(TransferOrder order);
    // The server sends a file whose kept part was counted from its start:
    // those bytes are counted again as they come.
    void OnDownloadRestarted(QtDownload* client);
    // What the progress counts, per file and transfer: a transfer's line is
    // set to what it holds now (what it found kept, and what came since),
    // and the counts move by the change, which is returned.
    ByteLedger countedLines;
    std::int64_t CountTransfer(const QtDownload& client);
    std::int64_t CountTransfer(const std::string& file, TransferKind kind, std::int64_t bytes,
                               const std::optional<PatchPart>& part);
    // Moves downloadedBytes and the rate's count by a change of the ledger.
    std::int64_t MoveCount(std::int64_t change);
    void OnDownloadProgress(qint64 received, qint64 total, QtDownload* client);
    void OnDownloadFinished(QtDownload* client, int errorCode);
    // A transfer thread's client has ended: its last progress is counted
    // and its end told, unless the window has let it go meanwhile.
    void OnTransferEnded(QtDownload* client, std::uint64_t serial);
    // The running transfers' progress, as their threads count it: what
    // moved since the last look goes through OnDownloadProgress.
    void LookAtTransferProgress();
    // One client's: what moved since the window last counted it.
    void CountWhatCame(QtDownload& client);
    std::uint64_t transfersStarted = 0;
    // The end of each kind of transfer: the failure the status line then
    // says, or nullptr when the run goes on.
    const char* OnListFinished(QtDownload& client, int errorCode);
    const char* OnSignatureFinished(QtDownload& client, int errorCode);
    const char* OnGameFileFinished(QtDownload& client, int errorCode);
    const char* OnPatchTransferFinished(QtDownload& client, int errorCode);

    // Changed large files with a chunk index and an old copy are patched:
    // their index first, then the ranges the old copy lacks, while the
    // patch copies the rest. A patch that cannot go on fetches its file
    // whole instead, once, and the log says why.
    std::vector<std::shared_ptr<Patch>> patches;
    void StartPatch(const DownloadEntry& entry);
    // Counts what the patches copied, starts the ranges they are ready for,
    // and commits those that are written; the failure the status line then
    // says, or nullptr.
    const char* AdvancePatches();
    void PatchWhole(const std::shared_ptr<Patch>& patch, const std::string& why);
    // Shows the progress line and the bar as the counts stand now.
    void ShowDownloadProgress();
    // The same, at most 10 times a second: each network notification moves
    // the counts, and a repaint for each would cost more than the download
    // (a speed limit that holds the download must cost next to nothing).
    // The last state is shown within 0.1 s.
    void ShowDownloadProgressSoon();
    QTimer progressTimer;
    QElapsedTimer progressShownAt;
    // Paces the window's repaints: 20 a second while files download (the
    // progress, the log and the status each ask for some), 60 otherwise.
    RepaintPacer* repaintPacer = nullptr;
    // A transfer to its server succeeded.
    void NoteTransferSuccess(const QtDownload& client);
    // Logged as the failure it is; the status it ends the run with.
    // With the system's failure, where one was captured.
    const char* WriteFailure(const SystemFailure* failure = nullptr);
    const char* ConnectionFailure(int errorCode, int httpStatus);
    // The window says why, and offers Play Offline.
    void EndRunWithFailure(const char* failure, bool bySignature);
    // A transfer whose attempt ended so is tried again, if the rule allows:
    // logged, and waiting until it is due. False when the run must fail.
    bool PlanRetry(QtDownload& client, const AttemptEnd& end);
    // Starts the waiting attempts that are due, as far as the transfers
    // allowed in flight and the server's own wait let them.
    void StartDueRetries();
    // A transfer waiting for its next attempt.
    struct WaitingRetry {
        TransferOrder order;
        std::int64_t dueNs = 0; // steady clock
        // It waits for a server that is held (a storm of 429 or 503 among
        // them): it keeps its place among those in flight, so that the
        // server gets less for real.
        bool holdsPlace = false;
        // It was paused: due when the player resumes.
        bool paused = false;
        std::size_t server = 0; // the server whose place it keeps
    };
    std::vector<WaitingRetry> waitingRetries;
    // Those in flight to each server (while it fails, its probes only), and
    // for a new transfer also those waiting that keep their places there.
    std::vector<std::size_t> CountedToServers(bool newTransfer) const;
    // The release's servers: the base URL's first, then each mirror's, each
    // with its own hold and load. With one, it carries every transfer.
    std::vector<ServerState> servers;
    const std::string& BaseUrlOf(std::size_t server) const;
    // The server that takes a transfer of this kind now, or none while none
    // may: for the list the first that may (the base URL's while it
    // answers), for its signature the list's own first, for a file the one
    // with the fewest in flight; `avoid` only when no other may.
    // `newTransfer`: those waiting that keep places count too.
    std::optional<std::size_t> ServerFor(TransferKind kind, std::optional<std::size_t> avoid,
                                         bool newTransfer) const;
    // The server the list came from.
    std::size_t listServer = 0;
    // Whether a server other than this one is so; whether one has not
    // failed for too long.
    bool AnyOtherServer(std::size_t server,
                        const std::function<bool(const ServerState&)>& is) const;
    bool AnotherServerServes(std::size_t server, std::int64_t nowNs) const;
    // A line about one of several servers, naming it; nothing with one.
    void LogServerFault(std::size_t server, const std::string& what);
    // The last fault of the server's own, for a run that the player ends
    // while it waits (Play Offline).
    AttemptEnd lastServerFault;
    // The player's pause: every transfer in flight stops, keeping its part,
    // and nothing starts until Resume, which goes on from the parts.
    bool paused = false;
    void SetPaused(bool pause);
    // Pause can be pressed while files download, and only then.
    void OfferPause();
    void TogglePause();
    // A transfer that the pause ended waits for Resume.
    void PlanResume(QtDownload& client);
    // The order of a transfer's next attempt after this one: a cut range
    // goes on where it stopped. Sets what the progress counts of it until
    // then.
    TransferOrder NextAttempt(QtDownload& client, int attemptsBefore, bool digestRetried,
                              std::int64_t wholeCounted);
    // The player's own settings (the speed limit, the proxy), as stored.
    PlayerSettings playerSettings;
    // Opens the settings dialog; what the player chooses there holds at once.
    void OpenSettings();
    // Stores the settings and applies them: the limit to every transfer, in
    // flight too; the proxy to every connection from now on.
    void ApplyPlayerSettings(const PlayerSettings& settings);
    // Play Offline is offered while the run waits for the server, or is
    // paused.
    bool offeringPlayOffline = false;
    void OfferPlayOffline(bool offer);
    std::mt19937_64 retryRandom{std::random_device{}()};
    // The player's "Check files": forgets what was verified and starts the
    // launcher again, which then reads every file.
    void CheckFilesAgain();
    // Ends a run in which everything arrived: restarts into a new launcher
    // when ours changed, else the game is up to date.
    void FinishUpdate();

    // The install's Release folder, found once when the window is built;
    // empty, with the reason, when the current directory could not be read.
    std::string releaseFolder;
    std::string releaseFolderFailure;

    std::unique_ptr<Ui_MainWindow> ui;
    // The threads that run the transfers, with their network access
    // managers and the player's speed limit; they outlive every transfer.
    std::unique_ptr<TransferWorkers> transferWorkers;
    std::vector<TransferClient> activeDownloads;
    // Ended and handled, waiting for Update to delete them; each is also in
    // activeDownloads.
    std::vector<QtDownload*> finishedDownloads;
    std::unique_ptr<DownloadRateMeter> rateMeter;
    std::deque<DownloadEntry> downloadQueue;
    // Byte counts of a run are 64-bit: a game of several GiB is ordinary.
    std::int64_t totalBytes = 0;
    std::int64_t downloadedBytes = 0;
    bool gameWasRunning = false;
    QTimer updateTimer;
    QStringListModel* logModel = nullptr;
    double lastLogFlushTime = 0.0;
    double logFlushElapsed = 0.0;
    TextList pendingLogLines;
    std::unique_ptr<TaskbarProgress> taskbarList;
    // The files this run found or made as the list has them, so that the
    // next start need not read them again; saved in the install.
    VerifiedRecord verifiedFiles;
    std::string verifiedFilesPath; // empty until the pass has found the install
    std::string keptListPath;      // beside it, as empty
    std::string startTablePath;    // beside them, as empty
    std::string keptCutsPath;      // as well
    // The cuts of large files, read once a pass or a patch needs them, and
    // saved with the record.
    KeptCuts keptCuts;
    bool keptCutsRead = false;
    void ReadKeptCuts();
    void SaveKeptCuts();
    std::string installRootPath; // the folder that holds Game, found with them
    FileStamp installRootStamp;
    // Finds where the record and the kept list go; false when the install
    // root cannot be found, and then there are none.
    bool FindVerifiedFiles();
    // The head of the record as the last run left it, for the list's fetch.
    AppliedList previousApplied;
    // Removes the folders below the install root's relative folder that hold
    // no file, then the folder itself if it is empty; each is logged.
    Reconciliation RemoveEmptyFolders(const std::string& relative);
    // The list's fetch; conditional, it asks for the list only if it changed
    // since the kept one, where a sound one is kept.
    void FetchList(bool conditional);
    // The saved list could not stand in for the download: the whole list,
    // and the log says why.
    void FetchListAgain();
    std::string askIfNoneMatch;
    std::string askIfModifiedSince;
    // What the fetch gave: the kept list stands in for the download (the
    // server said it had not changed), and the validators of this list.
    bool listFromKept = false;
    std::string listEtag;
    std::string listLastModified;
    std::int64_t lastVerifiedSaveNs = 0; // steady clock
    // What is on disk already; nothing to write while it is current.
    std::uint64_t savedVerifiedGeneration = 0;
    // Paths whose entries go to the record's journal at the end of this pass
    // of the loop, in one write.
    std::vector<std::string> journalWaiting;
    void FlushJournal();
    // Writes verifiedFiles, when the pass found where it goes and the player
    // has not asked for every file to be read again; with foldJournal, also
    // when nothing changed but a journal is to be folded into the record.
    void SaveVerifiedFiles(bool foldJournal = false);
    bool recordForgotten = false;
    bool recordSaveFailed = false; // and logged
    // The start found nothing changed by the table beside the record and
    // never read the record: nothing may write it this run.
    bool recordLeftUnread = false;
    // A downloaded file that matched the list goes into verifiedFiles.
    // With the stamp taken right after the commit, where one was. The path
    // it is recorded under, relative to the root; empty when it is not.
    std::string RecordDownloaded(const std::string& localPath, const std::string& digest,
                                 const FileStamp* committed = nullptr);
    // Downloaded files are recorded within the racy margin of their commit;
    // once it has passed, each whose stamp is still the one recorded is
    // recorded again, so that the next start need not read what this run
    // wrote. They wait in the order they were recorded, so a call looks at
    // those whose margin has passed and stops at the first that is younger:
    // two stats a file, however many files the run brings.
    struct Downloaded {
        std::string relative;
        std::int64_t recordedNs; // wall clock
    };
    std::deque<Downloaded> downloadedToRestamp;
    void RestampDownloaded();
    // At quit, with the window hidden: waits out what is left of the margin
    // of the last download (at most the margin), and restamps and saves, so
    // that a player who presses Play at once spares the next start a read
    // of what this one brought. Not for a restart: the new launcher stops
    // this one.
    void SettleRecord();
    // verifiedFiles.Put, kept on disk through the journal where it can be.
    void PutVerified(const std::string& relative, const FileStamp& stamp, const Digest& digest,
                     std::int64_t recordedNs);
    // Fires once the margin after the last download has passed, to restamp
    // and save the record while the window stays open.
    QTimer restampTimer;

    // Signed releases (when the build has release keys): the list's
    // signature is fetched after the list, and checked before anything on
    // disk changes.
    void FetchSignature();
    // Checks the signature that arrived and deletes it; the failure the
    // status line then says, or nullptr when the release may be applied.
    const char* CheckSignedRelease(const QtDownload& client);
    // What the check accepted; the list applied must be the one it signs.
    std::optional<ReleaseStatement> signedRelease;
    // The highest release this install applied, kept beside the record and
    // not in it: "Check files" and a record in doubt must not forget it.
    std::string installedReleasePath;
    std::uint64_t InstalledRelease() const;
    // Raises it to the release of a signed list that is about to be applied,
    // before anything on disk changes; false, logged, when it cannot be
    // written.
    bool RecordInstalledRelease();
    // Brings the install in line with the list that arrived; the failure
    // the status line then says, or nullptr.
    const char* ApplyList();
    // Before the first download: the failure when what the queue will write
    // does not fit on the install's volume (logged), else nullptr.
    const char* CheckFreeSpace();

private slots:
    // Starts the game and quits.
    void on_Play_clicked();
    // One tick of the engine, whenever the event loop is idle.
    void Update();
};
