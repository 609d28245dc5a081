// An install tree with the window's process inside a temporary copy of the
// launcher, as a player's start leaves it, and the patch notes served on
// loopback.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSettings>
#include <QStringListModel>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/filesystem.h"
#include "process/appholder.h"
#include "process/playersettings.h"
#include "process/settings.h"
#include "support/httpserver.h"
#include "support/tempdir.h"
#include "update/engine.h"
#include "window/mainwindow.h"
#include "window/textfit.h"

// Test output shows Qt texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

class WindowTest : public ::testing::Test {
public:
    void SetUp() override {
        savedDirectory_ = std::filesystem::current_path();
        savedPatchNotesUrl_ = patchNotesUrl;
        dir_.Write("Game/TorvanielLauncher/Release/TorvanielLauncher.exe", "installed launcher");
        dir_.MakeDir("Game/TorvanielLauncher/Release/LAUNCHER_TEMP_EXE_FOLDER1");
        server_.Serve("/launcher.php", "text/html; charset=utf-8",
                      "<html><body><h1>Patch notes</h1></body></html>");
        patchNotesUrl = server_.Origin() + "/launcher.php";
        // The player's settings are the test's own, never the account's;
        // and no proxy: the system's is the account's too (on Windows the
        // proxy tests set it for the account while other suites run).
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           QString::fromStdString(dir_.Native("settings")));
        PlayerSettings direct;
        direct.proxy = PlayerSettings::Proxy::None;
        std::string failure;
        ASSERT_TRUE(SavePlayerSettings(direct, failure)) << failure;
        ASSERT_TRUE(ChangeDirectory(Release("LAUNCHER_TEMP_EXE_FOLDER1")));
        // The engine stays idle unless a test runs it (as a finished run).
        updateState = UpToDate;
    }

    void TearDown() override {
        CloseWindow();
        patchNotesUrl = savedPatchNotesUrl_;
        launcherDigestAtStart.clear();
        std::filesystem::current_path(savedDirectory_);
    }

    // As the player closes it; the next Window() is a new start's.
    void CloseWindow() {
        AppHolder::Instance().shuttingDown = true;
        window_.reset();
        AppHolder::Instance().mainWindow = nullptr;
        AppHolder::Instance().shuttingDown = false;
    }

    MainWindow& Window() {
        if (!window_) {
            window_ = std::make_unique<MainWindow>();
            AppHolder::Instance().mainWindow = window_.get();
            // Other tests' games and launchers run beside this one (CTest
            // runs them in parallel) and would count as a running game; a
            // test that wants one says so.
            if (!seeRunningGames_) {
                window_->gameWasRunning = false;
            }
        }
        return *window_;
    }

    // The Release folder (or a path below it) in the launcher's form.
    std::string Release(const std::string& relative = "") const {
        return dir_.Path("Game\\TorvanielLauncher\\Release" +
                         (relative.empty() ? "" : "\\" + relative));
    }

    QStringList LogRows() { return Window().logModel->stringList(); }

    // Every label's and button's text fits, in its widget's own font, where
    // the widget draws it (TextRoom: a label's contents, a button's contents
    // as the style lays them out).
    void ExpectEveryTextFits() {
        std::vector<std::pair<QWidget*, QString>> texts;
        for (QLabel* label : Window().findChildren<QLabel*>()) {
            texts.emplace_back(label, label->text());
        }
        for (QPushButton* button : Window().findChildren<QPushButton*>()) {
            texts.emplace_back(button, button->text());
        }
        for (const auto& [widget, text] : texts) {
            const QFontMetrics metrics(widget->font());
            const QRect room = TextRoom(*widget);
            EXPECT_LE(metrics.horizontalAdvance(text), room.width())
                << widget->objectName().toStdString() << ": " << text.toStdString() << " in "
                << room.width() << " px, font " << widget->font().pointSizeF() << " pt "
                << widget->font().family().toStdString();
            EXPECT_LE(metrics.height(), room.height()) << widget->objectName().toStdString();
        }
    }

    TempDir dir_;
    HttpServer server_;
    bool seeRunningGames_ = false; // what the window finds, as it finds it

private:
    std::unique_ptr<MainWindow> window_;
    std::filesystem::path savedDirectory_;
    std::string savedPatchNotesUrl_;
};
