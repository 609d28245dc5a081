// Patching: a changed large file built from its old copy and the ranges it
// lacks, or, where that cannot go on, fetched whole.
#include <algorithm>

#include "filelist/chunkindex.h"
#include "platform/filesystem.h"
#include "platform/text.h"
#include "process/settings.h"
#include "update/runtexts.h"
#include "window/mainwindow.h"

namespace {

// Megabytes to a tenth, as a patch's line says what it fetched.
std::string TenthsOfMegabytes(std::uint64_t bytes) {
    const std::uint64_t tenths = (bytes * 10 + 524288) / 1048576;
    return GroupThousands(std::to_string(tenths / 10)) + "." + std::to_string(tenths % 10);
}

} // namespace

void MainWindow::StartPatch(const DownloadEntry& entry) {
    const std::string target = installRootPath + "\\" + entry.path;
    auto patch = std::make_shared<Patch>(target, entry);
    Log("Downloading file: " + DisplayPath(entry.path));
    patches.push_back(patch);
    std::string indexPath = ChunkIndexPath(entry.chunkIndex->digest);
    ReplaceAll(indexPath, "\\", "/", 0);
    StartDownload(TransferOrder{TransferKind::PatchIndex, updateBaseUrl + indexPath, target,
                                entry.chunkIndex->digest.Hex(), entry.chunkIndex->size, false, 0,
                                false, PatchPart{patch, std::nullopt, 0, 0}});
}

const char* MainWindow::OnPatchTransferFinished(QtDownload& client, int) {
    const std::shared_ptr<Patch> patch = client.patchPart->patch;
    if (std::find(patches.begin(), patches.end(), patch) == patches.end() || patch->Failure()) {
        return nullptr; // the patch gave way to a whole download
    }
    const bool isIndex = client.kind == TransferKind::PatchIndex;
    const TransferEnd& end = client.End();
    switch (ResultOf(end)) {
    case EndResult::TooLong:
        PatchWhole(patch, "the server sent more than was asked for");
        return nullptr;
    case EndResult::WholeForRange:
        PatchWhole(patch, "the server sent the whole file in answer to a range");
        return nullptr;
    case EndResult::WrongRange:
        PatchWhole(patch, "the server sent another range than the one asked for");
        return nullptr;
    case EndResult::SaveFailed: // a patch's bodies stay in memory: never so
    case EndResult::Undecodable:
    case EndResult::Failed:
        if (!PlanRetry(client, AttemptOf(end))) {
            PatchWhole(patch, std::string(isIndex ? "its chunk index" : "a range of it") +
                                  " could not be fetched (" + AttemptEndName(AttemptOf(end)) + ")");
        }
        return nullptr;
    case EndResult::Paused: // taken by OnDownloadFinished
        return nullptr;
    case EndResult::NotModified:
    case EndResult::Arrived:
        break;
    }
    const QByteArray body = client.patchPart->kept + client.body;
    patch->fetchedBytes += static_cast<std::uint64_t>(body.size());
    if (isIndex) {
        const char* why = !Equals(end.savedDigest, *client.listedDigest)
                              ? "its chunk index does not match the list"
                              : patch->UseIndex(body);
        if (why != nullptr) {
            PatchWhole(patch, why);
            return nullptr;
        }
    } else {
        patch->RangeArrived(*client.patchPart->range, body);
    }
    client.body.clear();
    client.patchPart->kept.clear();
    NoteTransferSuccess(client);
    return nullptr;
}

const char* MainWindow::AdvancePatches() {
    for (std::size_t i = 0; i < patches.size();) {
        const std::shared_ptr<Patch> patch = patches[i];
        // Written first: once it is, every copied byte is in the count read
        // after it, and the bar ends at the listed total.
        const bool written = patch->Written();
        const std::uint64_t copied = patch->CopiedBytes();
        const std::int64_t delta =
            rateMeter ? MoveCount(countedLines.Set(patch->target, ByteLedger::kCopied,
                                                   static_cast<std::int64_t>(copied)))
                      : 0;
        if (delta != 0) {
            if (!paused) { // copying goes on, but no transfer does
                rateMeter->AddSample(delta);
            }
            ShowDownloadProgressSoon();
        }
        if (const std::optional<std::string> why = patch->Failure()) {
            PatchWhole(patch, *why);
            continue;
        }
        if (!written) {
            ++i;
            continue;
        }
        const Patch::Outcome outcome = patch->Commit();
        if (outcome.failure) {
            const SystemFailure failure = SaveFailure(patch->target, *outcome.failure);
            return WriteFailure(&failure);
        }
        if (!outcome.committed) {
            PatchWhole(patch, "the patched file does not match the list");
            continue;
        }
        patches.erase(patches.begin() + static_cast<std::ptrdiff_t>(i));
        MarkExecutableIfProgram(patch->target);
        Log("Deleted old file: " + DisplayPath(patch->entry.path));
        Log("Patched " + DisplayPath(patch->entry.path) + ": " +
            TenthsOfMegabytes(patch->fetchedBytes) + " MB of " +
            TenthsOfMegabytes(static_cast<std::uint64_t>(patch->entry.size)) + " MB downloaded");
        // The new file is cut as its index says: its next patch starts
        // from that.
        FileStamp committed;
        if (ReadFileStamp(patch->target, committed)) {
            const std::string relative =
                RecordDownloaded(patch->target, outcome.digest, &committed);
            if (!relative.empty()) {
                ReadKeptCuts();
                keptCuts.Put(relative, committed, patch->Index());
            }
        }
    }
    return nullptr;
}

void MainWindow::PatchWhole(const std::shared_ptr<Patch>& patch, const std::string& why) {
    Log("Could not patch " + DisplayPath(patch->entry.path) + " (" + why +
        "), downloading it whole");
    patch->Stop();
    // Its transfers in flight end here, quietly; those that ended already
    // are reaped by Update as usual.
    for (std::size_t i = 0; i < activeDownloads.size();) {
        QtDownload* client = activeDownloads[i].get();
        const bool finished = std::find(finishedDownloads.begin(), finishedDownloads.end(),
                                        client) != finishedDownloads.end();
        if (!finished && client->patchPart && client->patchPart->patch == patch) {
            activeDownloads.erase(activeDownloads.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    waitingRetries.erase(std::remove_if(waitingRetries.begin(), waitingRetries.end(),
                                        [&patch](const WaitingRetry& waiting) {
                                            return waiting.order.patchPart &&
                                                   waiting.order.patchPart->patch == patch;
                                        }),
                         waitingRetries.end());
    // The whole file counts from its first byte.
    MoveCount(countedLines.Clear(patch->target));
    // Once: the file comes whole, with no index to try again.
    DownloadEntry whole = patch->entry;
    whole.chunkIndex.reset();
    whole.oldChunks.reset();
    downloadQueue.push_front(std::move(whole));
    patches.erase(std::find(patches.begin(), patches.end(), patch));
}
