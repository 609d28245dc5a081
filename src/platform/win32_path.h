// Windows side of the path convention: UTF-8 with "\" inside the launcher,
// UTF-16 for the system's wide calls, which know no 260-character limit
// once a long path carries the "\\?\" prefix. Only the platform layer
// includes this.
#pragma once

#include <windows.h>

#include <string>

// UTF-8 to UTF-16; bytes that are not UTF-8 make an empty text, which no
// call of the system takes for a file.
inline std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        &wide[0], length);
    return wide;
}

inline std::string Narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return std::string();
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &narrow[0], size, nullptr,
                            nullptr);
    }
    return narrow;
}
inline std::string Narrow(const std::wstring& text) {
    return Narrow(text.data(), text.size());
}

// Folders may be created only below this length without the prefix (the
// system keeps room for an 8.3 file name in them).
constexpr std::size_t kMostPlainPathLength = MAX_PATH - 12;

// The path for a wide call: "/" becomes "\", and a path too long for the
// plain form is made absolute and given the prefix ("\\?\C:\...", or
// "\\?\UNC\server\share\..."), under which the system takes every name as
// it is.
inline std::wstring WidePath(const std::string& path) {
    std::wstring wide = Wide(path);
    for (wchar_t& c : wide) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    if (wide.size() < kMostPlainPathLength || wide.rfind(L"\\\\?\\", 0) == 0) {
        return wide;
    }
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return wide;
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size) {
        return wide;
    }
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// A path the system gave, in the launcher's form: UTF-8, "\" separators and
// no "\\?\" prefix.
inline std::string FromWidePath(std::wstring wide) {
    if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        wide = L"\\\\" + wide.substr(8);
    } else if (wide.rfind(L"\\\\?\\", 0) == 0) {
        wide = wide.substr(4);
    }
    return Narrow(wide);
}

// The system's words for a Win32 error code ("Access is denied"), without
// the final stop and line break.
inline std::string SystemErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? Narrow(buffer, length) : std::string();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "Error " + std::to_string(code) : text;
}
