// The one place through which the engine, the transfer clients and the
// reconciliation reach the application, the window and its widgets. It owns
// nothing: the application shell creates and deletes what it points to.
#pragma once

class QApplication;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QWidget;
class MainWindow;

struct AppHolder {
    QApplication* application = nullptr;
    MainWindow* mainWindow = nullptr;
    QWidget* centralWidget = nullptr;
    QWidget* WebView = nullptr; // the patch notes' view
    QListView* LogListView = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QLabel* StatusText = nullptr;
    QLabel* PercentageText = nullptr;
    QPushButton* Play = nullptr;
    // Set once, when the event loop has returned and teardown begins.
    bool shuttingDown = false;

    // Created on first use and never destroyed.
    static AppHolder& Instance();
};
