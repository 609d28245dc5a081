#include "platform/time.h"

#include <windows.h>

TimeOfDay LocalTimeOfDay() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    return TimeOfDay{local.wHour, local.wMinute, local.wSecond};
}
