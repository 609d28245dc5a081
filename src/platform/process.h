// Processes: which run, stopping them, starting programs.
#pragma once

#include <cstddef>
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
// The longest full path of a program that StartProgram can start, in the
// system's characters (Windows' CreateProcess takes no more than MAX_PATH,
// whatever prefix the path carries), and the length of a path in them.
std::size_t MostProgramPathLength();
std::size_t ProgramPathLength(const std::string& path);

// Opens the program at path as the player's shell does (Windows'
// ShellExecuteEx "open"), so that a program whose manifest asks for an
// administrator is started once the player consents, which StartProgram
// cannot do. Otherwise as StartProgram; on POSIX it is StartProgram. False
// when it did not start, with the system's reason in LastSystemFailure.
bool OpenProgram(const std::string& path);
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
