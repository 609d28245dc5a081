#include "process/appholder.h"

AppHolder& AppHolder::Instance() {
    // Never destroyed: nothing at exit may find it gone.
    static AppHolder* const holder = new AppHolder;
    return *holder;
}
