// The steady clock that all timing in the launcher is measured on: log
// batching and the download rate.
#pragma once

#include <cstdint>

struct Clock {
    std::int64_t baseNanoseconds;

    // Created on the first call; its reading then is the clock's zero.
    static Clock& Instance();
    // Seconds since the clock's zero; creates the clock when there is none.
    static double Seconds();
    // A later Instance() starts a new clock with a new zero.
    static void Destroy();
};
