// Finds a Windows program's windows through the system's window list, for
// the Windows tests and demo, which read them from the screen:
//   window_reader list EXE    one line per visible top-level window of the
//                             processes named EXE, fields split by tabs:
//     window  <pid>  <title>  <left>  <top>  <right>  <bottom>  <program>
//             <frame left>  <frame top>  <frame right>  <frame bottom>
//                             (the client area, in screen pixels; the
//                             program's full path; the whole window)
//   window_reader close EXE   asks every window of EXE to close, as its
//                             frame's close button does
// A tab or line end in a title is written as \t or \n, a backslash as \\.
// (The toolkit answers UI Automation, but Wine 8 deadlocks in it as soon
// as a client walks below the window: the tests read the screen instead.)
// It ships nowhere: only tests and scripts/demo run it.
#include <windows.h>
// (after windows.h, which it needs)
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text, int length) {
    if (length <= 0) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring Wide(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(size > 0 ? size - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    return out;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::vector<DWORD> ProcessesNamed(const std::wstring& exe) {
    std::vector<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return pids;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, exe.c_str()) == 0) {
            pids.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return pids;
}

struct Found {
    std::vector<DWORD> pids;
    std::vector<std::pair<HWND, DWORD>> windows;
};

BOOL CALLBACK Collect(HWND window, LPARAM parameter) {
    auto* found = reinterpret_cast<Found*>(parameter);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    for (DWORD wanted : found->pids) {
        if (pid == wanted && IsWindowVisible(window)) {
            found->windows.emplace_back(window, pid);
        }
    }
    return TRUE;
}

// In the order the system keeps them, the topmost first.
std::vector<std::pair<HWND, DWORD>> WindowsOf(const char* exe) {
    Found found;
    found.pids = ProcessesNamed(Wide(exe));
    if (!found.pids.empty()) {
        EnumWindows(Collect, reinterpret_cast<LPARAM>(&found));
    }
    return found.windows;
}

std::string ProgramOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return {};
    }
    wchar_t path[32768];
    DWORD length = 32768;
    const bool known = QueryFullProcessImageNameW(process, 0, path, &length) != 0;
    CloseHandle(process);
    return known ? Utf8(path, static_cast<int>(length)) : std::string();
}

int List(const char* exe) {
    std::string out;
    for (const auto& [window, pid] : WindowsOf(exe)) {
        wchar_t title[512];
        const int length = GetWindowTextW(window, title, 512);
        RECT frame{};
        GetWindowRect(window, &frame);
        RECT client{};
        GetClientRect(window, &client);
        POINT topLeft{client.left, client.top};
        POINT bottomRight{client.right, client.bottom};
        ClientToScreen(window, &topLeft);
        ClientToScreen(window, &bottomRight);
        out += "window\t" + std::to_string(pid) + "\t" + Escaped(Utf8(title, length)) + "\t" +
               std::to_string(topLeft.x) + "\t" + std::to_string(topLeft.y) + "\t" +
               std::to_string(bottomRight.x) + "\t" + std::to_string(bottomRight.y) + "\t" +
               Escaped(ProgramOf(pid)) + "\t" + std::to_string(frame.left) + "\t" +
               std::to_string(frame.top) + "\t" + std::to_string(frame.right) + "\t" +
               std::to_string(frame.bottom) + "\n";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int Close(const char* exe) {
    for (const auto& [window, pid] : WindowsOf(exe)) {
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY); // lines end in \n alone
    const std::string command = argc == 3 ? argv[1] : "";
    if (command == "list") {
        return List(argv[2]);
    }
    if (command == "close") {
        return Close(argv[2]);
    }
    fprintf(stderr, "usage: window_reader list EXE | close EXE\n");
    return 2;
}
