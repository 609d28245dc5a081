// Retrying: an attempt that failed is judged, and waits for its turn, or
// for its server's; the waiting attempts start when they are due.
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <functional>
#include <limits>

#include "platform/text.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/settings.h"
#include "update/resumenote.h"
#include "update/runtexts.h"
#include "window/mainwindow.h"

namespace {

// A wait as the retry line says it, rounded up: in tenths below a second
// (never "0 s" for a wait), else in whole seconds.
std::string WaitText(std::int64_t milliseconds) {
    const std::int64_t tenths = std::max<std::int64_t>(1, (milliseconds + 99) / 100);
    if (tenths < 10) {
        return "0." + std::to_string(tenths) + " s";
    }
    return GroupThousands(std::to_string((milliseconds + 999) / 1000)) + " s";
}

} // namespace

bool MainWindow::PlanRetry(QtDownload& client, const AttemptEnd& given) {
    AttemptEnd end = given;
    end.sinceNs = client.lastFailedNs > 0 ? client.lastFailedNs : client.startedNs;
    end.retryAfterMs = RetryAfterMs(client.End().retryAfter, WallClockNanoseconds() / 1000000);
    // An attempt that moved a kept part (or a patch's range) on by a good
    // piece failed nothing: the next goes on from there, and the attempts
    // count again from it. A line that drops every few megabytes brings a
    // large file in one run, and a server that sends next to nothing
    // before each cut still runs out of time.
    const std::int64_t movedBy = client.patchPart && client.patchPart->range
                                     ? static_cast<std::int64_t>(client.body.size())
                                 : client.resumable ? client.lastBytesReceived
                                                    : 0;
    const bool moved = movedBy >= kResumeFromBytes;
    const int before = moved ? 0 : client.attemptsBefore;
    const std::int64_t nowNs = SteadyNanoseconds();
    const std::size_t at = client.serverIndex;
    ServerState& server = servers[at];
    server.AttemptFailed();
    if (moved) {
        server.Succeeded(nowNs); // it served: a cut after progress is no outage
    }
    Judgement judged = JudgeEnd(end, before + 1, client.digestRetried, server, nowNs, retryRandom);
    if (judged.outage && AnotherServerServes(at, nowNs)) {
        // This server is gone for the run, as far as it knows; the others
        // take its files. (It is held as long as a hold gets, and probed
        // after that as any held server is.)
        judged = Judgement{Judgement::Act::HoldServer, retryTimes.mostHoldMs};
    }
    if (judged.act == Judgement::Act::EndRun || updateState == Failed) {
        if (end.retryAfterMs && *end.retryAfterMs > retryTimes.mostRetryAfterMs) {
            Log("The server asked to be asked again in " + WaitText(*end.retryAfterMs));
        }
        return false;
    }
    // The server's fault holds the server and is no attempt of the file's;
    // the hold is logged once, when it begins, with the file that met it.
    const bool serverFault = judged.act == Judgement::Act::HoldServer;
    const bool holdBegins =
        serverFault && server.Hold(nowNs, judged.waitMs, AsksForLessLoad(end.httpStatus));
    // With another server that is not held, the file goes there at once.
    const bool elsewhere =
        (serverFault || end.digestMismatch) &&
        AnyOtherServer(at, [nowNs](const ServerState& other) { return !other.Held(nowNs); });
    const bool waitsForServer = serverFault && !elsewhere;
    const std::int64_t dueNs = waitsForServer ? server.HeldUntilNs()
                               : elsewhere    ? nowNs
                                              : nowNs + judged.waitMs * 1000000;
    if (serverFault) {
        lastServerFault = end;
    } else if (AsksForLessLoad(end.httpStatus)) {
        server.CarryLess();
    }
    if (holdBegins) {
        LogServerFault(at, "failed (" + AttemptEndName(end) + ")" +
                               (elsewhere ? ": its files go to the others" : ""));
    } else if (end.digestMismatch) {
        LogServerFault(at, "sent " + client.displayName + " not as listed");
    }
    if (!serverFault || holdBegins) {
        const std::int64_t waitMs = (dueNs - nowNs + 999999) / 1000000;
        Log("Retrying " + client.displayName + (waitMs <= 0 ? " now" : " in " + WaitText(waitMs)) +
            " (" + AttemptEndName(end) + ")");
    }
    TransferOrder next = NextAttempt(client, serverFault ? before : before + 1,
                                     client.digestRetried || end.digestMismatch, 0);
    next.lastFailedNs = nowNs;
    if (elsewhere) {
        next.avoidServer = at;
    }
    waitingRetries.push_back(WaitingRetry{std::move(next), dueNs, waitsForServer, false, at});
    if (activeDownloads.size() <= 1) { // this one alone, and it has ended
        AppHolder::Instance().StatusText->setText(QString::fromLatin1(kWaitingStatus));
    }
    return true;
}

