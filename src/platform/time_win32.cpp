#include "platform/time.h"

#include <windows.h>

TimeOfDay LocalTimeOfDay() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    return TimeOfDay{local.wHour, local.wMinute, local.wSecond};
}

namespace {
// NtQuerySystemInformation's SystemTimeOfDayInformation.
struct TimeOfDayInformation {
    LARGE_INTEGER bootTime;
    LARGE_INTEGER currentTime;
    LARGE_INTEGER timeZoneBias;
    ULONG timeZoneId;
    ULONG reserved;
    ULONGLONG bootTimeBias;
    ULONGLONG sleepTimeBias;
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
} // namespace

std::string BootIdentity() {
    // The boot's own time, as the kernel keeps it: exact, unlike the time
    // now less the time since boot. Read once: it cannot change while the
    // process runs.
    static const std::string id = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const auto query = ntdll == nullptr
                               ? nullptr
                               : reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
                                     GetProcAddress(ntdll, "NtQuerySystemInformation")));
        TimeOfDayInformation information{};
        if (query == nullptr || query(3, &information, sizeof information, nullptr) < 0) {
            return std::string();
        }
        return std::to_string(information.bootTime.QuadPart);
    }();
    return id;
}
