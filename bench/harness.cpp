// Runs one real operation of the launcher and reports what it cost, one
// figure a line ("name value"):
//   bench-harness digest FILE          FileDigest of the file
//   bench-harness chunk FILE           the chunker's cuts of the file, read
//                                      into memory first: its speed alone
//   bench-harness plan GIB             a patch's plan for a file of GIB GiB
//                                      cut into 4 KiB chunks, every other
//                                      one new (each a merge a hostile
//                                      index can ask for), beside the same
//                                      plan with nothing merged
//   bench-harness run ROOT ORIGIN      a whole run of the real window, from
//                                      "Connecting to server..." to "Game is
//                                      up to date", for the install at ROOT
//                                      against ORIGIN/LatestVersion/
//   bench-harness idle ROOT ORIGIN S   the same run, then the CPU the window
//                                      and its web view use over S seconds,
//                                      from 2 s after the end of the run
//   bench-harness refused ROOT ORIGIN  a run that must end in Play Offline
//                                      (a hostile server's), to its end
//   bench-harness held ROOT ORIGIN S   the same run, under the player's speed
//                                      limit (their settings, as stored),
//                                      measured over S seconds from 3 s after
//                                      its start: the bytes it received a
//                                      second, and the CPU the process used
//                                      meanwhile
// Every mode ends with the process's peak resident memory (vmhwm_kib); a run
// also tells the bytes the process read and wrote from "Connecting to
// server..." to "Game is up to date" (rchar, wchar), and the CPU time the
// process used meanwhile (cpu_seconds).
// BENCH_TRUSTED_CA, when set, names the PEM file of the trust anchors.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QStringListModel>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/application.h"
#include "filelist/chunker.h"
#include "filelist/patchplan.h"
#include "filelist/sha256.h"
#include "process/appholder.h"
#include "process/qtarguments.h"
#include "process/settings.h"
#include "update/engine.h"
#include "window/mainwindow.h"
#include "window/repaintpacer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

long PeakResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// CPU seconds used so far by this process, and by every process below it
// (the web view's renderer and GPU processes).
struct TreeCpu {
    double self = 0;
    double children = 0;
};
TreeCpu CpuSecondsOfTree() {
    struct Process {
        int pid;
        int parent;
        double cpu;
    };
    std::vector<Process> processes;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field) {
            values.push_back(field);
        }
        if (values.size() > 12) { // state ppid ... utime(12) stime(13) from field 3 on
            processes.push_back(
                {pid, std::atoi(values[1].c_str()),
                 (std::atof(values[11].c_str()) + std::atof(values[12].c_str())) / tick});
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    std::vector<int> tree{getpid()};
    TreeCpu total;
    for (bool grew = true; grew;) {
        grew = false;
        for (const Process& p : processes) {
            const bool inTree = std::find(tree.begin(), tree.end(), p.pid) != tree.end();
            if (!inTree && std::find(tree.begin(), tree.end(), p.parent) != tree.end()) {
                tree.push_back(p.pid);
                grew = true;
            }
        }
    }
    for (const Process& p : processes) {
        if (p.pid == getpid()) {
            total.self += p.cpu;
        } else if (std::find(tree.begin(), tree.end(), p.pid) != tree.end()) {
            total.children += p.cpu;
        }
    }
    return total;
}

// Bytes this process has read ("rchar:") or written ("wchar:") so far
// (/proc/self/io), every thread's.
unsigned long long IoBytes(const char* what) {
    std::ifstream io("/proc/self/io");
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value) {
        if (key == what) {
            return value;
        }
    }
    return 0;
}
unsigned long long BytesRead() {
    return IoBytes("rchar:");
}
unsigned long long BytesWritten() {
    return IoBytes("wchar:");
}

int DigestCommand(const char* path) {
    const Clock::time_point start = Clock::now();
    const std::string digest = FileDigest(path);
    const double seconds = Seconds(Clock::now() - start);
    if (digest.empty()) {
        std::fprintf(stderr, "bench-harness: cannot read %s\n", path);
        return 1;
    }
    std::printf("seconds %.6f\ndigest %s\nvmhwm_kib %ld\n", seconds, digest.c_str(),
                PeakResidentKib());
    return 0;
}

int ChunkCommand(const char* path) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        std::fprintf(stderr, "bench-harness: cannot read %s\n", path);
        return 1;
    }
    const Chunker chunker;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t chunks = 0;
    const Clock::time_point start = Clock::now();
    for (std::size_t at = 0; at < bytes.size(); ++chunks) {
        at += chunker.Cut(data + at, bytes.size() - at);
    }
    const double seconds = Seconds(Clock::now() - start);
    std::printf("seconds %.6f\nchunks %zu\nvmhwm_kib %ld\n", seconds, chunks, PeakResidentKib());
    return 0;
}

