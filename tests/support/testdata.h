// Small things many tests make: random bytes, digests, the output of a
// command.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_path.h"
#else
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "filelist/sha256.h"

// Bytes a process ("self", or a pid) has read so far, files and sockets
// alike, on every thread.
inline std::uint64_t BytesReadBy(const std::string& process = "self") {
#ifdef _WIN32
    IO_COUNTERS counters{};
    if (process == "self" && GetProcessIoCounters(GetCurrentProcess(), &counters)) {
        return counters.ReadTransferCount;
    }
    return 0;
#else
    std::ifstream io("/proc/" + process + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
#endif
}

// Whether the system counts what a process reads (Wine counts nothing).
inline bool CountsBytesRead() {
    static const bool counts = [] {
        const std::uint64_t before = BytesReadBy();
        const std::string path = std::filesystem::temp_directory_path().string() + "/read-count-" +
                                 std::to_string(std::random_device()());
        std::ofstream(path, std::ios::binary) << std::string(1 << 16, 'r');
        std::string bytes(1 << 16, '\0');
        std::ifstream(path, std::ios::binary).read(&bytes[0], bytes.size());
        std::filesystem::remove(path);
        return BytesReadBy() - before >= bytes.size();
    }();
    return counts;
}

#define REQUIRE_READ_COUNTS()                                                                      \
    do {                                                                                           \
        if (!CountsBytesRead()) {                                                                  \
            GTEST_SKIP() << "this system does not count the bytes a process reads (Wine)";         \
        }                                                                                          \
    } while (false)

// What the system says of the failures the tests make, as the launcher
// passes it on: strerror's words on POSIX, FormatMessage's on Windows.
enum class Failure { NotFound, IsADirectory };
inline std::string SystemSays(Failure failure) {
#ifdef _WIN32
    // (Windows opens no folder as a file.)
    const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED};
    return SystemErrorText(codes[static_cast<int>(failure)]);
#else
    const int codes[] = {ENOENT, EISDIR};
    return std::strerror(codes[static_cast<int>(failure)]);
#endif
}

inline std::string RandomBytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// The launcher's digest of a message in memory; the digest itself is tested
// against coreutils in sha256_test.
inline std::string DigestOf(const std::string& bytes) {
    Sha256 hasher;
    hasher.Add(bytes.data(), bytes.size());
    return hasher.FinalHex();
}

inline std::string DigestOf(const char* bytes) {
    return DigestOf(std::string(bytes));
}

// Digests as the texts a list carries.
inline TextList Hexes(const std::vector<Digest>& digests) {
    TextList texts;
    for (const Digest& digest : digests) {
        texts.push_back(digest.Hex());
    }
    return texts;
}

inline Digest DigestFromHex(const std::string& text) {
    Digest digest;
    Digest::FromHex(text, digest);
    return digest;
}

// "a\\b\\c" gives "a" and "a\\b": the folders a list names before the file.
inline std::vector<std::string> ParentFolders(const std::string& path) {
    std::vector<std::string> folders;
    for (std::string::size_type at = 0; (at = path.find('\\', at)) != std::string::npos; ++at) {
        folders.push_back(path.substr(0, at));
    }
    return folders;
}

struct CommandResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string output;
};

// A path quoted for the shell RunCommand hands it to.
#ifdef _WIN32
inline std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}
#else
inline std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}
#endif

// Runs a shell command and collects its standard output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
#ifdef _WIN32
    // (cmd.exe takes the text after /c whole when it is quoted once more, and
    // a wide command line carries every name.)
    FILE* pipe = _wpopen(std::filesystem::u8path("\"" + command + "\"").wstring().c_str(),
                         L"rt"); // lines end as "\n"
#else
    FILE* pipe = popen(command.c_str(), "r");
#endif
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
#ifdef _WIN32
    result.exitCode = _pclose(pipe);
#else
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return result;
}

// The program that a process runs, as /proc names it; empty once it is gone.
inline std::string ExecutableOf(int pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}
