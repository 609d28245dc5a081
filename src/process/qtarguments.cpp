/*
 * Builds a one-entry argv that points into program_, which must stay unchanged from then on.
 */
#include "process/qtarguments.h"

#include "platform/filesystem.h"
#include "platform/process.h"

QtArguments::QtArguments() : program_(SystemPath(ExecutablePath())) {
    if (program_.empty()) {
        program_ = "TorvanielLauncher.exe";
    }
    values_[0] = &program_[0];
    values_[1] = nullptr;
}