int PlanCommand(const char* gibibytes) {
    const std::uint64_t size = std::strtoull(gibibytes, nullptr, 10) << 30;
    const std::uint32_t length = kLeastUsableChunk;
    FileChunks wanted;
    FileChunks old;
    for (std::uint64_t i = 0; i < size / length; ++i) {
        ChunkEntry chunk;
        chunk.length = length;
        std::memcpy(chunk.digest.bytes.data(), &i, sizeof i);
        wanted.chunks.push_back(chunk);
        if (i % 2 == 1) {
            old.chunks.push_back(chunk);
        }
    }
    wanted.size = size;
    old.size = old.chunks.size() * length;
    const auto timed = [&wanted, &old](std::uint64_t mergeWithin, std::size_t& ranges) {
        const Clock::time_point start = Clock::now();
        ranges = PlanPatch(wanted, old, mergeWithin).ranges.size();
        return Seconds(Clock::now() - start);
    };
    std::size_t merged = 0;
    std::size_t unmerged = 0;
    const double merging = timed(kMergeRangesWithin, merged);
    const double plain = timed(0, unmerged);
    std::printf("merging_seconds %.6f\nmerged_ranges %zu\nno_merge_seconds %.6f\n"
                "unmerged_ranges %zu\nvmhwm_kib %ld\n",
                merging, merged, plain, unmerged, PeakResidentKib());
    return 0;
}

// Seconds between "Game is up to date" and the idle measurement.
constexpr int kSettleSeconds = 2;

// Calls back once, at the first timer event of the object it filters.
class FirstTick : public QObject {
public:
    explicit FirstTick(std::function<void()> atFirst) : atFirst_(std::move(atFirst)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Timer && atFirst_) {
            const std::function<void()> once = std::move(atFirst_);
            atFirst_ = nullptr;
            once();
        }
        return false;
    }

private:
    std::function<void()> atFirst_;
};

// Seconds from the start of a held run to its measurement.
constexpr int kHeldWarmUpSeconds = 3;

