// Windows: the progress on a window's task-bar button, through the shell's
// ITaskbarList3. The Qt-free half of the window's task-bar progress (see
// window/taskbarprogress.h), built on Windows only.
#pragma once

#include <cstdint>
#include <memory>

struct ITaskbarList3;

class TaskbarButton {
public:
    // Null when the shell offers no task-bar list.
    static std::unique_ptr<TaskbarButton> Create();
    ~TaskbarButton();
    TaskbarButton(const TaskbarButton&) = delete;
    TaskbarButton& operator=(const TaskbarButton&) = delete;

    // The window is an HWND; false when the shell refused.
    bool SetProgress(std::uintptr_t window, std::uint64_t completed, std::uint64_t total);
    bool ClearProgress(std::uintptr_t window);

private:
    TaskbarButton(ITaskbarList3* list, bool uninitialize);
    ITaskbarList3* list_;
    bool uninitialize_; // this object's COM initialization to undo
};
