#include "update/reconciliation.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "filelist/chunkindex.h"
#include "filelist/digestahead.h"
#include "filelist/keptcuts.h"
#include "filelist/sha256.h"
#include "filelist/starttable.h"
#include "filelist/verifiedrecord.h"
#include "platform/filesystem.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/settings.h"
#include "update/engine.h"
#include "update/progresstext.h"
#include "update/resumenote.h"
#include "window/mainwindow.h"

namespace {

// Local files the pass never deletes, wherever they lie.
const char* const kSparedNames[] = {"unins000.exe",        "unins000.dat",     "engineLog.txt",
                                    "webBrowserLog.txt",   kVerifiedFilesName, kKeptListName,
                                    kInstalledReleaseName, kStartTableName,    kKeptCutsName};

bool IsSpared(const std::string& relativePath) {
    for (const char* name : kSparedNames) {
        if (Contains(relativePath, name)) {
            return true;
        }
    }
    return false;
}

// The list and its signature are fetched on their own, never as game
// files; a game file whose name merely holds the text (PlayList.txt) is one.
bool IsTheListsOwnFile(std::string_view relativePath) {
    const std::string_view name = relativePath.substr(relativePath.rfind('\\') + 1);
    return name == "List.txt" || name == "List.txt.sig";
}

// Answers as a scan of the list would, in constant time: a pass over an
// install of n files stays linear. An open table of indexes into the list,
// each with bits of its text's hash: some 12 bytes a listed path, where a
// set of texts would take a node of its own for each.
// The texts are not copied: the list they belong to must outlive it.
template <typename Texts> class Membership {
public:
    explicit Membership(const Texts& texts) : texts_(texts) {
        std::size_t size = 16;
        while (size < texts.size() + texts.size() / 2) { // at most two thirds full
            size *= 2;
        }
        slots_.assign(size, Slot{kEmpty, 0});
        mask_ = size - 1;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const Key key = KeyOf(texts[i]);
            const std::uint64_t hash = Hash(key);
            std::size_t at = static_cast<std::size_t>(hash) & mask_;
            for (; slots_[at].index != kEmpty; at = (at + 1) & mask_) {
                if (Holds(slots_[at], key, hash)) {
                    break; // listed twice
                }
            }
            slots_[at] =
                Slot{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(hash >> 32)};
        }
    }
    bool Contains(std::string_view text) const {
        const Key key = KeyOf(text);
        const std::uint64_t hash = Hash(key);
        for (std::size_t at = static_cast<std::size_t>(hash) & mask_; slots_[at].index != kEmpty;
             at = (at + 1) & mask_) {
            if (Holds(slots_[at], key, hash)) {
                return true;
            }
        }
        return false;
    }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
    struct Slot {
        std::uint32_t index;
        std::uint32_t hashHigh; // spares a comparison of texts for most others
    };
    // A text as the file system compares it, made once a lookup. Where the
    // file system takes names that differ only in case for one (Windows),
    // so does the table: a listed Game\Data is the folder the disk calls
    // Game\data, never deleted and fetched again. On POSIX, the text itself.
    template <bool ignoreCase = kNamesIgnoreCase> static auto KeyOf(std::string_view text) {
        if constexpr (ignoreCase) {
            return NameKey(text);
        } else {
            return text;
        }
    }
    using Key = decltype(KeyOf(std::string_view()));
    static std::uint64_t Hash(std::string_view key) {
        // Mixed: the table's index takes the low bits, the slot the high.
        std::uint64_t hash = std::hash<std::string_view>()(key);
        hash ^= hash >> 33;
        hash *= 0xff51afd7ed558ccdULL;
        hash ^= hash >> 33;
        return hash;
    }
    bool Holds(const Slot& slot, std::string_view key, std::uint64_t hash) const {
        return slot.hashHigh == static_cast<std::uint32_t>(hash >> 32) &&
               KeyOf(texts_[slot.index]) == key;
    }

