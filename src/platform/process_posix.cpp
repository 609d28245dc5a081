#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_path.h"

int CurrentProcessId() {
    return static_cast<int>(getpid());
}

std::vector<int> ProcessIds() {
    std::vector<int> ids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return ids;
    }
    while (const dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) {
            continue;
        }
        ids.push_back(std::atoi(name));
    }
    closedir(proc);
    return ids;
}

namespace {

// The target of /proc/<pid>/exe in the system's form; empty when unreadable.
std::string ExecutableOf(const std::string& link) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = readlink(link.c_str(), &target[0], target.size());
        if (length <= 0) {
            return std::string();
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    // A running program whose file was deleted or replaced (an update does
    // both) is still that program.
    static const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    return target;
}

} // namespace

std::string ProcessName(int pid) {
    const std::string target = ExecutableOf("/proc/" + std::to_string(pid) + "/exe");
    if (target.empty()) {
        return unknownProcessName;
    }
    return FromNativePath(target.substr(target.rfind('/') + 1));
}

std::string ExecutablePath() {
    return FromNativePath(ExecutableOf("/proc/self/exe"));
}

bool KillProcess(int pid) {
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool StartProgram(const std::string& path, int* startedPid) {
    // Everything the children need is made before fork: between fork and exec
    // only async-signal-safe calls are allowed.
    const std::string native = ToNativePath(path);
    char* const arguments[] = {const_cast<char*>(native.c_str()), nullptr};
    sigset_t noSignals;
    sigemptyset(&noSignals);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;

    // The children report here: the program's process identifier, and errno
    // when exec (or the second fork) failed. The pipe closes at the exec.
    struct Report {
        int failed;
        int value;
    };
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        // Detached: a new session, and a grandchild that init adopts, so the
        // program neither dies with us nor lingers as our zombie.
        setsid();
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            sigprocmask(SIG_SETMASK, &noSignals, nullptr);
            sigaction(SIGPIPE, &defaultAction, nullptr);
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            execv(native.c_str(), arguments);
        } else if (grandchild > 0) {
            const Report started = {0, static_cast<int>(grandchild)};
            (void)!write(report[1], &started, sizeof started);
            _exit(0);
        }
        // Exec failed, or the second fork did.
        const Report failure = {1, errno};
        (void)!write(report[1], &failure, sizeof failure);
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    bool failed = false;
    int pid = 0;
    for (;;) {
        Report message{};
        const ssize_t got = read(report[0], &message, sizeof message);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof message)) {
            break;
        }
        if (message.failed != 0) {
            failed = true;
        } else {
            pid = message.value;
        }
    }
    close(report[0]);
    if (failed || pid <= 0) {
        return false;
    }
    if (startedPid != nullptr) {
        *startedPid = pid;
    }
    return true;
}

std::size_t MostProgramPathLength() {
    return static_cast<std::size_t>(-1); // the kernel takes any the file system has
}

std::size_t ProgramPathLength(const std::string& path) {
    return path.size();
}

bool OpenProgram(const std::string& path) {
    return StartProgram(path);
}

bool ProcessIsAlive(int pid) {
    // A zombie has ended; its parent (init, for a detached program) has not
    // yet looked. The state follows the name in parentheses.
    std::string stat;
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    char buffer[512];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    stat.assign(buffer, got);
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

long long RaiseOpenFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}
