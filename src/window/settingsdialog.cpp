/*
 * Builds a dialog from a given PlayerSettings and hands a new one to a callback when OK is
 * pressed; Cancel calls nothing back. The constructor makes the widgets, fills them, and only then
 * connects them to Follow, which keeps the host, the port and OK in step with the chosen proxy. On
 * OK, Chosen reads the widgets, so until then the choice lives in them alone.
 */
#include "window/settingsdialog.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

SettingsDialog::SettingsDialog(QWidget* parent, const PlayerSettings& settings,
                               std::function<void(const PlayerSettings&)> accepted)
    : QDialog(parent) {
    setObjectName(QStringLiteral("SettingsDialog"));
    setWindowTitle(QStringLiteral("Settings"));
    // The dialog deletes itself once closed, so it must be made with new, and no plain pointer to
    // it may be used after that.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* download = new QGroupBox(QStringLiteral("Download"), this);
    auto* downloadForm = new QFormLayout(download);
    speedLimit = new QDoubleSpinBox(download);
    speedLimit->setObjectName(QStringLiteral("SpeedLimit"));
    speedLimit->setRange(0, kMostSpeedLimitMegabytes);
    speedLimit->setDecimals(1);
    speedLimit->setSingleStep(0.5);
    speedLimit->setSuffix(QStringLiteral(" MB/s"));
    // 0 is no limit, and says so.
    speedLimit->setSpecialValueText(QStringLiteral("No limit"));
    // Set after the range and the decimals, because the box fits a value to those it has at that
    // moment: 2.34 becomes 2.3, and a limit above the range becomes its top.
    speedLimit->setValue(settings.speedLimitMegabytes);
    downloadForm->addRow(QStringLiteral("&Speed limit:"), speedLimit);

    auto* proxy = new QGroupBox(QStringLiteral("Proxy"), this);
    auto* proxyLayout = new QVBoxLayout(proxy);
    // The three buttons exclude one another because they share the parent proxy; one with another
    // parent would drop out of the group.
    systemProxy = new QRadioButton(QStringLiteral("Use the s&ystem's proxy settings"), proxy);
    noProxy = new QRadioButton(QStringLiteral("&No proxy"), proxy);
    manualProxy = new QRadioButton(QStringLiteral("&This proxy:"), proxy);
    proxyHost = new QLineEdit(QString::fromStdString(settings.proxyHost), proxy);
    proxyHost->setObjectName(QStringLiteral("ProxyHost"));
    proxyHost->setPlaceholderText(QStringLiteral("host"));
    // A host name or an address, nothing else: the port has its own box.
    proxyHost->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Za-z0-9.\\-:\\[\\]]*")), proxyHost));
    proxyPort = new QSpinBox(proxy);
    proxyPort->setObjectName(QStringLiteral("ProxyPort"));
    proxyPort->setRange(1, 65535);
    // A stored port of 0 shows as 8080; the range would otherwise turn it into 1.
    proxyPort->setValue(settings.proxyPort > 0 ? settings.proxyPort : 8080);
    auto* manualRow = new QHBoxLayout;
    manualRow->addWidget(manualProxy);
    manualRow->addWidget(proxyHost, 1);
    manualRow->addWidget(new QLabel(QStringLiteral("Port:"), proxy));
    manualRow->addWidget(proxyPort);
    proxyLayout->addWidget(systemProxy);
    proxyLayout->addWidget(noProxy);
    proxyLayout->addLayout(manualRow);
    switch (settings.proxy) {
    case PlayerSettings::Proxy::System:
        systemProxy->setChecked(true);
        break;
    case PlayerSettings::Proxy::None:
        noProxy->setChecked(true);
        break;
    case PlayerSettings::Proxy::Manual:
        manualProxy->setChecked(true);
        break;
    }

    // Where they are kept, for a player who looks for them.
    auto* where = new QLabel(
        QStringLiteral("Kept for you in %1").arg(QString::fromStdString(PlayerSettingsPath())),
        this);
    where->setWordWrap(true);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, [this, accepted = std::move(accepted)] {
        // The callback runs before accept() closes the dialog, while the widgets still hold the
        // choice.
        accepted(Chosen());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(download);
    layout->addWidget(proxy);
    layout->addWidget(where);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    for (QRadioButton* button : {systemProxy, noProxy, manualProxy}) {
        connect(button, &QRadioButton::toggled, this, &SettingsDialog::Follow);
    }
    connect(proxyHost, &QLineEdit::textChanged, this, &SettingsDialog::Follow);
    // The buttons were checked before their signals were connected, so the first state has to be
    // worked out by hand. Follow also uses the OK button, which must exist by now.
    Follow();
    speedLimit->setFocus();
}

void SettingsDialog::Follow() {
    const bool manual = manualProxy->isChecked();
    proxyHost->setEnabled(manual);
    proxyPort->setEnabled(manual);
    // Trimmed as in Chosen, so a host of blanks alone cannot be accepted and come back empty.
    buttons->button(QDialogButtonBox::Ok)
        ->setEnabled(!manual || !proxyHost->text().trimmed().isEmpty());
}

// Starts from a fresh PlayerSettings, not the one the dialog was given: a field not copied here
// comes back with its default. That is how the system's proxy is told, and why a host typed before
// switching to another choice is not handed back.
PlayerSettings SettingsDialog::Chosen() const {
    PlayerSettings chosen;
    chosen.speedLimitMegabytes = speedLimit->value();
    if (noProxy->isChecked()) {
        chosen.proxy = PlayerSettings::Proxy::None;
    } else if (manualProxy->isChecked()) {
        chosen.proxy = PlayerSettings::Proxy::Manual;
        chosen.proxyHost = proxyHost->text().trimmed().toStdString();
        chosen.proxyPort = proxyPort->value();
    }
    return chosen;
}
