// The patch notes' view of a build with the web engine.
#pragma once

#include <QWebEngineView>

#include "window/mainwindow.h"
#include "window/ui_mainwindow.h"

inline QWebEngineView* WebEngineOf(const MainWindow& window) {
    return qobject_cast<QWebEngineView*>(window.ui->WebView);
}
