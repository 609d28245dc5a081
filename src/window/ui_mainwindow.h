// The main window's form: ten widgets at fixed places in a fixed-size
// window, no layouts, and the Settings, Pause and "Check files" buttons in
// the tab bar's corner.
#pragma once

#include <memory>

#include "window/patchnotes.h"

class MainWindow;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QWidget;

struct Ui_MainWindow {
    QWidget* centralWidget = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QLabel* StatusText = nullptr;
    QLabel* PercentageText = nullptr;
    QPushButton* Play = nullptr;
    QTabWidget* TabControl = nullptr;
    QWidget* PatchNotesTabItem = nullptr;
    // The patch notes' view, and its widget.
    std::unique_ptr<PatchNotesView> PatchNotes;
    QWidget* WebView = nullptr;
    QWidget* LogTabItem = nullptr;
    QListView* LogListView = nullptr;
    // Reads every file again on the player's request; the tab control places
    // it, right of the tabs.
    QPushButton* CheckFiles = nullptr;
    // Pauses and resumes the downloads; beside Check files, in the tab
    // control's corner, which holds the two.
    QPushButton* Pause = nullptr;
    // Opens the player's settings (the speed limit, the proxy); first in
    // the corner.
    QPushButton* Settings = nullptr;
    QWidget* CornerButtons = nullptr;

    // Builds the form on the window; the widgets belong to it through their
    // parents, so freeing this structure frees no widget.
    void setupUi(MainWindow* window);
};
