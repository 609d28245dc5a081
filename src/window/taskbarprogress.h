// The progress shown on the launcher's button in the desktop's task bar or
// dock. On Linux this is the launcher-entry signal on the session bus.
#pragma once

#include <memory>

class TaskbarProgress {
public:
    // Null when there is no session bus to tell.
    static std::unique_ptr<TaskbarProgress> Create();

    // Shows completed out of total on the button.
    void SetProgressValue(int completed, int total);
    // Takes the progress indicator off the button.
    void SetNoProgress();

private:
    TaskbarProgress() = default;
    void Send(double progress, bool visible);
};