TransferOrder MainWindow::NextAttempt(QtDownload& client, int attemptsBefore, bool digestRetried,
                                      std::int64_t wholeCounted) {
    // What this attempt counted is counted again by the next: the bytes it
    // fetches, and what it finds kept; a cut range's what it keeps (below).
    client.lastBytesReceived = 0;
    client.keptBytes = 0;
    std::optional<PatchPart> part = client.patchPart;
    std::int64_t mostBytes = client.mostBytes;
    if (part && part->range && !client.body.isEmpty()) {
        // A cut range goes on where it stopped, as a cut file does; what
        // came stays counted. (At least a byte is left to ask for.)
        const int keep =
            static_cast<int>(std::min<std::int64_t>(client.body.size(), part->last - part->first));
        part->kept += client.body.left(keep);
        part->first += keep;
        mostBytes = part->last - part->first + 1;
    }
    CountTransfer(client.localPath, client.kind, wholeCounted, part);
    return TransferOrder{client.kind,     client.source,      client.localPath, client.listedDigest,
                         mostBytes,       client.resumable,   attemptsBefore,   digestRetried,
                         std::move(part), client.lastFailedNs};
}

void MainWindow::PlanResume(QtDownload& client) {
    // The part stays counted as it is kept: the bar does not go back.
    const std::int64_t kept = client.resumable && client.listedDigest
                                  ? KeptPartBytes(client.localPath, client.url.toStdString(),
                                                  client.mostBytes, *client.listedDigest)
                                  : 0;
    waitingRetries.push_back(
        WaitingRetry{NextAttempt(client, client.attemptsBefore, client.digestRetried, kept),
                     std::numeric_limits<std::int64_t>::max(), false, true, client.serverIndex});
}

void MainWindow::SetPaused(bool pause) {
    if (pause == paused || (pause && updateState != DownloadingFiles)) {
        return;
    }
    paused = pause;
    WakeTick();
    AppHolder& holder = AppHolder::Instance();
    ui->Pause->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    if (paused) {
        Log("Downloads paused");
        // Each transfer in flight ends here, as a cut that keeps its part
        // (one that has ended already is left as it is).
        for (const TransferClient& client : activeDownloads) {
            if (!client->Told()) {
                TransferWorkers::Pause(*client);
            }
        }
        if (rateMeter) {
            rateMeter->Clear();
            ShowDownloadProgress();
        }
        holder.StatusText->setText(QString::fromLatin1(kPausedStatus));
        return;
    }
    Log("Downloads resumed");
    const std::int64_t nowNs = SteadyNanoseconds();
    for (WaitingRetry& waiting : waitingRetries) {
        if (waiting.paused) {
            waiting.paused = false;
            waiting.dueNs = nowNs;
        }
    }
    holder.StatusText->setText(QStringLiteral("Downloading files..."));
}

void MainWindow::TogglePause() {
    SetPaused(!paused);
}

