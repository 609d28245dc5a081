// The progress shown on the launcher's button in the desktop's task bar or
// dock. On Linux this is the launcher-entry signal on the session bus; on
// Windows, ITaskbarList3 on the main window's button.
#pragma once

#include <memory>

class TaskbarProgress {
public:
    // Null when there is nothing to tell (no session bus, no task bar).
    static std::unique_ptr<TaskbarProgress> Create();
    ~TaskbarProgress();

    // Shows completed out of total on the button.
    void SetProgressValue(int completed, int total);
    // Takes the progress indicator off the button.
    void SetNoProgress();

private:
    struct Backend; // the system's side, in the implementation's file
    explicit TaskbarProgress(std::unique_ptr<Backend> backend);
    std::unique_ptr<Backend> backend_;
};