int Run(const std::string& root, const std::string& origin, int idleSeconds,
        bool endsRefused = false, int heldSeconds = 0) {
    // Where a player's start leaves the window's process.
    const std::string copy = root + "/Game/TorvanielLauncher/Release/LAUNCHER_TEMP_EXE_FOLDER1";
    std::filesystem::create_directories(copy);
    if (chdir(copy.c_str()) != 0) {
        std::perror(copy.c_str());
        return 1;
    }
    updateBaseUrl = origin + "/LatestVersion/";
    fileListUrl = updateBaseUrl + "List.txt";
    patchNotesUrl = origin + "/launcher.php";
    // The same release's mirrors (origins, space-separated), and a build
    // without the digest in the query, as a publisher may set them.
    if (const char* mirrors = std::getenv("BENCH_MIRRORS")) {
        std::istringstream words(mirrors);
        for (std::string mirror; words >> mirror;) {
            mirrorBaseUrls.push_back(mirror + "/LatestVersion/");
        }
    }
    if (const char* query = std::getenv("BENCH_DIGEST_IN_URLS")) {
        digestInUrls = std::string(query) != "0";
    }

    // As the launcher's own shell makes them.
    PrepareApplication();
    QtArguments arguments;
    AppHolder& holder = AppHolder::Instance();
    holder.application = new QApplication(arguments.Count(), arguments.Values());
    ApplyTheme();
    holder.mainWindow = new MainWindow();
    holder.mainWindow->show();

    int exitCode = 0;
    Clock::time_point connecting;
    unsigned long long readAtStart = 0;
    unsigned long long writtenAtStart = 0;
    double cpuAtStart = 0;
    bool started = false;
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    // The run starts at the window's first tick, before that tick's work:
    // the filter sees the timer's event before the timer's slot runs, so
    // nothing the first tick does (the record's head, the list's request)
    // escapes the clock, however fast the server answers.
    FirstTick firstTick([&] {
        connecting = Clock::now();
        readAtStart = BytesRead();
        writtenAtStart = BytesWritten();
        cpuAtStart = CpuSecondsOfTree().self;
        started = true;
        if (heldSeconds <= 0) {
            return;
        }
        // What the transfers received (the network layer's count, which the
        // progress shows), and the process's CPU, over the window.
        QTimer::singleShot(kHeldWarmUpSeconds * 1000, [&holder, heldSeconds] {
            const std::int64_t bytesBefore = holder.mainWindow->downloadedBytes;
            const double cpuBefore = CpuSecondsOfTree().self;
            const Clock::time_point from = Clock::now();
            QTimer::singleShot(heldSeconds * 1000, [&holder, bytesBefore, cpuBefore, from] {
                const double seconds = Seconds(Clock::now() - from);
                std::printf("held_bytes_per_second %.0f\nheld_cpu_percent %.3f\n"
                            "held_up_to_date %d\n",
                            static_cast<double>(holder.mainWindow->downloadedBytes - bytesBefore) /
                                seconds,
                            100.0 * (CpuSecondsOfTree().self - cpuBefore) / seconds,
                            updateState == UpToDate ? 1 : 0);
                QCoreApplication::quit();
            });
        });
    });
    holder.mainWindow->updateTimer.installEventFilter(&firstTick);
    // The window's repaints while files download.
    RepaintPacer* pacer = holder.mainWindow->repaintPacer;
    qint64 paintsAtDownload = -1;
    Clock::time_point downloading;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!started) {
            return;
        }
        if (paintsAtDownload < 0 && updateState == DownloadingFiles && pacer != nullptr) {
            paintsAtDownload = pacer->Passed();
            downloading = Clock::now();
        }
        if (updateState == (endsRefused ? Failed : UpToDate)) {
            watch.stop();
            if (paintsAtDownload >= 0) {
                const double seconds = Seconds(Clock::now() - downloading);
                const qint64 paints = pacer->Passed() - paintsAtDownload;
                std::printf("download_paints %lld\ndownload_paints_per_second %.1f\n",
                            static_cast<long long>(paints),
                            seconds > 0 ? static_cast<double>(paints) / seconds : 0.0);
            }
            holder.mainWindow->FlushLog(true);
            std::printf("seconds %.6f\nrchar %llu\nwchar %llu\ncpu_seconds %.3f\nlog_lines %d\n",
                        Seconds(Clock::now() - connecting), BytesRead() - readAtStart,
                        BytesWritten() - writtenAtStart, CpuSecondsOfTree().self - cpuAtStart,
                        holder.mainWindow->logModel->rowCount());
            if (idleSeconds <= 0 || updateState != UpToDate) {
                QCoreApplication::quit();
                return;
            }
            // The window rests once its last paints and the patch notes'
            // first composition are over; that settling is reported apart.
            const TreeCpu atEnd = CpuSecondsOfTree();
            QTimer::singleShot(kSettleSeconds * 1000, [atEnd, idleSeconds] {
                const TreeCpu before = CpuSecondsOfTree();
                QTimer::singleShot(idleSeconds * 1000, [atEnd, before, idleSeconds] {
                    const TreeCpu after = CpuSecondsOfTree();
                    const double window = after.self - before.self;
                    const double webView = after.children - before.children;
                    const double used = window + webView;
                    const double settling =
                        before.self + before.children - atEnd.self - atEnd.children;
                    std::printf("idle_cpu_seconds %.6f\nidle_cpu_percent %.3f\n"
                                "idle_window_cpu_seconds %.6f\nidle_web_view_cpu_seconds %.6f\n"
                                "idle_settle_cpu_seconds %.6f\n",
                                used, 100.0 * used / idleSeconds, window, webView, settling);
                    QCoreApplication::quit();
                });
            });
        } else if (updateState >= UpToDate) {
            watch.stop();
            std::fprintf(stderr, "bench-harness: the run ended in state %u\n", updateState);
            // What the window logged last, newest first: why it ended so.
            holder.mainWindow->FlushLog(true);
            const QStringList rows = holder.mainWindow->logModel->stringList();
            for (int i = 0; i < std::min(20, static_cast<int>(rows.size())); ++i) {
                std::fprintf(stderr, "  %s\n", rows[i].toUtf8().constData());
            }
            exitCode = 1;
            QCoreApplication::quit();
        }
    });
    if (heldSeconds <= 0) {
        watch.start(); // (a held run is measured by time, and its own wakes are not counted)
    }
    QApplication::exec();
    holder.mainWindow->SettleRecord(); // as the launcher's shell does at quit
    std::printf("vmhwm_kib %ld\n", PeakResidentKib());

    holder.shuttingDown = true;
    delete holder.mainWindow;
    holder.mainWindow = nullptr;
    delete holder.application;
    holder.application = nullptr;
    return exitCode;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // The benchmarks' CA, as a publisher's build would compile it in.
    if (const char* anchors = std::getenv("BENCH_TRUSTED_CA")) {
        std::ifstream in(anchors);
        trustedCaPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The publisher's release keys, as the build would compile them in.
    if (const char* keys = std::getenv("BENCH_RELEASE_KEYS")) {
        std::ifstream in(keys);
        releasePublicKeys.assign(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
    }
    if (mode == "digest" && argc == 3) {
        return DigestCommand(argv[2]);
    }
    if (mode == "chunk" && argc == 3) {
        return ChunkCommand(argv[2]);
    }
    if (mode == "plan" && argc == 3) {
        return PlanCommand(argv[2]);
    }
    if (mode == "run" && argc == 4) {
        return Run(argv[2], argv[3], 0);
    }
    if (mode == "idle" && argc == 5) {
        return Run(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "refused" && argc == 4) {
        return Run(argv[2], argv[3], 0, true);
    }
    if (mode == "held" && argc == 5) {
        return Run(argv[2], argv[3], 0, false, std::atoi(argv[4]));
    }
    std::fprintf(stderr, "usage: bench-harness digest FILE | chunk FILE | plan GIB | run ROOT "
                         "ORIGIN | idle ROOT ORIGIN "
                         "SECONDS | refused ROOT ORIGIN | held ROOT ORIGIN SECONDS\n");
    return 2;
}
