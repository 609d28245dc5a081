/*
 * Drives the window's progress and checks where it shows: as signals on the session bus and in the
 * window's own bar. The listener turns each matching bus signal into a Qt signal that a QSignalSpy
 * records, so a test calls SetProgress, waits on the spy and reads the recorded properties. One
 * suite needs a session bus and the other needs its absence, so the two aliases give one fixture
 * two suite names.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QVariantMap>

#include "support/windowfixture.h"
#include "window/taskbarprogress.h"

// Listens on the session bus for what the launcher tells the desktop.
class LauncherEntryListener : public QObject {
    Q_OBJECT

public:
    LauncherEntryListener() {
        // An empty service and path match signals from any sender and object.
        connected = QDBusConnection::sessionBus().connect(
            QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
            QStringLiteral("Update"), this, SLOT(OnUpdate(QString, QVariantMap)));
    }
    bool connected = false;

signals:
    void Received(QString application, QVariantMap properties);

private slots:
    void OnUpdate(const QString& application, const QVariantMap& properties) {
        emit Received(application, properties);
    }
};

using TaskbarBus = WindowTest;
using TaskbarNoBus = WindowTest;

TEST_F(TaskbarBus, ProgressGoesToTheLauncherEntryAndZeroTakesItOff) {
    LauncherEntryListener listener;
    ASSERT_TRUE(listener.connected);
    QSignalSpy received(&listener, &LauncherEntryListener::Received);
    MainWindow& window = Window();
    ASSERT_NE(window.taskbarList, nullptr);

    window.SetProgress(0.5f);
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(received[0][0].toString(), "application://TorvanielLauncher.desktop");
    QVariantMap properties = received[0][1].toMap();
    EXPECT_DOUBLE_EQ(properties.value("progress").toDouble(), 0.5);
    EXPECT_TRUE(properties.value("progress-visible").toBool());

    received.clear();
    // The value is cut, not rounded, to ten-thousandths: 0.99999 arrives as 0.9999, where rounding
    // would give 1.0.
    window.SetProgress(0.99999f);
    ASSERT_TRUE(received.wait(5000));
    EXPECT_DOUBLE_EQ(received[0][1].toMap().value("progress").toDouble(), 0.9999);

    // Zero sets the value and then removes the indicator.
    received.clear();
    window.SetProgress(0.0f);
    // One wait may return after the first of the two signals; a timeout ends the loop, and the
    // size check then fails.
    while (received.size() < 2 && received.wait(5000)) {
    }
    ASSERT_EQ(received.size(), 2);
    EXPECT_DOUBLE_EQ(received[0][1].toMap().value("progress").toDouble(), 0.0);
    EXPECT_TRUE(received[0][1].toMap().value("progress-visible").toBool());
    EXPECT_FALSE(received[1][1].toMap().value("progress-visible").toBool());

    // Nothing once teardown has begun.
    received.clear();
    // CloseWindow in TearDown sets this flag back to false.
    AppHolder::Instance().shuttingDown = true;
    window.SetProgress(0.75f);
    EXPECT_FALSE(received.wait(300));
}

TEST_F(TaskbarNoBus, WithoutASessionBusOnlyTheBarShowsProgress) {
    EXPECT_EQ(TaskbarProgress::Create(), nullptr);
    MainWindow& window = Window();
    EXPECT_EQ(window.taskbarList, nullptr);
    window.SetProgress(0.5f);
    EXPECT_EQ(window.ui->ProgressBar->value(), 5000);
}

#include "taskbar_test.moc"
