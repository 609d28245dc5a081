// Clocks and sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

// Nanoseconds on a clock that never jumps; only differences mean anything.
inline std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void SleepMilliseconds(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Nanoseconds since the epoch on the wall clock, which may jump.
inline std::int64_t WallClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct TimeOfDay {
    int hours;
    int minutes;
    int seconds;
};

// The local time of day now.
TimeOfDay LocalTimeOfDay();

// A text that names the system's current boot, the same for every process
// until the next start of the system; empty when it cannot be read. What a
// process wrote to a file and did not flush is there for every later
// process of the same boot, and may be gone after a power cut.
std::string BootIdentity();
