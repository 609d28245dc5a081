// Windows: the main window's task-bar button (ITaskbarList3, through the
// Qt-free TaskbarButton). Built by a native Windows build with Qt; the cross
// build here tests TaskbarButton alone.
#include "window/taskbarprogress.h"

#include <cstdint>

#include "platform/taskbar.h"
#include "process/appholder.h"
#include "window/mainwindow.h"

struct TaskbarProgress::Backend {
    std::unique_ptr<TaskbarButton> button;
};

namespace {

// The window's handle, asked for when needed: the window has none before
// it is first shown.
std::uintptr_t MainWindowHandle() {
    MainWindow* window = AppHolder::Instance().mainWindow;
    return window != nullptr ? static_cast<std::uintptr_t>(window->winId()) : 0;
}

} // namespace

TaskbarProgress::TaskbarProgress(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
TaskbarProgress::~TaskbarProgress() = default;

std::unique_ptr<TaskbarProgress> TaskbarProgress::Create() {
    auto backend = std::make_unique<Backend>();
    backend->button = TaskbarButton::Create();
    if (!backend->button) {
        return nullptr;
    }
    return std::unique_ptr<TaskbarProgress>(new TaskbarProgress(std::move(backend)));
}

void TaskbarProgress::SetProgressValue(int completed, int total) {
    if (const std::uintptr_t window = MainWindowHandle()) {
        backend_->button->SetProgress(window, static_cast<std::uint64_t>(completed),
                                      static_cast<std::uint64_t>(total));
    }
}

void TaskbarProgress::SetNoProgress() {
    if (const std::uintptr_t window = MainWindowHandle()) {
        backend_->button->ClearProgress(window);
    }
}
