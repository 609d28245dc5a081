#include "platform/process.h"

#include "platform/filesystem.h"
#include "platform/win32_path.h"

#include <psapi.h> // after windows.h, which it needs
#include <shellapi.h>

int CurrentProcessId() {
    return static_cast<int>(GetCurrentProcessId());
}

std::vector<int> ProcessIds() {
    // EnumProcesses fills what it is given: a full buffer may mean more.
    std::vector<DWORD> ids(1024);
    for (;;) {
        DWORD bytes = 0;
        if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
            return std::vector<int>();
        }
        if (bytes < ids.size() * sizeof(DWORD)) {
            ids.resize(bytes / sizeof(DWORD));
            break;
        }
        ids.resize(ids.size() * 2);
    }
    return std::vector<int>(ids.begin(), ids.end());
}

namespace {

// The full path of the process's image; empty when it cannot be read (the
// system's own processes, another user's).
std::wstring ImageOf(int pid) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return std::wstring();
    }
    std::wstring image(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = static_cast<DWORD>(image.size());
        if (QueryFullProcessImageNameW(process, 0, &image[0], &length)) {
            image.resize(length);
            break;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= 32768) {
            image.clear();
            break;
        }
        image.resize(image.size() * 2);
    }
    CloseHandle(process);
    return image;
}

} // namespace

std::string ProcessName(int pid) {
    const std::wstring image = ImageOf(pid);
    if (image.empty()) {
        return unknownProcessName;
    }
    return Narrow(image.substr(image.find_last_of(L"\\/") + 1));
}

std::string ExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::string();
        }
        if (length < path.size()) {
            path.resize(length);
            return FromWidePath(path);
        }
        path.resize(path.size() * 2);
    }
}

bool KillProcess(int pid) {
    const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    const bool killed = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return killed;
}

bool StartProgram(const std::string& path, int* startedPid) {
    // The application name is given, so the system never searches PATH: a
    // relative name is taken from the current folder. The command line is
    // only the quoted program, as a program started without arguments sees it.
    std::wstring application = WidePath(path);
    if (application.empty()) {
        return false;
    }
    std::wstring commandLine = L"\"" + application + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &started)) {
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    if (startedPid != nullptr) {
        *startedPid = static_cast<int>(started.dwProcessId);
    }
    return true;
}

std::size_t MostProgramPathLength() {
    return MAX_PATH - 1; // and its terminating NUL
}

std::size_t ProgramPathLength(const std::string& path) {
    return Wide(path).size();
}

bool OpenProgram(const std::string& path) {
    std::wstring file = WidePath(path);
    if (file.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // A relative name is the current folder's: the shell would search.
    if (file.find(L'\\') == std::wstring::npos && file.find(L':') == std::wstring::npos) {
        file = WidePath(CurrentDirectory() + "\\" + path);
    }
    const std::wstring folder = WidePath(CurrentDirectory());
    SHELLEXECUTEINFOW open{};
    open.cbSize = sizeof open;
    // The error comes back instead of the shell's own box, and the call
    // returns once the program has started (or the player declined).
    open.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
    open.lpVerb = L"open";
    open.lpFile = file.c_str();
    open.lpDirectory = folder.c_str();
    open.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&open)) {
        return false;
    }
    if (open.hProcess != nullptr) {
        CloseHandle(open.hProcess);
    }
    return true;
}

bool ProcessIsAlive(int pid) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

long long RaiseOpenFileLimit() {
    return -1; // handles are bounded by memory, not by a number per process
}

std::vector<std::string> ProgramArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(Narrow(wide[i], std::wcslen(wide[i])));
    }
    LocalFree(wide);
    return arguments;
}
