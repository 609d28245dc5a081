/*
 * Drives the launcher's main window, theme, repaint pacing and settings dialog the way a player's
 * session would, and checks widgets, counters, files and log rows afterwards. Tests on the
 * WindowTest fixture get the window from Window(), whose first call builds it, so a file, stored
 * setting, translator or flag that the constructor must meet is put in place before that call.
 * Part of the state lies outside the window object, such as updateState, yieldCountdown and the
 * AppHolder singleton, and tests set it directly to pick a situation. Timers, queued clicks and
 * dialogs move only while an event loop runs, which is why the tests wait with qWait(), qWaitFor()
 * or exec() instead of plain sleeps where Qt has to act.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSpinBox>

#include <QAbstractButton>
#include <QLabel>
#include <QListView>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <regex>

#include "app/application.h"
#include "filelist/sha256.h"
#include "platform/process.h"
#include "platform/time.h"
#include "process/clock.h"
#include "process/playersettings.h"
#include "support/helperprocess.h"
#include "support/windowfixture.h"
#include "update/engine.h"
#include "window/patchnotes.h"
#include "window/repaintpacer.h"
#include "window/settingsdialog.h"

namespace {

// Marks every text looked up in the form's context, to show which are.
class MarkingTranslator : public QTranslator {
public:
    // For another context the result is a null string, which Qt takes as "no translation here" and
    // falls back to the source text. So "Play" looked up under "MainWindow" becomes "<Play>",
    // while the same word under another context stays "Play".
    QString translate(const char* context, const char* source, const char*, int) const override {
        return QString::fromLatin1(context) == "MainWindow"
                   ? QStringLiteral("<") + QString::fromUtf8(source) + QStringLiteral(">")
                   : QString();
    }
    // A QTranslator without a loaded catalogue counts as empty, and installTranslator() returns
    // early with false for an empty one. The texts here come from translate(), so the class has to
    // say it is not empty.
    bool isEmpty() const override { return false; }
};

} // namespace

TEST_F(WindowTest, FormWidgetsNamesParentsGeometryAndTexts) {
    MainWindow& window = Window();
    Ui_MainWindow& ui = *window.ui;
    EXPECT_EQ(window.objectName(), "MainWindow");
    EXPECT_EQ(window.windowTitle(), "Torvaniel Launcher");
    EXPECT_EQ(window.size(), QSize(733, 451));
    EXPECT_EQ(window.toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(window.tabShape(), QTabWidget::Rounded);
    EXPECT_EQ(window.sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(window.sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(window.centralWidget(), ui.centralWidget);

    // Two values switch a check off: a null parent skips the parent check, and QRect(), whose
    // width and height are 0, skips the geometry check. The tab pages use both, because QTabWidget
    // puts its pages into a stack of its own and sizes them itself.
    struct Expected {
        QWidget* widget;
        const char* name;
        const char* className;
        QWidget* parent;
        QRect geometry;
    } widgets[] = {
        {ui.centralWidget, "centralWidget", "QWidget", &window, QRect()},
        {ui.ProgressBar, "ProgressBar", "QProgressBar", ui.centralWidget, {10, 413, 638, 10}},
        {ui.StatusText, "StatusText", "QLabel", ui.centralWidget, {11, 425, 221, 16}},
        {ui.PercentageText, "PercentageText", "QLabel", ui.centralWidget, {230, 425, 418, 16}},
        {ui.Play, "Play", "QPushButton", ui.centralWidget, {651, 410, 71, 31}},
        {ui.TabControl, "TabControl", "QTabWidget", ui.centralWidget, {10, 10, 713, 401}},
        {ui.PatchNotesTabItem, "PatchNotesTabItem", "QWidget", nullptr, QRect()},
        {ui.WebView, "WebView", PATCH_NOTES_VIEW, ui.PatchNotesTabItem, {0, 0, 709, 375}},
        {ui.LogTabItem, "LogTabItem", "QWidget", nullptr, QRect()},
        {ui.LogListView, "LogListView", "QListView", ui.LogTabItem, {-1, -1, 709, 377}},
    };
    for (const Expected& e : widgets) {
        SCOPED_TRACE(e.name);
        // ASSERT rather than EXPECT, since the lines below dereference the pointer.
        ASSERT_NE(e.widget, nullptr);
        EXPECT_EQ(e.widget->objectName(), e.name);
        EXPECT_STREQ(e.widget->metaObject()->className(), e.className);
        if (e.parent != nullptr) {
            EXPECT_EQ(e.widget->parentWidget(), e.parent);
        }
        if (!e.geometry.isNull()) {
            EXPECT_EQ(e.widget->geometry(), e.geometry);
        }
    }
    // Created in the form's order: the central widget's children say so.
    QStringList order;
    // children() keeps the order in which the widgets were given their parent, and raise() or
    // lower() would move an entry as well. A child without a name would show up as an empty string
    // and fail the comparison too.
    for (QObject* child : ui.centralWidget->children()) {
        order << child->objectName();
    }
    EXPECT_EQ(order,
              QStringList({"ProgressBar", "StatusText", "PercentageText", "Play", "TabControl"}));

    EXPECT_EQ(ui.ProgressBar->minimum(), 0);
    // The range is in ten-thousandths, the unit that SetProgress() writes: a fraction of 0.5 is
    // the value 5000.
    EXPECT_EQ(ui.ProgressBar->maximum(), 10000);
    EXPECT_EQ(ui.ProgressBar->value(), 0);
    EXPECT_FALSE(ui.ProgressBar->isTextVisible());
    EXPECT_EQ(ui.StatusText->text(), "Status");
    EXPECT_EQ(ui.PercentageText->text(), "%");
    // 0x82 is Qt::AlignRight (0x02) together with Qt::AlignVCenter (0x80).
    EXPECT_EQ(int(ui.PercentageText->alignment()), 0x82);
    EXPECT_EQ(ui.StatusText->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    EXPECT_EQ(ui.Play->text(), "Play");
    EXPECT_FALSE(ui.Play->isEnabled());
    ASSERT_EQ(ui.TabControl->count(), 2);
    EXPECT_EQ(ui.TabControl->widget(0), ui.PatchNotesTabItem);
    EXPECT_EQ(ui.TabControl->widget(1), ui.LogTabItem);
    EXPECT_EQ(ui.TabControl->tabText(0), "Patch Notes");
    EXPECT_EQ(ui.TabControl->tabText(1), "Log");
    EXPECT_EQ(ui.TabControl->currentIndex(), 0);
    // isVisibleTo() asks whether the view would show if its page did. isVisible() would be false
    // here whatever the view's own state, because the window has not been shown.
    EXPECT_FALSE(ui.WebView->isVisibleTo(ui.PatchNotesTabItem));
}

TEST_F(WindowTest, FormTextsAreTranslatedInTheMainWindowContext) {
    MarkingTranslator translator;
    // The translator has to be in place before Window() builds the form, as the texts are looked
    // up then. It is taken out again before the checks, so the marks they find were set during the
    // building.
    QCoreApplication::installTranslator(&translator);
    MainWindow& window = Window();
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(window.windowTitle(), "<Torvaniel Launcher>");
    EXPECT_EQ(window.ui->StatusText->text(), "<Status>");
    EXPECT_EQ(window.ui->PercentageText->text(), "<%>");
    EXPECT_EQ(window.ui->Play->text(), "<Play>");
    EXPECT_EQ(window.ui->TabControl->tabText(0), "<Patch Notes>");
    EXPECT_EQ(window.ui->TabControl->tabText(1), "<Log>");
}

TEST_F(WindowTest, MetaObjectHasTwoPrivateSlotsAndNothingElse) {
    const QMetaObject* meta = Window().metaObject();
    EXPECT_STREQ(meta->className(), "MainWindow");
    // The counts include what the base classes declare, and the offsets tell where the class's own
    // entries start. Equal numbers mean no property of its own, and a difference of 2 below means
    // two methods of its own.
    EXPECT_EQ(meta->propertyCount(), meta->propertyOffset());
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 2);
    // The order counts: entry i is compared with the method at methodOffset() + i. The first name
    // has the on_object_signal form that Qt's connection by name looks for, and the second is
    // called by name through invokeMethod() in a later test, so renaming a slot can break callers
    // without a compile error.
    const char* slotSignatures[] = {"on_Play_clicked()", "Update()"};
    for (int i = 0; i < 2; ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        EXPECT_EQ(method.methodSignature(), slotSignatures[i]);
        EXPECT_EQ(method.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(method.access(), QMetaMethod::Private);
        EXPECT_EQ(method.parameterCount(), 0);
    }
}

TEST_F(WindowTest, ConstructorMovesToTheInstallFolderAndTakesTheLaunchersDigest) {
    MainWindow& window = Window();
    EXPECT_EQ(CurrentDirectory(), Release());
    EXPECT_EQ(launcherDigestAtStart, FileDigest(Release("TorvanielLauncher.exe")));
    // SHA-256 gives 32 bytes, hence 64 hex digits. Without this check the comparison above would
    // also pass if both digests were empty, which is what an unreadable launcher gives.
    EXPECT_EQ(launcherDigestAtStart.size(), 64u);

    // The constructor's line is still pending at this point; forcing the flush puts it into the
    // view's model without waiting for the batch interval.
    window.FlushLog(true);
    ASSERT_EQ(LogRows().size(), 1);
    const std::string line = LogRows()[0].toStdString();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] .*)"))) << line;
    // The stamp "[hh:mm:ss] " is 11 characters long: two brackets, eight characters of time and a
    // space. The pattern above has already shown that the line begins that way.
    EXPECT_EQ(line.substr(11), "Current directory after opening temporary application: " +
                                   dir_.Native("Game/TorvanielLauncher/Release"));

    // The singleton must point at this window's own widgets, so pointers are compared and not
    // names or contents.
    AppHolder& holder = AppHolder::Instance();
    EXPECT_EQ(holder.centralWidget, window.ui->centralWidget);
    EXPECT_EQ(holder.ProgressBar, window.ui->ProgressBar);
    EXPECT_EQ(holder.StatusText, window.ui->StatusText);
    EXPECT_EQ(holder.PercentageText, window.ui->PercentageText);
    EXPECT_EQ(holder.Play, window.ui->Play);
    EXPECT_EQ(holder.WebView, window.ui->WebView);
    EXPECT_EQ(holder.LogListView, window.ui->LogListView);

    EXPECT_TRUE(window.updateTimer.isActive());
    // An interval of 0 makes the timer fire each time the event loop has worked through its
    // pending events.
    EXPECT_EQ(window.updateTimer.interval(), 0);
    EXPECT_EQ(window.ui->LogListView->model(), window.logModel);
    EXPECT_EQ(window.ui->LogListView->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(window.ui->WebView->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_TRUE(window.windowFlags() & Qt::MSWindowsFixedSizeDialogHint);
    EXPECT_EQ(window.minimumSize(), QSize(733, 451));
    EXPECT_EQ(window.maximumSize(), QSize(733, 451));
    EXPECT_FALSE(window.windowIcon().isNull());
    // QIcon scales an image down but not up, so a 256 x 256 result needs a source image at least
    // that large.
    for (int size : {16, 32, 48, 64, 128, 256}) {
        EXPECT_EQ(window.windowIcon().pixmap(size, size).size(), QSize(size, size));
    }
    EXPECT_EQ(window.totalBytes, 0);
    EXPECT_EQ(window.downloadedBytes, 0);
    EXPECT_TRUE(window.downloadQueue.empty());
}

TEST_F(WindowTest, AnUnreadableLauncherLeavesTheDigestEmpty) {
    // The file has to go before Window() is called, because the constructor takes the digest.
    std::filesystem::remove(dir_.Native("Game/TorvanielLauncher/Release/TorvanielLauncher.exe"));
    Window();
    EXPECT_EQ(launcherDigestAtStart, "");
}

TEST_F(WindowTest, ARunningGameIsNoticedWhenTheWindowIsBuilt) {
    // The helper runs from a folder outside the install, so the window has to notice the game
    // wherever it was started from. Both the process and the flag below must be there before the
    // window is built.
    RunningHelper game(dir_.Native("elsewhere/Torvaniel.exe"));
    seeRunningGames_ = true;
    EXPECT_TRUE(Window().gameWasRunning);
}

TEST(Timestamp, TwoDigitsEachSeparatedByColons) {
    EXPECT_EQ(FormatTimeOfDay(9, 5, 3), "09:05:03");
    EXPECT_EQ(FormatTimeOfDay(0, 0, 0), "00:00:00");
    EXPECT_EQ(FormatTimeOfDay(23, 59, 59), "23:59:59");
    EXPECT_EQ(FormatTimeOfDay(12, 30, 10), "12:30:10");

    // The clock may tick between these calls, so each second from before to after is accepted. If
    // before is 09:05:03 and after is 09:05:04, either text passes, and a test that runs across a
    // second's edge does not fail.
    const std::time_t before = std::time(nullptr);
    const std::string now = TimestampText();
    const std::time_t after = std::time(nullptr);
    std::set<std::string> possible;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
#ifdef _WIN32
        // The Windows function takes the result first and the time second, the reverse of
        // localtime_r() below.
        localtime_s(&local, &t);
#else
        localtime_r(&t, &local);
#endif
        possible.insert(FormatTimeOfDay(local.tm_hour, local.tm_min, local.tm_sec));
    }
    EXPECT_EQ(possible.count(now), 1u) << now;
}

TEST_F(WindowTest, LogLinesArriveInBatchesNewestOnTop) {
    MainWindow& window = Window();
    // The first unforced flush has measured no time yet: nothing moves.
    window.FlushLog(false);
    EXPECT_EQ(LogRows().size(), 0);
    // The one pending line is the one the constructor logged about the current directory. It
    // counts in the row numbers below: 1 + 3 makes the 4 rows.
    ASSERT_EQ(window.pendingLogLines.size(), 1u);

    window.Log("A");
    window.Log("B");
    window.Log("C");
    window.FlushLog(false);
    EXPECT_EQ(LogRows().size(), 0);
    // Just over the 0.2 s that have to pass before an unforced flush moves the batch.
    SleepMilliseconds(210);
    window.FlushLog(false);
    ASSERT_EQ(LogRows().size(), 4);
    EXPECT_TRUE(LogRows()[0].endsWith("] C"));
    EXPECT_TRUE(LogRows()[1].endsWith("] B"));
    EXPECT_TRUE(LogRows()[2].endsWith("] A"));
    EXPECT_TRUE(LogRows()[3].contains("Current directory after opening"));
    EXPECT_TRUE(window.pendingLogLines.empty());
    // The measured time starts again from zero once a batch has moved, so the next lines wait a
    // full interval.
    EXPECT_EQ(window.logFlushElapsed, 0.0);

    // Time accumulates over calls: many short ones add up past 0.2 s.
    window.Log("D");
    // The elapsed time runs 80, 160, 240 ms: the first two calls stay under 200 ms and leave 4
    // rows, the third passes it and brings the fifth.
    for (int i = 0; i < 3; ++i) {
        SleepMilliseconds(80);
        window.FlushLog(false);
        EXPECT_EQ(LogRows().size(), i < 2 ? 4 : 5) << i;
    }
    EXPECT_TRUE(LogRows()[0].endsWith("] D"));

    // Forcing moves at once; forcing with nothing pending changes nothing.
    window.Log("E");
    window.FlushLog(true);
    EXPECT_TRUE(LogRows()[0].endsWith("] E"));
    const QStringList before = LogRows();
    // A partial interval is planted to show that a forced flush clears the measured time even when
    // it has no line to move.
    window.logFlushElapsed = 0.15;
    window.FlushLog(true);
    EXPECT_EQ(LogRows(), before);
    EXPECT_EQ(window.logFlushElapsed, 0.0);

    // Logged texts are UTF-8 for the view.
    window.Log("Deleted file: Game\\\xC3\xA5.dat");
    window.FlushLog(true);
    // The two bytes C3 A5 are one character in UTF-8. Read as Latin-1 they would become two, and
    // the row would not end with this text.
    EXPECT_TRUE(LogRows()[0].endsWith(QString::fromUtf8("Game\\\xC3\xA5.dat")));
}

TEST_F(WindowTest, SetProgressTruncatesToTenThousandthsUntilTeardown) {
    MainWindow& window = Window();
    // 0.99999 gives about 9999.9 and must stay 9999, and 0.00005 gives about 0.5 and must stay 0.
    // Rounding would turn them into 10000 and 1, so the bar would look full before the work is
    // done.
    const std::pair<float, int> cases[] = {
        {0.5f, 5000}, {0.99999f, 9999}, {1.0f, 10000}, {0.25f, 2500}, {0.00005f, 0}, {0.0f, 0},
    };
    for (const auto& [fraction, value] : cases) {
        window.SetProgress(fraction);
        EXPECT_EQ(window.ui->ProgressBar->value(), value) << fraction;
    }
    window.SetProgress(0.5f);
    // From here on SetProgress() must leave the bar alone. It stands at 5000 beforehand, so a
    // write of 0.75 would be seen as 7500.
    AppHolder::Instance().shuttingDown = true;
    window.SetProgress(0.75f);
    EXPECT_EQ(window.ui->ProgressBar->value(), 5000);
}

TEST_F(WindowTest, UpdateRunsContinuallyAndSleepsOnceEveryTwentyOneCalls) {
    updateState = FetchingList; // a run in progress, with no tick to run
    MainWindow& window = Window();
    // The timer drives Update from the event loop: the queued line shows.
    window.Log("queued");
    // Longer than the 0.2 s batch interval, so the timer's own calls flush without force. The two
    // rows are the constructor's line and "queued".
    QTest::qWait(300);
    EXPECT_EQ(window.logModel->rowCount(), 2);
    EXPECT_EQ(window.updateTimer.interval(), 0);

    // With the timer off, only the explicit calls below change the countdown, and the numbers can
    // be checked exactly.
    window.updateTimer.stop();
    // The slot is private, so it is called by name through the meta-object, which runs it directly
    // on the same thread. The ASSERT only leaves the lambda, not the test.
    auto update = [&] { ASSERT_TRUE(QMetaObject::invokeMethod(&window, "Update")); };
    yieldCountdown = 0;
    update(); // the first call sleeps
    EXPECT_EQ(yieldCountdown, 20);
    // One sleeping call sets the countdown to 20 and twenty more bring it to 0, which makes a
    // cycle of 21 calls.
    for (int i = 0; i < 20; ++i) {
        update();
    }
    EXPECT_EQ(yieldCountdown, 0);
    update(); // the 22nd sleeps again
    EXPECT_EQ(yieldCountdown, 20);

    // Inside the reconciliation's own event processing it does not process
    // events again, and neither sleeps nor counts.
    reconciling = true;
    // 30 is not a multiple of the 21-call cycle. If these calls did count, the countdown would go
    // from 20 to 0, back to 20 and end at 11; a round of 21 calls would end at 20 again and hide
    // it.
    for (int i = 0; i < 30; ++i) {
        update();
    }
    reconciling = false;
    EXPECT_EQ(yieldCountdown, 20);

    // Once the run is over the timer rests, and nothing sleeps or counts.
    updateState = Failed;
    update();
    EXPECT_EQ(yieldCountdown, 20);
    // An interval above 0 replaces the continual firing, so a finished run no longer keeps the
    // event loop busy.
    EXPECT_GT(window.updateTimer.interval(), 0);
}

TEST_F(WindowTest, PlayStartsTheGameFromItsFolderOnceAndQuits) {
    const std::string game = dir_.Native("Game/Torvaniel/Code/Current/Release/Torvaniel.exe");
    InstallHelper(game, "exit");
    MainWindow& window = Window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Disabled until the engine enables it.
    QTest::mouseClick(window.ui->Play, Qt::LeftButton);
    // Time for a wrongly started helper to leave its ".starts" file, which the next line looks
    // for.
    QTest::qWait(50);
    EXPECT_FALSE(std::filesystem::exists(game + ".starts"));

    window.ui->Play->setEnabled(true);
    // The click is queued so that it happens inside exec(): a quit requested before the loop runs
    // would have no effect, and exec() would then go on waiting.
    QTimer::singleShot(0, [&] { QTest::mouseClick(window.ui->Play, Qt::LeftButton); });
    // The code 7 differs from the 0 of a normal quit, so a missing quit ends as a failed check and
    // not as a test that hangs.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(7); }); // only if quit never came
    EXPECT_EQ(QCoreApplication::exec(), 0);

    // The game is a process of its own and may still be running when the launcher's loop ends, so
    // its record is read only once it has finished.
    const HelperRecord record = AwaitFinished(game);
    EXPECT_EQ(record.Get("cwd"), std::filesystem::path(game).parent_path().string());
    // Only the program's own name, so the game is started without arguments.
    EXPECT_EQ(record.Get("argc"), "1");
    // The helper leaves a line for a start, so exactly one line shows that a single click starts
    // the game once.
    EXPECT_EQ(dir_.Read("Game/Torvaniel/Code/Current/Release/Torvaniel.exe.starts"), "start\n");
    EXPECT_EQ(CurrentDirectory(), dir_.Path("Game\\Torvaniel\\Code\\Current\\Release"));
}

// A game that is not there (a first start with the server down) or does not
// start: a box says why, and the window stays.
TEST_F(WindowTest, PlayThatStartsNoGameSaysWhyAndStays) {
    const std::string game = dir_.Native("Game/Torvaniel/Code/Current/Release/Torvaniel.exe");
    // The order matters: the first case needs the game's file to be absent, and the second then
    // writes one that is no program. `says` is only the beginning of the message; the second ends
    // at "(" because the reason that follows is the system's own.
    const struct {
        const char* name;
        const char* bytes; // none: no game at all
        std::string says;
    } cases[] = {
        {"not installed", nullptr,
         "The game is not installed yet: " + game +
             " is missing. Start the launcher again once it can reach the update server."},
        {"no program", "not a program", "The game could not be started: " + game + " ("},
    };
    MainWindow& window = Window();
    window.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes != nullptr) {
            dir_.Write("Game/Torvaniel/Code/Current/Release/Torvaniel.exe", c.bytes);
        }
        // Set anew in each round, as a click on a disabled button does nothing.
        window.ui->Play->setEnabled(true);
        QString text;
        QTimer watcher;
        // The box is modal and holds up the mouseClick() below until it is closed. The timer still
        // fires in the box's own event loop, so it can read the text there and press the first
        // button; until a box is open the cast gives null and the tick does nothing.
        QObject::connect(&watcher, &QTimer::timeout, [&text] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                text = box->text();
                box->buttons().first()->click();
            }
        });
        watcher.start(20);
        bool quit = false;
        const QMetaObject::Connection quitting =
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&quit] { quit = true; });
        QTest::mouseClick(window.ui->Play, Qt::LeftButton);
        watcher.stop();
        // The lambda refers to this round's `quit`, which is gone after the round, so the
        // connection must not outlive it.
        QObject::disconnect(quitting);
        // rfind() with position 0 can match only at the start, so this is a "starts with" test. If
        // no box came up, the text is empty and the check fails.
        EXPECT_EQ(text.toStdString().rfind(c.says, 0), 0u) << text.toStdString();
        QTest::qWait(50);
        EXPECT_FALSE(quit);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(CurrentDirectory(), Release());
    }
}

TEST(Theme, FusionDarkPaletteAndStyleSheet) {
    ApplyTheme();
    const QString styleSheet = qApp->styleSheet();
    // With a style sheet the application style is the sheet's wrapper; the
    // style under it shows once the sheet is off.
    qApp->setStyleSheet(QString());
    EXPECT_EQ(QApplication::style()->objectName().toStdString(), "fusion");
    // Put back before the palette is read, so the colours are checked with the style sheet in
    // force as in the running launcher.
    qApp->setStyleSheet(styleSheet);
    const QPalette palette = QApplication::palette();
    // The rows mix the colour groups on purpose. Only the button colours are expected to differ
    // when disabled: 53 grey becomes 120 for the face, and white becomes 200 grey for its text,
    // while disabled plain text stays white.
    struct Row {
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
        QColor color;
    } rows[] = {
        {QPalette::Active, QPalette::Window, QColor(53, 53, 53)},
        {QPalette::Inactive, QPalette::WindowText, Qt::white},
        {QPalette::Active, QPalette::Base, QColor(25, 25, 25)},
        {QPalette::Active, QPalette::AlternateBase, QColor(53, 53, 53)},
        {QPalette::Active, QPalette::ToolTipBase, Qt::white},
        {QPalette::Active, QPalette::ToolTipText, Qt::white},
        {QPalette::Disabled, QPalette::Text, Qt::white},
        {QPalette::Active, QPalette::BrightText, Qt::red},
        {QPalette::Active, QPalette::Link, QColor(42, 130, 218)},
        {QPalette::Inactive, QPalette::Highlight, QColor(42, 130, 218)},
        {QPalette::Active, QPalette::HighlightedText, Qt::black},
        {QPalette::Active, QPalette::Button, QColor(53, 53, 53)},
        {QPalette::Active, QPalette::ButtonText, Qt::white},
        {QPalette::Disabled, QPalette::Button, QColor(120, 120, 120)},
        {QPalette::Disabled, QPalette::ButtonText, QColor(200, 200, 200)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(palette.color(row.group, row.role), row.color) << row.group << " " << row.role;
        EXPECT_EQ(palette.color(row.group, row.role).alpha(), 255);
    }
    EXPECT_EQ(styleSheet.toStdString(),
              "QToolTip { color: #ffffff; background-color: #2a82da; border: 1px solid white; } "
              "QProgressBar::chunk { width: 1.0px; }");
}

TEST(RepaintPacer, PutsOffAPaintThatComesTooSoonButNeverDropsIt) {
    // Paints are counted where the event arrives, so a paint that the pacer holds back does not
    // raise the number.
    struct Counting : QWidget {
        int paints = 0;
        void paintEvent(QPaintEvent*) override { ++paints; }
    } window;
    window.resize(100, 50);
    // In the screen's far corner, where no other test's window comes: a
    // window that covers it and goes is a paint of the system's own.
    window.move(1150, 950);
    new RepaintPacer(&window, 1); // one frame a second: "too soon" is plain
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.paints >= 1; }, 5000));
    // A whole frame without a paint, so that the next is the first of its
    // own: the system may paint the new window more than once (under Wine
    // beside other suites, a second or so after the first).
    for (int seen = -1, tries = 0; seen != window.paints && tries < 10; ++tries) {
        // Starting `seen` at -1 forces at least one round. A round lasts 1100 ms, longer than the
        // 1000 ms frame, and the loop ends once a round has brought no new paint, or after ten
        // rounds.
        seen = window.paints;
        QTest::qWait(1100);
    }

    const int before = window.paints;
    window.repaint(); // the first of the frame is painted at once
    EXPECT_EQ(window.paints, before + 1);
    window.repaint(); // too soon: put off, even though repaint() is synchronous
    // A second request while one is already put off: the two must come out as a single paint,
    // hence before + 2 and not before + 3.
    window.update();
    EXPECT_EQ(window.paints, before + 1);
    // ...and painted once, when the frame is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.paints == before + 2; }, 5000));
    // More than another whole frame, so a second late paint would have time to arrive and be
    // counted.
    QTest::qWait(1200);
    EXPECT_EQ(window.paints, before + 2);
}

// The settings dialog shows what is stored, is worked from the keyboard
// (each choice has its key), takes a proxy by hand only with a host, and
// what OK hands back is what the window keeps for the next start.
TEST_F(WindowTest, TheSettingsDialogTakesTheChoicesAndTheWindowKeepsThem) {
    PlayerSettings stored;
    stored.speedLimitMegabytes = 1.5;
    std::string failure;
    // Saved before the first Window() call, so the window starts out with these settings and the
    // dialog has something other than a default to show.
    ASSERT_TRUE(SavePlayerSettings(stored, failure)) << failure;
    Window().show();
    QTest::keyClick(Window().ui->Settings, Qt::Key_Space);
    SettingsDialog* dialog = nullptr;
    // The dialog is looked up afresh on each poll, as it may not exist yet when the key press
    // returns. It is found only as a child of the window.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            dialog = Window().findChild<SettingsDialog*>();
            return dialog != nullptr && dialog->isVisible();
        },
        5000));
    EXPECT_EQ(dialog->speedLimit->value(), 1.5);
    EXPECT_TRUE(dialog->systemProxy->isChecked());
    // Each choice has its key. (The keys go to the widgets themselves: which
    // window the system makes active is not this test's while other suites'
    // windows come and go.)
    EXPECT_EQ(dialog->systemProxy->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Y));
    EXPECT_EQ(dialog->noProxy->shortcut(), QKeySequence(Qt::ALT | Qt::Key_N));
    EXPECT_EQ(dialog->manualProxy->shortcut(), QKeySequence(Qt::ALT | Qt::Key_T));
    auto* limitLabel = qobject_cast<QLabel*>(
        qobject_cast<QFormLayout*>(dialog->speedLimit->parentWidget()->layout())
            ->labelForField(dialog->speedLimit));
    ASSERT_NE(limitLabel, nullptr);
    EXPECT_EQ(limitLabel->text(), "&Speed limit:");
    // A label takes no input itself: its "&S" key hands the focus to the buddy, so without a buddy
    // the key would do nothing.
    EXPECT_EQ(limitLabel->buddy(), dialog->speedLimit);
    QPushButton* ok = dialog->buttons->button(QDialogButtonBox::Ok);

    QTest::keyClick(dialog->manualProxy, Qt::Key_Space);
    EXPECT_TRUE(dialog->manualProxy->isChecked());
    EXPECT_TRUE(dialog->proxyHost->isEnabled());
    EXPECT_FALSE(ok->isEnabled()); // no host yet
    QTest::keyClicks(dialog->proxyHost, "proxy.school.example");
    EXPECT_TRUE(ok->isEnabled());
    dialog->proxyPort->setValue(3128);
    // Selecting the old text lets the typed "0" replace 1.5 instead of being inserted into it.
    dialog->speedLimit->selectAll();
    QTest::keyClicks(dialog->speedLimit, "0");
    // The spin box takes over the typed value on Return and passes the key on to the dialog, where
    // it presses the default button, OK.
    QTest::keyClick(dialog->speedLimit, Qt::Key_Return);
    // Once this holds, the dialog has gone from the window's children, so `dialog`, `ok` and
    // `limitLabel` must not be used below.
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return Window().findChild<SettingsDialog*>() == nullptr; }, 5000));

    // Read back from storage, not from the window, to show that the choices are there for the next
    // start. The comparison with playerSettings then shows that the running window took them over
    // as well.
    const PlayerSettings kept = LoadPlayerSettings();
    EXPECT_EQ(kept.speedLimitMegabytes, 0);
    EXPECT_EQ(kept.proxy, PlayerSettings::Proxy::Manual);
    EXPECT_EQ(kept.proxyHost, "proxy.school.example");
    EXPECT_EQ(kept.proxyPort, 3128);
    EXPECT_EQ(Window().playerSettings, kept);
    // A stored limit of 0 means no limit, which the workers must follow at once and the log words
    // as "none".
    EXPECT_FALSE(Window().transferWorkers->Limited());
    Window().FlushLog(true);
    const QStringList rows = LogRows();
    ASSERT_GE(rows.size(), 2);
    // The newest row is on top, so the proxy line in row 0 was logged after the speed limit in row
    // 1.
    EXPECT_TRUE(rows[0].endsWith("Proxy: proxy.school.example:3128")) << rows[0].toStdString();
    EXPECT_TRUE(rows[1].endsWith("Download speed limit: none")) << rows[1].toStdString();
}
