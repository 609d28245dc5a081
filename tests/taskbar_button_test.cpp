// Windows: the task-bar button's progress through the shell, on a window of
// the test's own (a message-only one: Wine here has no display).
#include "platform/taskbar.h"

#include <gtest/gtest.h>
#include <windows.h>

TEST(TaskbarButton, ShowsAndClearsAWindowsProgress) {
    const HWND window = CreateWindowExW(0, L"STATIC", L"progress", 0, 0, 0, 10, 10, HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    const std::uintptr_t handle = reinterpret_cast<std::uintptr_t>(window);
    {
        const std::unique_ptr<TaskbarButton> button = TaskbarButton::Create();
        ASSERT_NE(button, nullptr) << "no task-bar list";
        EXPECT_TRUE(button->SetProgress(handle, 2500, 10000));
        EXPECT_TRUE(button->SetProgress(handle, 10000, 10000));
        EXPECT_TRUE(button->ClearProgress(handle));
    }
    // A second one after the first has gone: COM was left as it was found.
    const std::unique_ptr<TaskbarButton> again = TaskbarButton::Create();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->ClearProgress(handle));
    DestroyWindow(window);
}
