/*
 * Keeps one clock, made on demand, and reports time as seconds since it was made.
 */
#include "process/clock.h"

#include "platform/time.h"

namespace {
Clock* instance = nullptr;
}

Clock& Clock::Instance() {
    if (instance == nullptr) {
        instance = new Clock{SteadyNanoseconds()};
    }
    return *instance;
}

double Clock::Seconds() {
    // Fetched before the second reading, so a clock made here cannot give a negative time.
    const std::int64_t base = Instance().baseNanoseconds;
    return static_cast<double>(SteadyNanoseconds() - base) / 1000000000.0;
}

void Clock::Destroy() {
    delete instance;
    instance = nullptr;
}
