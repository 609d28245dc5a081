#include "window/mainwindow.h"
#include "update/runtexts.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QStringListModel>

#include "filelist/sha256.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/time.h"
#include "process/appholder.h"
#include "process/clock.h"
#include "process/messagebox.h"
#include "process/settings.h"
#include "update/engine.h"
#include "update/proxy.h"
#include "update/qtdownload.h"
#include "window/patchnotes.h"
#include "window/repaintpacer.h"
#include "window/settingsdialog.h"
#include "window/textfit.h"

namespace {

QIcon LauncherIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/launcher-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

// The longest texts each widget of the form shows; the progress lines at
// their widest: 97 GB at 10 GB/s, ten million files.
void FitTheFormsTexts(Ui_MainWindow& ui) {
    FitFontToTexts(*ui.Play, {QStringLiteral("Play"), QStringLiteral("Play Offline")});
    // The tab widget's corner, placed when the window is first shown.
    KeepFontFittingTexts(*ui.CheckFiles, {QStringLiteral("Check files")});
    KeepFontFittingTexts(*ui.Pause, {QStringLiteral("Pause"), QStringLiteral("Resume")});
    KeepFontFittingTexts(*ui.Settings, {QStringLiteral("Settings")});
    FitFontToTexts(
        *ui.StatusText,
        {QStringLiteral("Status"), QStringLiteral("Connecting to server..."),
         QStringLiteral("Looking for updates..."), QStringLiteral("Checking for file changes..."),
         QStringLiteral("Downloading files..."), QStringLiteral("Game is up to date"),
         QStringLiteral("Failed to connect to server"), QStringLiteral("Failed to write file"),
         QStringLiteral("Downloaded file is not valid"),
         QStringLiteral("The server's file list is invalid"),
         QStringLiteral("The server's file list is not signed"),
         QStringLiteral("The server offers an older version"),
         QStringLiteral("The server's file list expired"), QStringLiteral("Waiting to retry..."),
         QStringLiteral("Not enough disk space"), QStringLiteral("Update server error"),
         QStringLiteral("Paused"), QStringLiteral("The proxy asks for a login"),
         QStringLiteral("Could not restart the launcher")});
    FitFontToTexts(*ui.PercentageText,
                   {QStringLiteral("%"),
                    QStringLiteral("99 999 / 99 999 MB downloaded (9999.9 MB/s)   99%"),
                    QStringLiteral("9 999 999 / 9 999 999 files checked   99%")});
}

std::string TwoDigits(int number) {
    std::string text = std::to_string(number);
    while (text.size() < 2) {
        Prepend(text, "0");
    }
    return text;
}

} // namespace

