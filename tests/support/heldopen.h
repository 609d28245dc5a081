// Windows: holds a file open as a running program holds its own files, so
// that nobody else may delete or rename it, nor remove its folder.
#pragma once

#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/tempdir.h"

class HeldOpen {
public:
    explicit HeldOpen(const std::string& native)
        : handle_(CreateFileW(FsPath(native).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr)) {
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << native;
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() { CloseHandle(handle_); }

private:
    HANDLE handle_;
};
#endif