    const Texts& texts_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// How long a pass that reads no file goes between two event passes.
constexpr std::int64_t kEventsEveryNs = 5000000;

void ProcessEvents() {
    QCoreApplication::processEvents();
}

// The window stays responsive through the passes at every tenth entry.
void ProcessEventsAtEveryTenth(std::size_t index) {
    if (index % 10 == 0) {
        ProcessEvents();
    }
}

// Where entries take microseconds each (the passes that only look), the
// window's events come by the clock instead: often enough that it answers
// at once, and not thousands of times for a pass that takes a moment.
class EventsByTheClock {
public:
    void Tick() { Tick(SteadyNanoseconds()); }
    void Tick(std::int64_t now) {
        if (now - last_ > kEventsEveryNs) {
            ProcessEvents();
            last_ = now;
        }
    }

private:
    std::int64_t last_ = SteadyNanoseconds();
};

// A path below the install root, in the form the pass writes them.
std::string BelowRoot(const std::string& root, std::string_view relative) {
    std::string path = root;
    path += '\\';
    path.append(relative);
    return path;
}

// Lines every pass logs, whichever way it goes.
const char* const kDeletingLine = "Deleting files and directories that are not in the list";
const char* const kInitializingLine = "Initializing files to download";

// Runs slice(0) to slice(workers - 1) on threads of their own, keeping the
// window going meanwhile.
void OnWorkers(unsigned workers, const std::function<void(unsigned)>& slice) {
    std::atomic<unsigned> done{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&slice, &done, w] {
            slice(w);
            done.fetch_add(1);
        });
    }
    while (done.load() < workers) {
        ProcessEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace

std::string TemporaryListPath() {
    return parentDirPrefix + "List.txt";
}

void RemoveTemporaryList(MainWindow& window) {
    const std::string localCopy = TemporaryListPath();
    if (CanOpenFile(localCopy)) {
        if (RemoveFile(localCopy)) {
            window.Log("Deleted temporary list file");
        } else {
            window.Log(SystemRefusal("Could not delete file", localCopy));
        }
    }
}

LoadedFileList LoadFileList(MainWindow& window, const std::string& expectedDigest,
                            const std::string& keepAt, const ReleaseStatement* signedList) {
    const std::string localCopy = TemporaryListPath();
    LoadedFileList loaded;
    FileListParser parser;
    std::uint64_t bytes = 0;
    const bool read = ReadFileList(localCopy, parser, loaded.digest, &bytes);
    if (!expectedDigest.empty() && !Equals(loaded.digest, expectedDigest)) {
        RemoveFile(localCopy);
        loaded.inDoubt = true;
        return loaded;
    }
    // Of a list that is not the one signed, nothing is reported: its lines
    // are nobody's word.
    if (signedList != nullptr && !(read && SignsList(*signedList, loaded.digest, bytes))) {
        window.Log("List of files does not match its signature");
        RemoveTemporaryList(window);
        loaded.notSigned = true;
        return loaded;
    }

    // What reading a valid list logs is said again by a start that trusts
    // the install without reading it.
    auto say = [&window, &loaded](std::string line) {
        window.Log(line);
        loaded.logged.push_back(std::move(line));
    };
    if (!read || parser.Lines() == 0) {
        window.Log("List of files is invalid");
    } else {
        say("List of files loaded with " + std::to_string(parser.Lines()) + " elements");
        const FileListReport& report = parser.report;
        loaded.list = std::move(parser.list);
        for (const FileListLine& line : report.malformed) {
            say("Skipped malformed line " + std::to_string(line.number) +
                " of the list: " + line.text);
        }
        for (const FileListLine& line : report.unknown) {
            say("Skipped unknown line " + std::to_string(line.number) +
                " of the list: " + line.text);
        }
        for (const FileListLine& line : report.unsafe) {
            say(std::string(PathProblemWords(line.problem)) + " on line " +
                std::to_string(line.number) + " of the list: " + line.text);
        }
        for (const FileListLine& line : report.badDigests) {
            say("Invalid digest on line " + std::to_string(line.number) +
                " of the list: " + line.text);
        }
        if (report.unkept > 0) {
            say("... and " + GroupThousands(std::to_string(report.unkept)) +
                " more lines of the list skipped or refused");
        }
        loaded.valid = report.unsafe.empty() && report.badDigests.empty() && report.hasFileRecord;
        if (!loaded.valid) {
            window.Log("List of files is invalid");
            loaded.list = FileList();
        }
        loaded.bytes = bytes;
    }
    if (loaded.valid) {
        loaded.kept =
            !expectedDigest.empty() || (!keepAt.empty() && ShareFileOver(localCopy, keepAt));
    }
    RemoveTemporaryList(window);
    return loaded;
}

namespace {

// What a pass over the install knows, shared by its steps.
struct Pass {
    Pass(MainWindow& window, FileList& list)
        : window(window), list(list), listedFiles(list.files), listedDirectories(list.directories),
          root(window.installRootPath) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    std::string FullPath(std::string_view relative) const { return BelowRoot(root, relative); }
    // Below a retired top-level folder.
    bool IsRetired(const std::string& relPath) const {
        for (const std::string& folder : retired) {
            if (relPath.size() > folder.size() && relPath[folder.size()] == '\\' &&
                SameName(std::string_view(relPath).substr(0, folder.size()), folder)) {
                return true;
            }
        }
        return false;
    }

    MainWindow& window;
    FileList& list;
    const Membership<PackedTexts> listedFiles;
    const Membership<TextList> listedDirectories;
    const std::string root;
    EventsByTheClock events;
    // Below the listed and the retired top-level folders, relative to the
    // root; given back before the digests, the pass's peak.
    TextList localFiles;
    std::vector<std::string> topLevel; // the list's, in its order
    std::vector<std::string> retired;  // the last applied list's, and not this one's
    // What the record decides of each listed file, and the stamps before the
    // read of the files to read, in list order.
    std::vector<RecordVerdict> verdicts;
    std::vector<std::pair<std::size_t, FileStamp>> stampsBefore;
    // Kept parts of large downloads and their notes, of listed files: they
    // stay while their file is still to be fetched.
    std::vector<std::string> keptParts;
    bool recorded = false;
    std::int64_t stampedAtNs = 0;
};

// Only what lies below the top-level folders that the list names is the
// launcher's: a player who unpacked the game into a folder of their own
// keeps everything else in it. A top-level folder that the last applied
// list managed and this one does not is retired: its files go like any
// unlisted file, then its folders once they are empty. What the pass spares
// stays, with the folders that hold it.
void ListLocalFiles(Pass& pass, const std::vector<std::string>& previousFolders) {
    std::unordered_set<std::string> listedTopLevel;
    for (const std::string& directory : pass.list.directories) {
        if (!Contains(directory, "\\") && listedTopLevel.insert(NameKey(directory)).second) {
            pass.topLevel.push_back(directory);
            ListFiles(pass.FullPath(directory), pass.localFiles, true);
        }
    }
    for (const std::string& folder : previousFolders) {
        if (listedTopLevel.count(NameKey(folder)) == 0 && IsDirectory(pass.FullPath(folder))) {
            pass.retired.push_back(folder);
            ListFiles(pass.FullPath(folder), pass.localFiles, true);
        }
    }
    TextList& localFiles = pass.localFiles;
    const std::string::size_type rootLength = pass.root.size() + 1;
    for (std::string& path : localFiles) {
        path.erase(0, rootLength); // every listed path starts with the root and "\"
    }
    // A link to a folder that the list names stands for that folder (the
    // game's data moved to another disk): what lies there is the install's.
    // A link to any other folder is listed as a file and left alone.
    for (std::size_t i = 0; i < localFiles.size(); ++i) {
        if (pass.listedDirectories.Contains(localFiles[i]) &&
            IsLinkToFolder(pass.FullPath(localFiles[i]))) {
            const std::size_t before = localFiles.size();
            ListFiles(pass.FullPath(localFiles[i]), localFiles, true);
            for (std::size_t k = before; k < localFiles.size(); ++k) {
                localFiles[k].erase(0, rootLength);
            }
        }
    }
}

// Removes a file (or a link) of the install that the pass found it must,
// and logs what happened, with the system's reason where it refused.
void DeleteFileLogged(Pass& pass, const std::string& relPath) {
    if (RemoveFile(pass.FullPath(relPath))) {
        pass.window.Log("Deleted file: " + DisplayPath(relPath));
    } else {
        pass.window.Log(SystemRefusal("Could not delete file", relPath));
    }
}
// The same for a folder and everything below it.
void DeleteFolderLogged(Pass& pass, const std::string& relPath) {
    if (RemoveDirectoryRecursively(pass.FullPath(relPath))) {
        pass.window.Log("Directory deleted: " + DisplayPath(relPath));
    } else {
        pass.window.Log(SystemRefusal("Could not delete directory", relPath));
    }
}

Reconciliation DeleteUnlistedFiles(Pass& pass) {
    MainWindow& window = pass.window;
    for (const std::string& relPath : pass.localFiles) {
        if (Contains(relPath, tempFolderPrefix)) {
            continue;
        }
        const std::string partOf = KeptPartTarget(relPath);
        if (!partOf.empty() && pass.listedFiles.Contains(partOf) &&
            !pass.listedFiles.Contains(relPath)) {
            pass.keptParts.push_back(relPath);
            continue;
        }
        if (!pass.listedFiles.Contains(relPath) && CanOpenFile(pass.FullPath(relPath)) &&
            !IsSpared(relPath)) {
            if (window.gameWasRunning) {
                return Reconciliation::GameWasRunning;
            }
            DeleteFileLogged(pass, relPath);
        }
        pass.events.Tick();
    }
    return Reconciliation::Done;
}

Reconciliation MakeListedFolders(Pass& pass) {
    MainWindow& window = pass.window;
    for (const std::string& listed : pass.list.directories) {
        const std::string directory = pass.FullPath(listed);
        if (!FileExists(directory)) {
            if (window.gameWasRunning) {
                return Reconciliation::GameWasRunning;
            }
            if (MakeDirectory(directory)) {
                window.Log("Created directory: " + DisplayPath(directory));
            } else {
                window.Log(SystemRefusal("Could not create directory", directory));
            }
        }
        pass.events.Tick();
    }
    return Reconciliation::Done;
}

Reconciliation RemoveUnlistedFolders(Pass& pass) {
    MainWindow& window = pass.window;
    // A spared file keeps the folders that hold it, as in a retired folder:
    // such a folder loses only its empty folders.
    std::unordered_set<std::string> holdSpared;
    for (const std::string& relPath : pass.localFiles) {
        if (IsSpared(relPath)) {
            for (std::string folder = ParentPath(relPath, 1); !folder.empty();
                 folder = ParentPath(folder, 1)) {
                if (!holdSpared.insert(folder).second) {
                    break;
                }
            }
        }
    }
    for (std::string dirPath : pass.localFiles) {
        if (Contains(dirPath, ".")) {
            if (!Contains(dirPath, "\\")) {
                continue;
            }
            TruncateAt(dirPath, LastIndexOf(dirPath, "\\"));
        }
        if (Contains(dirPath, tempFolderPrefix) || pass.IsRetired(dirPath + "\\")) {
            continue;
        }
        if (!pass.listedDirectories.Contains(dirPath) && IsDirectory(pass.FullPath(dirPath))) {
            if (window.gameWasRunning) {
                return Reconciliation::GameWasRunning;
            }
            if (holdSpared.count(dirPath) != 0) {
                window.RemoveEmptyFolders(dirPath);
            } else {
                DeleteFolderLogged(pass, dirPath);
            }
        }
        pass.events.Tick();
    }
    return Reconciliation::Done;
}

Reconciliation RemoveRetiredFolders(Pass& pass) {
    for (const std::string& folder : pass.retired) {
        if (pass.window.RemoveEmptyFolders(folder) == Reconciliation::GameWasRunning) {
            return Reconciliation::GameWasRunning;
        }
    }
    return Reconciliation::Done;
}

// A file whose stamp is the one it had when it was verified is not read
// again. The stamps are taken on the workers' threads, in slices; this one
// keeps the window going meanwhile. Decide only reads the record.
void StampAgainstTheRecord(Pass& pass) {
    MainWindow& window = pass.window;
    const FileList& list = pass.list;
    const std::size_t count = list.files.size();
    pass.verdicts.assign(count, RecordVerdict::Read);
    pass.recorded = window.verifiedFiles.Size() > 0;
    // Taken before the stamps: the earlier, the more files count as racy.
    pass.stampedAtNs = WallClockNanoseconds();
    // Only a record has stamps to compare with, and only those of the files
    // to read are kept (a start of a million files that finds nothing
    // changed keeps none).
    if (!pass.recorded) {
        return;
    }
    const unsigned workers = DigestAhead::WorkersFor(count);
    std::vector<std::vector<std::pair<std::size_t, FileStamp>>> kept(workers);
    OnWorkers(workers, [&](unsigned first) {
        StampReader reader;
        for (std::size_t i = first; i < count; i += workers) {
            FileStamp stamp;
            if (reader.Read(pass.FullPath(list.files[i]), stamp)) {
                pass.verdicts[i] = window.verifiedFiles.Decide(list.files[i], stamp,
                                                               list.digests[i], pass.stampedAtNs);
            }
            if (pass.verdicts[i] == RecordVerdict::Read) {
                kept[first].emplace_back(i, stamp);
            }
        }
    });
    for (auto& slice : kept) {
        pass.stampsBefore.insert(pass.stampsBefore.end(), slice.begin(), slice.end());
        decltype(kept)::value_type().swap(slice);
    }
    std::sort(pass.stampsBefore.begin(), pass.stampsBefore.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
}

// What stands where a kept part or its note goes and is none (a folder, a
// link, a file that cannot be opened) would fail the file at every start:
// it goes, as any unlisted thing does, before the download.
void ClearPartPlace(Pass& pass, const std::string& relPath) {
    const std::string path = pass.FullPath(relPath);
    FileStamp stamp;
    if (!ReadFileStamp(path, stamp) || (stamp.regular && CanOpenFile(path))) {
        return;
    }
    if (IsDirectory(path)) {
        DeleteFolderLogged(pass, relPath);
    } else {
        DeleteFileLogged(pass, relPath);
    }
}

// Every listed file whose local copy differs goes to the queue. The files
// to read are read, digested and stamped on worker threads, in list order
// and a few files ahead; this thread takes each result where the pass needs
// it and keeps its time for the window. Only those go to the workers:
// handing over a result costs a wake-up, which a file that is not read need
// not pay.
Reconciliation DigestAndQueue(Pass& pass) {
    MainWindow& window = pass.window;
    AppHolder& holder = AppHolder::Instance();
    const FileList& list = pass.list;
    const std::size_t count = list.files.size();
    const std::string totalText = GroupThousands(std::to_string(count));
    std::vector<std::size_t> toRead;
    for (std::size_t i = 0; i < count; ++i) {
        if (pass.verdicts[i] == RecordVerdict::Read) {
            toRead.push_back(i);
        }
    }
    // The files with a chunk index: few, the large ones. Those read here are
    // cut in the same read, for a patch to start from.
    std::unordered_map<std::string_view, const ListedChunkIndex*> chunkIndexes;
    for (const ListedChunkIndex& index : list.chunkIndexes) {
        chunkIndexes.emplace(index.path, &index);
    }
    DigestAhead digests(
        toRead.size(),
        [&pass, &toRead](std::size_t k) { return pass.FullPath(pass.list.files[toRead[k]]); }, true,
        [&pass, &toRead, &chunkIndexes](std::size_t k) {
            return chunkIndexes.count(pass.list.files[toRead[k]]) != 0;
        });
    std::size_t nextRead = 0;
    // Entries the pass vouched for, one a listed file: when the record
    // holds more, some name files the list no longer has.
    std::size_t vouched = 0;
    window.lastVerifiedSaveNs = SteadyNanoseconds();
    double lastShownFraction = -1.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view filePath = list.files[i];
        const double fraction = static_cast<double>(i) / static_cast<double>(count);
        if (std::abs(lastShownFraction - fraction) >= 0.01) {
            lastShownFraction = fraction;
            window.SetProgress(static_cast<float>(fraction));
            const std::string line = GroupThousands(std::to_string(i)) + " / " + totalText +
                                     " files checked" + "   " + PercentText(fraction) + "%";
            holder.PercentageText->setText(QString::fromUtf8(line.c_str()));
        }

        // One open per file: whether it opens, and its digest; or what the
        // record knows of a file it need not read.
        const RecordVerdict verdict = pass.verdicts[i];
        bool changed = verdict == RecordVerdict::Changed;
        std::shared_ptr<const FileChunks> cut;
        if (verdict == RecordVerdict::Read) {
            FileStamp after;
            bool stamped = false;
            const std::size_t readIndex = nextRead++;
            const FileDigestResult local = digests.Take(readIndex, &after, &stamped, &cut);
            if (local.opened) {
                if (local.digest.empty()) {
                    window.Log("Failed to open/get hash of file: " +
                               DisplayPath(std::string(filePath)));
                }
                ProcessEvents();
            }
            // Recorded with the stamp after the read, and only when it is
            // the one before it, where one was taken. Any change since the
            // pass began has a change time past stampedAtNs, so that the
            // next pass reads the file whatever it was.
            changed = !list.digests[i].IsHex(local.digest);
            if (stamped && !changed &&
                (!pass.recorded || after == pass.stampsBefore[readIndex].second)) {
                window.verifiedFiles.Put(filePath, after, list.digests[i], pass.stampedAtNs);
                ++vouched;
                if (cut) { // for the file's next patch
                    ChunkIndex kept;
                    static_cast<FileChunks&>(kept) = *cut;
                    window.ReadKeptCuts();
                    window.keptCuts.Put(std::string(filePath), after, std::move(kept));
                }
            } else {
                window.verifiedFiles.Forget(filePath);
            }
        } else if (changed) {
            // The old copy is as the record vouched for it: its cut, where
            // one was kept, spares the patch a read of it.
            const VerifiedEntry* entry = window.verifiedFiles.Find(filePath);
            if (entry != nullptr && chunkIndexes.count(filePath) != 0) {
                window.ReadKeptCuts();
                cut = window.keptCuts.Find(filePath, entry->stamp, entry->digest);
            }
            window.verifiedFiles.Forget(filePath); // fetched again, and recorded then
        } else {
            ++vouched;
        }
        if (changed && !IsTheListsOwnFile(filePath)) {
            if (window.gameWasRunning) {
                return Reconciliation::GameWasRunning;
            }
            std::string urlPath(filePath);
            ReplaceAll(urlPath, "\\", "/", 0);
            // A listed name where the part or its note would go leaves the
            // file without one.
            const std::string target(filePath);
            const bool resumable = list.sizes[i] >= kResumeFromBytes &&
                                   !pass.listedFiles.Contains(KeptPartPath(target)) &&
                                   !pass.listedFiles.Contains(ResumeNotePath(target));
            if (resumable) {
                ClearPartPlace(pass, KeptPartPath(target));
                ClearPartPlace(pass, ResumeNotePath(target));
            }
            DownloadEntry entry;
            entry.path = std::move(urlPath);
            entry.digest = list.digests[i].Hex();
            entry.size = list.sizes[i];
            entry.resumable = resumable;
            const auto index = chunkIndexes.find(filePath);
            if (index != chunkIndexes.end() &&
                static_cast<std::uint64_t>(index->second->size) >
                    MostChunkIndexBytes(static_cast<std::uint64_t>(list.sizes[i]))) {
                // Held in memory whole, such an index could take it all; a
                // chunker never writes one.
                window.Log("Could not patch " + DisplayPath(target) +
                           " (its chunk index is larger than any index of its file), "
                           "downloading it whole");
            } else if (index != chunkIndexes.end()) {
                entry.chunkIndex = *index->second;
                entry.oldChunks = std::move(cut);
            }
            window.downloadQueue.push_back(std::move(entry));
            window.totalBytes += list.sizes[i];
        }
        const std::int64_t now = SteadyNanoseconds();
        if (now - window.lastVerifiedSaveNs > kSaveVerifiedEveryNs) {
            window.SaveVerifiedFiles();
        }
        // Files that are not read take microseconds: the window's events
        // are seen to by the clock for them, often enough that it answers
        // at once.
        if (verdict == RecordVerdict::Read) {
            ProcessEventsAtEveryTenth(i);
        } else {
            pass.events.Tick(now);
        }
    }
    if (window.verifiedFiles.Size() != vouched) {
        window.verifiedFiles.KeepOnly(
            [&pass](std::string_view path) { return pass.listedFiles.Contains(path); });
    }
    return Reconciliation::Done;
}

// A kept part whose file is no longer to be fetched would never be resumed:
// it goes now, with its note.
void DropUnneededParts(Pass& pass) {
    if (pass.keptParts.empty()) {
        return;
    }
    std::unordered_set<std::string> resumed;
    for (const DownloadEntry& entry : pass.window.downloadQueue) {
        if (entry.resumable) {
            std::string path = entry.path;
            ReplaceAll(path, "/", "\\", 0);
            resumed.insert(NameKey(path));
        }
    }
    for (const std::string& part : pass.keptParts) {
        if (resumed.count(NameKey(KeptPartTarget(part))) != 0) {
            continue;
        }
        DeleteFileLogged(pass, part);
    }
}

// A start whose list the server has not changed, and whose install is as
// the table beside the record has it: the table stands beside the record it
// was made from, with no journal on top; every listed file has the stamp
// its digest was vouched for with, past its racy margin; every listed
// folder is there; and nothing lies below the top-level folders that the
// pass would delete (the walk, as the pass makes it, merged against the
// table's sorted paths). Then the pass would change nothing, and queue
// nothing. False, with nothing logged or changed, for anything else: the
// pass then goes the long way.
bool NothingChanged(MainWindow& window, const StartTable& table) {
    const std::string& root = window.installRootPath;
    auto full = [&root](std::string_view relative) { return BelowRoot(root, relative); };
    // The kept list as it was beside the table: one changed since is
    // checked by the pass, which fetches it whole if it is not the one
    // applied.
    FileStamp kept;
    const FileStamp& then = table.KeptList();
    if (!ReadFileStamp(window.keptListPath, kept) || kept.size != then.size ||
        kept.modifiedNs != then.modifiedNs || kept.inode != then.inode ||
        kept.device != then.device) {
        return false;
    }
    std::string recordSum;
    if (!VerifiedRecord::ReadSum(window.verifiedFilesPath, recordSum) ||
        recordSum != table.RecordSum() ||
        VerifiedRecord::HasJournalOf(window.verifiedFilesPath, recordSum)) {
        return false;
    }
    // The folders the record says the last list managed are this list's:
    // none is retired.
    const std::vector<std::string>& previous = window.previousApplied.folders;
    if (previous.size() != table.TopLevelFolders()) {
        return false;
    }
    for (std::size_t k = 0; k < previous.size(); ++k) {
        if (previous[k] != table.TopLevelFolder(k)) {
            return false;
        }
    }
    if (window.signedRelease &&
        !SignsList(*window.signedRelease, table.ListDigest().Hex(), table.ListBytes())) {
        return false;
    }
    for (std::size_t k = 0; k < table.Folders(); ++k) {
        if (!FileExists(full(table.Folder(k)))) {
            return false;
        }
    }
    const std::size_t count = table.Files();
    const std::int64_t nowNs = WallClockNanoseconds();
    const unsigned workers = DigestAhead::WorkersFor(count);
    std::atomic<bool> doubt{false};
    OnWorkers(workers, [&](unsigned first) {
        StampReader reader;
        for (std::size_t i = first; i < count && !doubt.load(std::memory_order_relaxed);
             i += workers) {
            FileStamp stamp;
            const VerifiedEntry entry = table.Entry(i);
            if (!reader.Read(full(table.Path(i)), stamp) ||
                VerifiedRecord::Decide(&entry, stamp, entry.digest, nowNs) !=
                    RecordVerdict::UpToDate) {
                doubt.store(true);
            }
        }
    });
    if (doubt.load()) {
        return false;
    }

    TextList walked;
    std::unordered_set<std::string> seen;
    for (std::size_t k = 0; k < table.TopLevelFolders(); ++k) {
        if (seen.insert(NameKey(table.TopLevelFolder(k))).second) {
            ListFiles(full(table.TopLevelFolder(k)), walked, true);
        }
    }
    std::vector<std::string_view> local;
    local.reserve(walked.size());
    for (const std::string& path : walked) {
        local.push_back(std::string_view(path).substr(root.size() + 1));
    }
    std::sort(local.begin(), local.end());
    const std::string listCopy =
        ParentPath(window.verifiedFilesPath, 1).substr(root.size() + 1) + "\\List.txt";
    std::unordered_set<std::string_view> folders;
    std::size_t next = 0;
    for (const std::string_view path : local) {
        if (next < count && table.Path(table.Sorted(next)) == path) {
            ++next;
            continue;
        }
        // The kept list's copy, which the pass deletes before it looks; what
        // the pass leaves where it lies, in a folder the list names.
        if (path == listCopy || Contains(std::string(path), tempFolderPrefix)) {
            continue;
        }
        if (folders.empty()) {
            for (std::size_t k = 0; k < table.Folders(); ++k) {
                folders.insert(table.Folder(k));
            }
        }
        const std::string_view::size_type slash = path.rfind('\\');
        if (!IsSpared(std::string(path)) || slash == std::string_view::npos ||
            folders.count(path.substr(0, slash)) == 0) {
            return false;
        }
    }
    // A listed file the walk did not meet is reached some other way (a link
    // to a folder): the pass knows what to make of it.
    return next == count;
}

} // namespace

Reconciliation MainWindow::ReconcileLocalFiles() {
    struct Running {
        Running() { reconciling = true; }
        ~Running() { reconciling = false; }
    } running;
    AppHolder& holder = AppHolder::Instance();
    holder.StatusText->setText(QStringLiteral("Looking for updates..."));
    FindVerifiedFiles();
    recordLeftUnread = false;
    startTrusted = false;
    if (listFromKept && !recordForgotten && !startTablePath.empty()) {
        StartTable table;
        if (table.Read(startTablePath, installRootStamp) && NothingChanged(*this, table)) {
            return ReconcileUnchanged(table);
        }
    }

    // What the last run verified and applied. Whatever is in doubt is
    // read or fetched, as with no record.
    // The record is this run's from here on: entries are kept while the
    // pass confirms them and dropped where it finds otherwise.
    // (Loading moves the generation on, whatever it finds: a save is never
    // skipped for a generation that an earlier record had.)
    if (verifiedFiles.Load(verifiedFilesPath, installRootStamp)) {
        savedVerifiedGeneration = verifiedFiles.Generation(); // what is on disk
    }
    const AppliedList previous = verifiedFiles.Applied();
    // The kept list stands in for the download only with the digest that
    // the whole record vouches for.
    if (listFromKept && previous.digest.empty()) {
        RemoveFile(TemporaryListPath());
        return Reconciliation::ListInDoubt;
    }
    LoadedFileList loaded = LoadFileList(*this, listFromKept ? previous.digest : std::string(),
                                         listFromKept ? std::string() : keptListPath,
                                         signedRelease ? &*signedRelease : nullptr);
    if (loaded.inDoubt) {
        return Reconciliation::ListInDoubt;
    }
    if (loaded.notSigned || !loaded.valid) {
        // A refused list changes nothing on disk, the record included: what
        // was loaded, or found in doubt, stays as it is.
        savedVerifiedGeneration = verifiedFiles.Generation();
        return loaded.notSigned ? Reconciliation::NotTheSignedList : Reconciliation::InvalidList;
    }
    // Raised before anything on disk changes: a release that then fails half
    // way can only go forward, never be undone by the one before it.
    if (!RecordInstalledRelease()) {
        savedVerifiedGeneration = verifiedFiles.Generation();
        return Reconciliation::ReleaseNotWritten;
    }

    Pass pass(*this, loaded.list);
    Log(kDeletingLine);
    ListLocalFiles(pass, previous.folders);
    // Each stops at its first change while a game runs.
    for (Reconciliation (*step)(Pass&) :
         {DeleteUnlistedFiles, MakeListedFolders, RemoveUnlistedFolders}) {
        if (step(pass) == Reconciliation::GameWasRunning) {
            return Reconciliation::GameWasRunning;
        }
    }
    TextList().swap(pass.localFiles); // its room too: the digests are the peak
    if (RemoveRetiredFolders(pass) == Reconciliation::GameWasRunning) {
        return Reconciliation::GameWasRunning;
    }
    // From here on, the folders this list manages are the ones a later
    // list may retire.
    verifiedFiles.SetApplied(AppliedList{loaded.kept ? loaded.digest : std::string(), listEtag,
                                         listLastModified, pass.topLevel});

    Log(kInitializingLine);
    FlushLog(true);
    holder.StatusText->setText(QStringLiteral("Checking for file changes..."));
    holder.ProgressBar->setHidden(false);
    SetProgress(0);
    downloadQueue.clear();
    verifiedFiles.Reserve(loaded.list.files.size());
    StampAgainstTheRecord(pass);
    if (DigestAndQueue(pass) == Reconciliation::GameWasRunning) {
        return Reconciliation::GameWasRunning;
    }
    DropUnneededParts(pass);
    // Only when something changed, or a journal is to be folded in: once a
    // start, so that it never grows past what one update wrote.
    SaveVerifiedFiles(true);
    KeepStartTable(loaded, pass.topLevel);
    holder.ProgressBar->setHidden(true);
    SetProgress(0);
    return Reconciliation::Done;
}

Reconciliation MainWindow::ReconcileUnchanged(const StartTable& table) {
    AppHolder& holder = AppHolder::Instance();
    recordLeftUnread = true;
    startTrusted = true;
    for (std::size_t k = 0; k < table.LoggedLines(); ++k) {
        Log(std::string(table.LoggedLine(k)));
    }
    RemoveTemporaryList(*this);
    if (!RecordInstalledRelease()) {
        return Reconciliation::ReleaseNotWritten;
    }
    Log(kDeletingLine);
    Log(kInitializingLine);
    FlushLog(true);
    holder.StatusText->setText(QStringLiteral("Checking for file changes..."));
    downloadQueue.clear();
    holder.ProgressBar->setHidden(true);
    SetProgress(0);
    return Reconciliation::Done;
}

void MainWindow::KeepStartTable(const LoadedFileList& loaded,
                                const std::vector<std::string>& topLevel) {
    if (startTablePath.empty()) {
        return;
    }
    // Only for a pass that left the record on disk as it holds it, and
    // found nothing to fetch: what the next start would find again.
    StartTableList facts{Digest(), loaded.bytes, loaded.logged, topLevel, {}};
    const bool current =
        downloadQueue.empty() && loaded.kept && ReadFileStamp(keptListPath, facts.kept) &&
        !recordForgotten && verifiedFiles.Generation() == savedVerifiedGeneration &&
        !verifiedFiles.JournalInUse() && Digest::FromHex(loaded.digest, facts.digest);
    if (!current || !StartTable::Write(startTablePath, loaded.list, verifiedFiles,
                                       verifiedFiles.Sum(), installRootStamp, facts)) {
        RemoveFile(startTablePath);
    }
}

void MainWindow::ReadKeptCuts() {
    if (!keptCutsRead && !keptCutsPath.empty()) {
        keptCuts.Load(keptCutsPath);
        keptCutsRead = true;
    }
}

void MainWindow::SaveKeptCuts() {
    if (!keptCutsRead || recordForgotten || recordLeftUnread) {
        return;
    }
    // A cut stands only beside the entry it was taken with.
    keptCuts.KeepOnly([this](std::string_view path, const FileStamp& stamp, const Digest& digest) {
        const VerifiedEntry* entry = verifiedFiles.Find(path);
        return entry != nullptr && entry->stamp == stamp && entry->digest == digest;
    });
    if (keptCuts.Changed()) {
        keptCuts.Save(keptCutsPath); // a cut that is not kept costs a read, nothing more
    }
}

void MainWindow::SaveVerifiedFiles(bool foldJournal) {
    RestampDownloaded();
    FlushJournal();
    SaveKeptCuts();
    const bool changed = verifiedFiles.Generation() != savedVerifiedGeneration ||
                         (foldJournal && verifiedFiles.JournalInUse());
    if (!verifiedFilesPath.empty() && !recordForgotten && !recordLeftUnread && changed) {
        if (verifiedFiles.Save(verifiedFilesPath, installRootStamp)) {
            savedVerifiedGeneration = verifiedFiles.Generation();
        } else if (!recordSaveFailed) {
            // Said once: without it every start reads every file again.
            recordSaveFailed = true;
            Log(SystemRefusal("Could not write file", verifiedFilesPath) +
                ", every file will be checked again at the next start");
        }
    }
    // Whether the record was written or the journal holds it all: the next
    // save is due a whole interval from now, never at every file.
    lastVerifiedSaveNs = SteadyNanoseconds();
}

bool MainWindow::FindVerifiedFiles() {
    installRootPath = ParentPath(releaseFolder, 3);
    const std::string folder = installRootPath + "\\Game\\TorvanielLauncher\\";
    installedReleasePath = folder + kInstalledReleaseName;
    if (!ReadFileStamp(installRootPath, installRootStamp)) {
        verifiedFilesPath.clear();
        keptListPath.clear();
        startTablePath.clear();
        keptCutsPath.clear();
        return false;
    }
    verifiedFilesPath = folder + kVerifiedFilesName;
    keptListPath = folder + kKeptListName;
    startTablePath = folder + kStartTableName;
    keptCutsPath = folder + kKeptCutsName;
    return true;
}

Reconciliation MainWindow::RemoveEmptyFolders(const std::string& relative) {
    const std::string path = installRootPath + "\\" + relative;
    bool empty = true;
    for (const FolderEntry& entry : ListFolder(path)) {
        if (entry.kind != FolderEntry::Kind::Folder) {
            empty = false;
            continue;
        }
        const Reconciliation inner = RemoveEmptyFolders(relative + "\\" + entry.name);
        if (inner == Reconciliation::GameWasRunning) {
            return inner;
        }
        empty = empty && !IsDirectory(path + "\\" + entry.name);
    }
    if (!empty) {
        return Reconciliation::Done;
    }
    if (gameWasRunning) {
        return Reconciliation::GameWasRunning;
    }
    if (RemoveDirectoryRecursively(path)) {
        Log("Directory deleted: " + DisplayPath(relative));
    } else {
        Log(SystemRefusal("Could not delete directory", relative));
    }
    return Reconciliation::Done;
}
