// The player's settings, in a small dialog reached from the window's
// Settings button: the download speed limit and the proxy. It shows the
// settings it is given and, when the player presses OK, hands back what the
// player chose; the window stores and applies them.
#pragma once

#include <QDialog>

#include <functional>

#include "process/playersettings.h"

class QDialogButtonBox;
class QDoubleSpinBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;

class SettingsDialog : public QDialog {
public:
    SettingsDialog(QWidget* parent, const PlayerSettings& settings,
                   std::function<void(const PlayerSettings&)> accepted);

    PlayerSettings Chosen() const;

    // For the tests, which press and type as a player does.
    QDoubleSpinBox* speedLimit = nullptr;
    QRadioButton* systemProxy = nullptr;
    QRadioButton* noProxy = nullptr;
    QRadioButton* manualProxy = nullptr;
    QLineEdit* proxyHost = nullptr;
    QSpinBox* proxyPort = nullptr;
    QDialogButtonBox* buttons = nullptr;

private:
    // The proxy named by hand takes its host and port only when chosen, and
    // OK only once it has a host.
    void Follow();
};