void MainWindow::StartDueRetries() {
    for (std::size_t i = 0; i < waitingRetries.size();) {
        // After a hold, one attempt probes the server; the rest follow its
        // success.
        const std::int64_t nowNs = SteadyNanoseconds();
        if (waitingRetries[i].dueNs > nowNs) {
            ++i;
            continue;
        }
        const TransferOrder& order = waitingRetries[i].order;
        const std::optional<std::size_t> to = ServerFor(order.kind, order.avoidServer, false);
        if (!to) {
            if (servers.size() == 1) {
                return; // its one server takes nothing more now
            }
            ++i;
            continue;
        }
        TransferOrder next = std::move(waitingRetries[i].order);
        next.server = *to;
        waitingRetries.erase(waitingRetries.begin() + static_cast<std::ptrdiff_t>(i));
        if (next.kind == TransferKind::List || next.kind == TransferKind::Signature) {
            AppHolder::Instance().StatusText->setText(QStringLiteral("Connecting to server..."));
        }
        StartDownload(std::move(next));
    }
}

std::vector<std::size_t> MainWindow::CountedToServers(bool newTransfer) const {
    std::vector<std::size_t> counted(servers.size(), 0);
    for (const TransferClient& client : activeDownloads) {
        const ServerState& state = servers[client->serverIndex];
        if (!state.Failing() || state.SentWhileFailing(client->startedNs)) {
            ++counted[client->serverIndex];
        }
    }
    if (newTransfer) {
        for (const WaitingRetry& waiting : waitingRetries) {
            counted[waiting.server] += waiting.holdsPlace ? 1 : 0;
        }
    }
    return counted;
}

bool MainWindow::AnyOtherServer(std::size_t server,
                                const std::function<bool(const ServerState&)>& is) const {
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i != server && is(servers[i])) {
            return true;
        }
    }
    return false;
}

const std::string& MainWindow::BaseUrlOf(std::size_t server) const {
    return server == 0 ? updateBaseUrl : mirrorBaseUrls[server - 1];
}

std::optional<std::size_t>
MainWindow::ServerFor(TransferKind kind, std::optional<std::size_t> avoid, bool newTransfer) const {
    const std::int64_t nowNs = SteadyNanoseconds();
    const std::vector<std::size_t> counted = CountedToServers(newTransfer);
    if (servers.size() > 1) {
        // Several: the player's transfers stay as many as with one.
        std::size_t total = activeDownloads.size();
        if (newTransfer) {
            total += static_cast<std::size_t>(
                std::count_if(waitingRetries.begin(), waitingRetries.end(),
                              [](const WaitingRetry& waiting) { return waiting.holdsPlace; }));
        }
        if (total >= kMostTransfersAtOnce) {
            return std::nullopt;
        }
    }
    const bool listed = kind == TransferKind::List || kind == TransferKind::Signature;
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < servers.size(); ++k) {
        // The signature asks the list's server first; the list, the first.
        const std::size_t i =
            kind == TransferKind::Signature ? (listServer + k) % servers.size() : k;
        if ((avoid && *avoid == i) || !servers[i].MayStart(counted[i], nowNs)) {
            continue;
        }
        if (listed) {
            return i;
        }
        if (!best || counted[i] < counted[*best]) {
            best = i;
        }
    }
    // No other may take it now: unless one merely waits out a hold, the one
    // that failed it is asked again.
    if (!best && avoid && servers[*avoid].MayStart(counted[*avoid], nowNs) &&
        !AnyOtherServer(*avoid, [nowNs](const ServerState& other) { return other.Held(nowNs); })) {
        best = avoid;
    }
    return best;
}

bool MainWindow::AnotherServerServes(std::size_t server, std::int64_t nowNs) const {
    return AnyOtherServer(server, [nowNs](const ServerState& other) {
        return !(other.Failing() && other.FailingForNs(nowNs) >= retryTimes.mostOutageMs * 1000000);
    });
}

void MainWindow::LogServerFault(std::size_t server, const std::string& what) {
    if (servers.size() > 1) {
        Log("Server " + BaseUrlOf(server) + " " + what);
    }
}
