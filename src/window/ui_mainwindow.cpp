/*
 * Builds the window's widgets in one pass, from the central widget outward, and keeps a pointer to
 * each in the structure. Every widget gets its object name as it is made, because the last step,
 * connectSlotsByName, finds widgets by those names among the window's descendants. Texts are set
 * together near the end, once the widgets and tabs they belong to exist.
 */
#include "window/ui_mainwindow.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>

#include "window/mainwindow.h"

namespace {

// Looks the text up in the "MainWindow" context; with no translation installed, Qt returns the
// text itself.
QString Translated(const char* text) {
    return QCoreApplication::translate("MainWindow", text, nullptr);
}

} // namespace

// The window must not be null. Call this once for a window: another call would make a second set
// of widgets and overwrite the pointers to the first.
void Ui_MainWindow::setupUi(MainWindow* window) {
    if (window->objectName().isEmpty()) {
        window->setObjectName(QStringLiteral("MainWindow"));
    }
    // The positions below are counted for this size: the tab control ends at 10 + 713 = 723 and
    // the lowest widgets at 441, which leaves 10 pixels at the right and at the bottom.
    window->resize(733, 451);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(policy);
    window->setToolButtonStyle(Qt::ToolButtonIconOnly);
    window->setTabShape(QTabWidget::Rounded);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    ProgressBar = new QProgressBar(centralWidget);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setGeometry(QRect(10, 413, 638, 10));
    // The bar counts in steps of 1/10000, so a value of 2500 fills a quarter of it.
    ProgressBar->setMaximum(10000);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);

    StatusText = new QLabel(centralWidget);
    StatusText->setObjectName(QStringLiteral("StatusText"));
    StatusText->setGeometry(QRect(11, 425, 221, 16));

    PercentageText = new QLabel(centralWidget);
    PercentageText->setObjectName(QStringLiteral("PercentageText"));
    // Ends at 230 + 418 = 648, where the progress bar ends too (10 + 638); aligned right, the text
    // stays under the bar's end.
    PercentageText->setGeometry(QRect(230, 425, 418, 16));
    PercentageText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    Play = new QPushButton(centralWidget);
    Play->setObjectName(QStringLiteral("Play"));
    Play->setGeometry(QRect(651, 410, 71, 31));
    Play->setEnabled(false);

    TabControl = new QTabWidget(centralWidget);
    TabControl->setObjectName(QStringLiteral("TabControl"));
    TabControl->setGeometry(QRect(10, 10, 713, 401));

    // Made without a parent: addTab below hands the page to the tab control, which owns it from
    // then on.
    PatchNotesTabItem = new QWidget();
    PatchNotesTabItem->setObjectName(QStringLiteral("PatchNotesTabItem"));

    PatchNotes = MakePatchNotesView(PatchNotesTabItem);
    WebView = PatchNotes->Widget();
    WebView->setObjectName(QStringLiteral("WebView"));
    WebView->setGeometry(QRect(0, 0, 709, 375));
    // Hidden explicitly, so showing the window does not show it; it appears only after a call that
    // makes it visible.
    WebView->setVisible(false);
    TabControl->addTab(PatchNotesTabItem, QString());

    LogTabItem = new QWidget();
    LogTabItem->setObjectName(QStringLiteral("LogTabItem"));

    LogListView = new QListView(LogTabItem);
    LogListView->setObjectName(QStringLiteral("LogListView"));
    // One pixel left of and above its page, and two taller than the web view.
    LogListView->setGeometry(QRect(-1, -1, 709, 377));
    TabControl->addTab(LogTabItem, QString());

    CornerButtons = new QWidget(TabControl);
    CornerButtons->setObjectName(QStringLiteral("CornerButtons"));
    auto* corner = new QHBoxLayout(CornerButtons);
    corner->setContentsMargins(0, 0, 0, 0);
    corner->setSpacing(0);
    // The layout places the buttons in the order they are added: Settings, Pause, CheckFiles from
    // the left in a left-to-right locale. Settings alone starts enabled.
    Settings = new QPushButton(CornerButtons);
    Settings->setObjectName(QStringLiteral("Settings"));
    Settings->setFlat(true);
    corner->addWidget(Settings);
    Pause = new QPushButton(CornerButtons);
    Pause->setObjectName(QStringLiteral("Pause"));
    Pause->setFlat(true);
    Pause->setEnabled(false);
    corner->addWidget(Pause);
    CheckFiles = new QPushButton(CornerButtons);
    CheckFiles->setObjectName(QStringLiteral("CheckFiles"));
    CheckFiles->setFlat(true);
    CheckFiles->setEnabled(false);
    corner->addWidget(CheckFiles);
    TabControl->setCornerWidget(CornerButtons, Qt::TopRightCorner);

    window->setCentralWidget(centralWidget);

    window->setWindowTitle(Translated("Torvaniel Launcher"));
    StatusText->setText(Translated("Status"));
    PercentageText->setText(Translated("%"));
    Play->setText(Translated("Play"));
    CheckFiles->setText(Translated("Check files"));
    Pause->setText(Translated("Pause"));
    Settings->setText(Translated("Settings"));
    // The tabs were added without titles; indexOf finds each by its page, so these lines hold
    // whatever the order of the tabs.
    TabControl->setTabText(TabControl->indexOf(PatchNotesTabItem), Translated("Patch Notes"));
    TabControl->setTabText(TabControl->indexOf(LogTabItem), Translated("Log"));

    TabControl->setCurrentIndex(0);

    // Play's clicked() reaches on_Play_clicked through its name, and only so.
    QMetaObject::connectSlotsByName(window);
}
