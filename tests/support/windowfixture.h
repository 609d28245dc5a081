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
#include <QStringListModel>
#include <QStyle>
#include <QStyleOptionButton>

#include <filesystem>
#include <memory>

#include "platform/filesystem.h"
#include "process/appholder.h"
#include "process/settings.h"
#include "support/httpserver.h"
#include "support/tempdir.h"
#include "update/engine.h"
#include "window/mainwindow.h"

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
        ASSERT_TRUE(ChangeDirectory(Release("LAUNCHER_TEMP_EXE_FOLDER1")));
        // The engine stays idle unless a test runs it (as a finished run).
        updateState = UpToDate;
    }

    void TearDown() override {
        AppHolder::Instance().shuttingDown = true;
        window_.reset();
        AppHolder::Instance().mainWindow = nullptr;
        AppHolder::Instance().shuttingDown = false;
        patchNotesUrl = savedPatchNotesUrl_;
        launcherDigestAtStart.clear();
        std::filesystem::current_path(savedDirectory_);
    }

    MainWindow& Window() {
        if (!window_) {
            window_ = std::make_unique<MainWindow>();
            AppHolder::Instance().mainWindow = window_.get();
        }
        return *window_;
    }

    // The Release folder (or a path below it) in the launcher's form.
    std::string Release(const std::string& relative = "") const {
        return dir_.Path("Game\\TorvanielLauncher\\Release" +
                         (relative.empty() ? "" : "\\" + relative));
    }

    QStringList LogRows() { return Window().logModel->stringList(); }

    // Every label's and button's text fits where its widget draws it, in the
    // widget's own font: a label's contents, a button's contents as the style
    // lays them out.
    void ExpectEveryTextFits() {
        for (QLabel* label : Window().findChildren<QLabel*>()) {
            const QFontMetrics metrics(label->font());
            const int margin = label->margin();
            const QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
            const QString text = label->text();
            EXPECT_LE(metrics.horizontalAdvance(text), room.width())
                << label->objectName().toStdString() << ": " << text.toStdString();
            EXPECT_LE(metrics.height(), room.height()) << label->objectName().toStdString();
        }
        for (QPushButton* button : Window().findChildren<QPushButton*>()) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            if (button->autoDefault() || button->isDefault()) {
                option.features |= QStyleOptionButton::AutoDefaultButton;
            }
            const QRect room =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            const QFontMetrics metrics(button->font());
            EXPECT_LE(metrics.horizontalAdvance(button->text()), room.width())
                << button->objectName().toStdString() << ": " << button->text().toStdString()
                << " in " << room.width() << " px, font " << button->font().pointSizeF() << " pt "
                << button->font().family().toStdString();
            EXPECT_LE(metrics.height(), room.height()) << button->objectName().toStdString();
        }
    }

    TempDir dir_;
    HttpServer server_;

private:
    std::unique_ptr<MainWindow> window_;
    std::filesystem::path savedDirectory_;
    std::string savedPatchNotesUrl_;
};
