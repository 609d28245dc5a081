#include "platform/process.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/time.h"

const char* const unknownProcessName = "<unknown>";

namespace {

// SIGKILL and TerminateProcess act at once; this only bounds a system that
// is slow to reap.
constexpr std::int64_t kStopWaitNanoseconds = 5'000'000'000;

} // namespace

bool IsProcessRunning(std::string gameName) {
    const int self = CurrentProcessId();
    ToLower(gameName);
    for (const int pid : ProcessIds()) {
        if (pid == 0) {
            continue;
        }
        std::string name = ProcessName(pid);
        ToLower(name);
        if (Contains(name, "lobbyserver") || Contains(name, "loginserver")) {
            continue;
        }
        if (Contains(name, gameName) && pid != self) {
            return true;
        }
    }
    return false;
}

void StopOtherLauncherInstances() {
    const int self = CurrentProcessId();
    const std::string ownName = ProcessName(self);
    if (Equals(ownName, unknownProcessName)) {
        return;
    }
    std::vector<int> stopped;
    for (const int pid : ProcessIds()) {
        if (pid != 0 && pid != self && Equals(ProcessName(pid), ownName) && KillProcess(pid)) {
            stopped.push_back(pid);
        }
    }
    // The window built next asks whether a Torvaniel process runs; a launcher
    // still on its way out must not answer yes.
    const std::int64_t deadline = SteadyNanoseconds() + kStopWaitNanoseconds;
    while (!stopped.empty()) {
        stopped.erase(std::remove_if(stopped.begin(), stopped.end(),
                                     [&](int pid) { return !Equals(ProcessName(pid), ownName); }),
                      stopped.end());
        if (stopped.empty() || SteadyNanoseconds() >= deadline) {
            break;
        }
        SleepMilliseconds(5);
    }
}
