/*
 * Checks the settings texts, the clock, the holder of the interface pointers and the message box.
 * The clock and the holder are shared single instances, so their tests depend on what has already
 * happened in the process; the clock test destroys its instance before and after. ShowMessageBox
 * blocks until the box is closed, so whatever closes it is arranged beforehand: a timer in one
 * test, a second thread in the other. The last test also needs the QApplication of the one before
 * to be gone.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <thread>

#include "platform/time.h"
#include "process/appholder.h"
#include "process/clock.h"
#include "process/messagebox.h"
#include "process/qtarguments.h"
#include "process/settings.h"

TEST(Settings, TextsAsBuilt) {
    EXPECT_EQ(fileListUrl, updateBaseUrl + "List.txt");
    EXPECT_EQ(updateBaseUrl.back(), '/');
    // Only the ending is compared; "/LatestVersion/" is 15 characters long. On a shorter text the
    // subtraction would wrap round and substr would throw.
    EXPECT_EQ(updateBaseUrl.substr(updateBaseUrl.size() - 15), "/LatestVersion/");
    EXPECT_EQ(patchNotesUrl.substr(patchNotesUrl.size() - 13), "/launcher.php");
    EXPECT_EQ(parentDirPrefix, "../");
    EXPECT_EQ(tempFolderPrefix, "LAUNCHER_TEMP_EXE_FOLDER");
    EXPECT_EQ(launcherDigestAtStart, "");
}

TEST(Clock, StartsAtZeroNeverGoesBackAndRestartsAfterDestroy) {
    // Drops a clock left by earlier code in this process; its base would be older than the reading
    // taken next.
    Clock::Destroy();
    const std::int64_t before = SteadyNanoseconds();
    Clock& clock = Clock::Instance();
    EXPECT_GE(clock.baseNanoseconds, before);
    EXPECT_EQ(&Clock::Instance(), &clock);
    double last = Clock::Seconds();
    EXPECT_GE(last, 0.0);
    EXPECT_LT(last, 1.0);
    for (int i = 0; i < 1000; ++i) {
        const double now = Clock::Seconds();
        // Equal readings are allowed, since two calls can fall on the same tick.
        EXPECT_GE(now, last);
        last = now;
    }
    SleepMilliseconds(20);
    EXPECT_GE(Clock::Seconds(), 0.02);
    // Copied because the reference is dead after Destroy. The bases are compared, not the
    // addresses, as a new clock may land in the same place.
    const std::int64_t firstBase = clock.baseNanoseconds;
    Clock::Destroy();
    EXPECT_GT(Clock::Instance().baseNanoseconds, firstBase);
    // The old clock had already passed 0.02 seconds, so a smaller value shows that counting began
    // again.
    EXPECT_LT(Clock::Seconds(), 0.02);
    Clock::Destroy();
}

// Holds only as long as nothing earlier in the process has filled the shared holder.
TEST(AppHolder, OneHolderAllEmptyAtFirst) {
    AppHolder& holder = AppHolder::Instance();
    EXPECT_EQ(&AppHolder::Instance(), &holder);
    EXPECT_EQ(holder.application, nullptr);
    EXPECT_EQ(holder.mainWindow, nullptr);
    EXPECT_EQ(holder.centralWidget, nullptr);
    EXPECT_EQ(holder.WebView, nullptr);
    EXPECT_EQ(holder.LogListView, nullptr);
    EXPECT_EQ(holder.ProgressBar, nullptr);
    EXPECT_EQ(holder.StatusText, nullptr);
    EXPECT_EQ(holder.PercentageText, nullptr);
    EXPECT_EQ(holder.Play, nullptr);
    EXPECT_FALSE(holder.shuttingDown);
}

TEST(ShowMessageBox, CaptionAndTextAreTheMessageWithOneOkButton) {
    QtArguments arguments;
    QApplication application(arguments.Count(), arguments.Values());
    // The line break, the backslashes and the two-byte UTF-8 letter must all arrive unchanged in
    // both caption and text.
    const std::string message = "Line one.\nC:\\X\\Other\\LAUNCHER_TEMP_EXE_FOLDER1 \xC3\xA5";
    bool seen = false;
    // Queued before the box opens and run by the box's own event loop. An ASSERT inside leaves
    // only the lambda, so seen tells the test whether the box was found.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), QString::fromUtf8(message.c_str()));
        EXPECT_EQ(box->text(), QString::fromUtf8(message.c_str()));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->standardButton(box->buttons().first()), QMessageBox::Ok);
        // Closes the box, which lets ShowMessageBox return.
        box->buttons().first()->click();
    });
    ShowMessageBox(message);
    EXPECT_TRUE(seen);
}

TEST(ShowMessageBox, WorksBeforeTheApplicationExistsAndClosesWithEnter) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
#ifdef _WIN32
    // The process id sets this box apart from those of other test processes on the same desktop.
    const std::string message = "Launcher box " + std::to_string(GetCurrentProcessId());
    // A person presses Enter on the box, found by its caption: the key
    // comes to the box's window as the keyboard's does.
    std::thread person([&] {
        // Widening byte by byte is enough because this message is plain ASCII.
        const std::wstring caption(message.begin(), message.end());
        HWND box = nullptr;
        // Up to 300 looks, 100 ms apart, give the box about 30 seconds to appear.
        for (int i = 0; i < 300 && box == nullptr; ++i) {
            box = FindWindowW(nullptr, caption.c_str());
            if (box == nullptr) {
                Sleep(100);
            }
        }
        ASSERT_NE(box, nullptr);
        Sleep(200); // shown, and its button has the focus
        // Posted, not sent, so the keys wait in the queue of the box's thread and are handled by
        // its event loop.
        PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0x001C0001);
        PostMessageW(box, WM_KEYUP, VK_RETURN, 0xC01C0001);
    });
#else
    const std::string message = "Launcher box " + std::to_string(getpid());
    // A person presses Enter on the box, found by its caption. The search
    // is tried afresh until it succeeds: xdotool gives up with BadWindow
    // when another test's window on the shared display goes away meanwhile.
    std::thread person([&] {
        // The ^ and $ demand the whole caption, so a box ending in 12 is not taken for one ending
        // in 123. Success exits at once with the focus on the box.
        const std::string find =
            "for try in $(seq 300); do xdotool search --onlyvisible --name '^" + message +
            "$' windowfocus --sync 2>/dev/null && exit 0; sleep 0.1; done; "
            "exit 1";
        EXPECT_EQ(std::system(find.c_str()), 0);
        // The key goes to whichever window has the focus, so this must follow the search.
        EXPECT_EQ(std::system("xdotool key Return"), 0);
    });
#endif
    ShowMessageBox(message);
    // The thread uses message by reference and must be joined before either is destroyed.
    person.join();
    // No application object may be left behind by a box shown without one.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}
