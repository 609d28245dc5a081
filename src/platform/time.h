// Clocks and sleeping.
#pragma once

#include <chrono>
#include <cstdint>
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
