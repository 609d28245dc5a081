#include "app/application.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleFactory>

#include "app/relaunch.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "process/clock.h"
#include "process/messagebox.h"
#include "process/qtarguments.h"
#include "process/settings.h"
#include "window/mainwindow.h"
#include "window/patchnotes.h"

namespace {

// Measured: the window with its web engine fails below 64; the rest of a
// run (15 transfers, the digest threads, the record) needs a margin above.
constexpr long long kLeastOpenFiles = 256;

} // namespace

void ApplyTheme() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(53, 53, 53));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(25, 25, 25));
    palette.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Link, QColor(42, 130, 218));
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Button, QColor(53, 53, 53));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(200, 200, 200));
    QApplication::setPalette(palette);
    qApp->setStyleSheet(QStringLiteral("QToolTip { color: #ffffff; background-color: #2a82da; "
                                       "border: 1px solid white; } QProgressBar::chunk { width: "
                                       "1.0px; }"));
}

void PrepareApplication() {
    // Keeps the fixed layout in proportion on scaled displays.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#ifdef Q_OS_WIN
    // At the factor the player set (125 %, 150 %): rounded, as Qt 5 does by
    // default, 150 % would draw the window at 200 %, past the edge of a
    // small screen. (X11 derives its factor from the monitor's reported
    // size, often a little off: there it stays rounded.)
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    PreparePatchNotes();
}

void RunApplication(AppHolder& holder) {
    PrepareApplication();
    QtArguments arguments;
    holder.application = new QApplication(arguments.Count(), arguments.Values());
    ApplyTheme();
    holder.mainWindow = new MainWindow();
    holder.mainWindow->show();
    QApplication::exec();
    holder.mainWindow->SettleRecord();

    holder.shuttingDown = true;
    delete holder.mainWindow;
    holder.mainWindow = nullptr;
    delete holder.application;
    holder.application = nullptr;
}

int LauncherMain() {
    const std::string cwd = CurrentDirectory();
    if (!Contains(cwd, tempFolderPrefix)) {
        const std::string failure = RelaunchFromTempCopy();
        if (failure.empty()) {
            return 0;
        }
        // A start that shows nothing and ends well would hide a full disk.
        ShowErrorMessageBox("Error", "TorvanielLauncher could not start: " + failure);
        return 1;
    }
    if (!Contains(cwd, "Game/TorvanielLauncher/Release") &&
        !Contains(cwd, "Game\\TorvanielLauncher\\Release")) {
        ShowMessageBox("TorvanielLauncher was not started in a correct directory, it should be "
                       "started in: " +
                       DisplayPath("Game\\TorvanielLauncher\\Release") + ". It was started in:\n" +
                       DisplayPath(cwd));
        return 0;
    }
    // The web engine alone holds dozens of files open, and the transfers,
    // the digests and the record more: with too few, it dies at start with
    // nothing shown.
    const long long openFiles = RaiseOpenFileLimit();
    if (openFiles >= 0 && openFiles < kLeastOpenFiles) {
        ShowErrorMessageBox("Error", "TorvanielLauncher could not start: the system lets it open " +
                                         std::to_string(openFiles) +
                                         " files at once, and it needs " +
                                         std::to_string(kLeastOpenFiles) + ".");
        return 1;
    }
    // The copy claims its folder for as long as it runs, so that no later
    // start clears it; then it makes sure the folder is still the one it was
    // started in (a start of an older launcher may have cleared it first).
    const FolderLock claim(cwd, FolderLock::Kind::InUse);
    if (!claim.Held() || !Equals(CurrentDirectory(), cwd)) {
        ShowErrorMessageBox("Error", "TorvanielLauncher could not start: its directory " +
                                         DisplayPath(cwd) + " was removed. Start it again.");
        return 1;
    }
    {
        // The start that made this copy holds the install folder's turn until
        // it has ended, and so does every start after it until its copy runs:
        // one copy at a time stops the others, so two copies started together
        // never stop each other.
        const FolderLock turn(ParentPath(cwd, 1), FolderLock::Kind::Turn);
        StopOtherLauncherInstances();
    }
    Clock::Instance();
    RunApplication(AppHolder::Instance());
    Clock::Destroy();
    return 0;
}
