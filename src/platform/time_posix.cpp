/*
 * Takes the local time from the C library and the boot's name from the Linux kernel's proc files.
 */
#include "platform/time.h"

#include <ctime>
#include <fstream>

TimeOfDay LocalTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills our own tm, so threads calling this at once share no buffer.
    localtime_r(&now, &local);
    return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

std::string BootIdentity() {
    // Read once: it cannot change while the process runs.
    static const std::string id = [] {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::string read;
        std::getline(file, read);
        return read;
    }();
    return id;
}