std::string FormatTimeOfDay(int hours, int minutes, int seconds) {
    return TwoDigits(hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(seconds);
}

std::string TimestampText() {
    const TimeOfDay now = LocalTimeOfDay();
    return FormatTimeOfDay(now.hours, now.minutes, now.seconds);
}

MainWindow::MainWindow()
    : QMainWindow(nullptr), ui(new Ui_MainWindow), transferWorkers(new TransferWorkers) {
    Q_INIT_RESOURCE(launcher);
    servers.assign(1 + mirrorBaseUrls.size(), ServerState(kMostTransfersAtOnce));

    // Before the first connection, the patch notes' too.
    playerSettings = LoadPlayerSettings();
    ApplyProxy(playerSettings);
    transferWorkers->SetLimit(playerSettings.SpeedLimitBytes());

    gameWasRunning = IsProcessRunning("Torvaniel");
    TransferSink::ForgetHeldParts();
    taskbarList = TaskbarProgress::Create();

    ui->setupUi(this);
    FitTheFormsTexts(*ui);
    // The flag fixes the frame on Windows; X11 window managers look at the
    // size hints instead.
    setWindowFlags(windowFlags() | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    setWindowIcon(LauncherIcon());
    repaintPacer = new RepaintPacer(this); // belongs to the window

    ui->PatchNotes->Load(*this, [this](bool ok) { OnPatchNotesLoaded(ok); });
    ui->WebView->setContextMenuPolicy(Qt::NoContextMenu);
    // Grabbed so that Backspace never acts as "back" in the patch notes.
    ui->WebView->grabShortcut(QKeySequence(Qt::Key_Backspace), Qt::WindowShortcut);

    // A plain member, not a slot: the window's slots are Play's and the
    // tick's.
    connect(ui->CheckFiles, &QPushButton::clicked, this, &MainWindow::CheckFilesAgain);
    connect(ui->Pause, &QPushButton::clicked, this, &MainWindow::TogglePause);
    connect(ui->Settings, &QPushButton::clicked, this, &MainWindow::OpenSettings);

    progressTimer.setSingleShot(true);
    connect(&progressTimer, &QTimer::timeout, this, [this] {
        if (rateMeter && updateState != Failed) {
            ShowDownloadProgress();
        }
    });

    restampTimer.setSingleShot(true);
    connect(&restampTimer, &QTimer::timeout, this, &MainWindow::RestampDownloaded);

    updateTimer.setInterval(0);
    updateTimer.start();
    connect(&updateTimer, &QTimer::timeout, this, &MainWindow::Update);

    logModel = new QStringListModel(this);
    ui->LogListView->setModel(logModel);
    ui->LogListView->setEditTriggers(QAbstractItemView::NoEditTriggers);

    AppHolder& holder = AppHolder::Instance();
    holder.centralWidget = ui->centralWidget;
    holder.ProgressBar = ui->ProgressBar;
    holder.StatusText = ui->StatusText;
    holder.PercentageText = ui->PercentageText;
    holder.Play = ui->Play;
    holder.WebView = ui->WebView;
    holder.LogListView = ui->LogListView;

    // We run from a temporary copy; the work happens in the install's
    // Release folder above it. Every path of the run is made from the one
    // found here: a folder that cannot be read would make them all relative
    // to the root of the disk, so then none is made (see UpdateTick).
    const std::string copyFolder = CurrentDirectory();
    const std::string installFolder = ParentPath(copyFolder, 1);
    if (copyFolder.empty() || !ChangeDirectory(installFolder) ||
        !Equals(CurrentDirectory(), installFolder)) {
        releaseFolderFailure = "TorvanielLauncher could not read its current directory (" +
                               LastSystemError() + "). Start it again.";
        return;
    }
    releaseFolder = installFolder;
    Log("Current directory after opening temporary application: " + DisplayPath(releaseFolder));

    launcherDigestAtStart = FileDigest(releaseFolder + "\\" + "TorvanielLauncher.exe");
}

MainWindow::~MainWindow() {
    FlushJournal();
    downloadQueue.clear();
    finishedDownloads.clear();
    // Transfers still running are aborted on their threads, reporting
    // nothing; then the threads end, with what the transfers borrowed.
    std::vector<QtDownload*> clients;
    for (TransferClient& client : activeDownloads) {
        clients.push_back(client.release());
    }
    activeDownloads.clear();
    transferWorkers->DeleteNow(clients);
    transferWorkers.reset();
    delete logModel;
    logModel = nullptr;
    ui.reset();
    rateMeter.reset();
}

void MainWindow::OnPatchNotesLoaded(bool) {
    ui->WebView->setVisible(true);
    patchNotesLoaded = true;
}

void MainWindow::Log(std::string text) {
    pendingLogLines.push_back("[" + TimestampText() + "] " + text);
}

void MainWindow::FlushLog(bool force) {
    if (lastLogFlushTime == 0.0) {
        lastLogFlushTime = Clock::Seconds();
    }
    const double now = Clock::Seconds();
    logFlushElapsed += now - lastLogFlushTime;
    lastLogFlushTime = now;
    if (!(logFlushElapsed > 0.2 || force)) {
        return;
    }
    // The whole batch goes in at the top in one insertion, oldest lowest:
    // the same rows as inserting each line at row 0, for one view update.
    const int count = static_cast<int>(pendingLogLines.size());
    if (count > 0) {
        logModel->insertRows(0, count);
        for (int i = 0; i < count; ++i) {
            logModel->setData(logModel->index(count - 1 - i, 0),
                              QString::fromUtf8(pendingLogLines[i].c_str()), Qt::EditRole);
        }
    }
    pendingLogLines.clear();
    logFlushElapsed = 0.0;
}

void MainWindow::SetProgress(float fraction) {
    AppHolder& holder = AppHolder::Instance();
    if (holder.shuttingDown) {
        return;
    }
    const int value = static_cast<int>(static_cast<double>(fraction) * 10000.0);
    holder.ProgressBar->setValue(value);
    if (taskbarList) {
        taskbarList->SetProgressValue(value, 10000);
        if (fraction == 0.0f) {
            taskbarList->SetNoProgress();
        }
    }
}

void MainWindow::CheckFilesAgain() {
    // Without the record nothing is trusted: the next start reads every file
    // and fetches the whole list. The engine runs once a process, so the
    // launcher starts again from its Release folder, as after its own update.
    // Pressed once: transfers that still end after a failure must not write
    // the record again.
    ui->CheckFiles->setEnabled(false);
    recordForgotten = true;
    if (!verifiedFilesPath.empty()) {
        RemoveFile(startTablePath);
        RemoveFile(keptCutsPath);
        RemoveFile(VerifiedRecord::JournalPath(verifiedFilesPath));
        if (!RemoveFile(verifiedFilesPath) && FileExists(verifiedFilesPath)) {
            Log(SystemRefusal("Could not delete file", verifiedFilesPath));
            return;
        }
    }
    Log("Restarting launcher to check every file");
    // Quits only once the new launcher runs: a start that fails leaves this
    // window, and says why.
    if (!StartProgram(releaseFolder + "\\TorvanielLauncher.exe")) {
        const std::string reason = LastSystemError();
        Log("Could not start TorvanielLauncher.exe (" + reason + ")");
        return;
    }
    updateState = RestartingLauncher;
    QCoreApplication::quit();
}

void MainWindow::on_Play_clicked() {
    // Two folders up from the launcher's Release folder, then into the game's.
    std::string folder = releaseFolder;
    for (int level = 0; level < 2; ++level) {
        TruncateAt(folder, LastIndexOf(folder, "\\"));
    }
    folder += "\\Torvaniel\\Code\\Current\\Release\\";
    const std::string game = folder + "Torvaniel.exe";
    // The launcher closes only once the game runs: a game that is not there
    // yet (a first start with the server down), or that does not start,
    // leaves the window, and a box says why.
    if (!CanOpenFile(game)) {
        ShowErrorMessageBox(
            "Error", "The game is not installed yet: " + DisplayPath(game) +
                         " is missing. Start the launcher again once it can reach the update "
                         "server.");
        return;
    }
    if (!RunIsOver() && paused) {
        // Pressed while paused: the run ends here, the parts kept for the
        // next start.
        EndRunWithFailure(kPausedStatus, false);
    } else if (!RunIsOver()) {
        // Pressed while the run waits for the server: the run ends as the
        // server's failure would end it (what was committed stays, the cut
        // parts are kept), and the game starts.
        EndRunWithFailure(
            ConnectionFailure(lastServerFault.networkError, lastServerFault.httpStatus), false);
    }
    if (!ChangeDirectory(folder) || !OpenProgram("Torvaniel.exe")) {
        const std::string reason = LastSystemError();
        ChangeDirectory(releaseFolder);
        ShowErrorMessageBox("Error", "The game could not be started: " + DisplayPath(game) + " (" +
                                         reason + ")");
        return;
    }
    QCoreApplication::quit();
}

namespace {

std::string LimitText(const PlayerSettings& settings) {
    if (settings.SpeedLimitBytes() == 0) {
        return "none";
    }
    return QString::number(settings.speedLimitMegabytes, 'f', 1).toStdString() + " MB/s";
}

std::string ProxyText(const PlayerSettings& settings) {
    switch (settings.proxy) {
    case PlayerSettings::Proxy::None:
        return "none";
    case PlayerSettings::Proxy::Manual:
        return settings.proxyHost + ":" + std::to_string(settings.proxyPort);
    case PlayerSettings::Proxy::System:
        break;
    }
    return "the system's";
}

} // namespace

void MainWindow::OpenSettings() {
    auto* dialog = new SettingsDialog(this, playerSettings, [this](const PlayerSettings& chosen) {
        ApplyPlayerSettings(chosen);
    });
    dialog->open();
}

void MainWindow::ApplyPlayerSettings(const PlayerSettings& settings) {
    std::string failure;
    if (!SavePlayerSettings(settings, failure)) {
        // They hold for this start all the same.
        Log("Could not save the settings in " + PlayerSettingsPath() + ": " + failure);
    }
    if (settings.SpeedLimitBytes() != playerSettings.SpeedLimitBytes()) {
        transferWorkers->SetLimit(settings.SpeedLimitBytes());
        Log("Download speed limit: " + LimitText(settings));
    }
    if (settings.proxy != playerSettings.proxy || settings.proxyHost != playerSettings.proxyHost ||
        settings.proxyPort != playerSettings.proxyPort) {
        ApplyProxy(settings);
        Log("Proxy: " + ProxyText(settings));
    }
    playerSettings = settings;
}
