/*
 * Tells the desktop of progress by broadcasting a signal on the session bus. Both setters go
 * through Send, which builds a whole message each time, so no state is kept between calls.
 */
#include "window/taskbarprogress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace {

// The desktop entry a desktop matches the signal against.
const char* const kApplicationUri = "application://TorvanielLauncher.desktop";
const char* const kObjectPath = "/com/canonical/unity/launcherentry/TorvanielLauncher";
const char* const kInterface = "com.canonical.Unity.LauncherEntry";

void Send(double progress, bool visible) {
    QDBusMessage message = QDBusMessage::createSignal(kObjectPath, kInterface, "Update");
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), progress);
    properties.insert(QStringLiteral("progress-visible"), visible);
    message << QString::fromLatin1(kApplicationUri) << properties;
    QDBusConnection::sessionBus().send(message);
}

} // namespace

// The session bus is the process's own; nothing to keep.
struct TaskbarProgress::Backend {};

TaskbarProgress::TaskbarProgress(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
// Defined here, where Backend is complete, as unique_ptr needs to delete it.
TaskbarProgress::~TaskbarProgress() = default;

std::unique_ptr<TaskbarProgress> TaskbarProgress::Create() {
    if (!QDBusConnection::sessionBus().isConnected()) {
        return nullptr;
    }
    // The constructor is private, so make_unique could not reach it.
    return std::unique_ptr<TaskbarProgress>(new TaskbarProgress(std::make_unique<Backend>()));
}

void TaskbarProgress::SetProgressValue(int completed, int total) {
    // The cast comes before the division, or 3 of 4 would give 0 instead of 0.75; a total of 0 or
    // less shows an empty bar.
    Send(total > 0 ? static_cast<double>(completed) / total : 0.0, true);
}

void TaskbarProgress::SetNoProgress() {
    Send(0.0, false);
}
