// Root may read and delete anything, so what an ordinary user cannot do is
// tried in a child process that gives up root for nobody.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

constexpr uid_t kNobody = 65534;

inline bool RunningAsRoot() {
    return geteuid() == 0;
}

// The child's exit code (the body's result), or -1 when it did not exit.
inline int RunUnprivileged(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (RunningAsRoot() && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(125);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
