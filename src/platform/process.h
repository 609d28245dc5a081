// Processes: which run, stopping them, starting programs.
#pragma once

#include <string>
#include <vector>

// Name given to a process whose executable cannot be read (another user's,
// a kernel thread, one that has just ended).
extern const char* const unknownProcessName;

// --- What the operating system gives -------------------------------------

int CurrentProcessId();
// The identifiers of all processes, in the order the system gives them.
std::vector<int> ProcessIds();
// The base name of the process's executable, or unknownProcessName.
std::string ProcessName(int pid);
// The full path of this program's own executable; empty when unknown.
std::string ExecutablePath();
// Asks the system to end the process at once; false when it refuses.
bool KillProcess(int pid);

// Starts the program at path, detached: no arguments, the current directory,
// no waiting. A relative path is taken from the current directory, never
// looked up on PATH. False when the program could not be started; else its
// process identifier goes to startedPid, when given.
bool StartProgram(const std::string& path, int* startedPid = nullptr);
// True while the process runs (one that has ended but was not yet reaped
// does not).
bool ProcessIsAlive(int pid);

// Raises the number of files this process may hold open to the most the
// system allows it, and returns that number; -1 where the system sets no
// such number (Windows).
long long RaiseOpenFileLimit();

// The program's arguments after its own name, as UTF-8 (Windows hands main
// them in its code page, which cannot hold every name; they are read from
// the wide command line there).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// --- Built on it ----------------------------------------------------------

// True when another process whose lower-cased name contains the lower-cased
// gameName runs; lobby and login servers never count, nor does the caller.
bool IsProcessRunning(std::string gameName);

// Ends every other process whose name is byte for byte the caller's own, and
// waits, a few seconds at most, until they have gone.
void StopOtherLauncherInstances();
