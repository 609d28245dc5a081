// Copies of the stand-in program under names of a test's choosing, started
// as the launcher starts programs, and what they recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/tempdir.h"

// What a helper wrote about itself: "key value" lines; "arg" may repeat.
struct HelperRecord {
    std::multimap<std::string, std::string> values;
    std::string Get(const std::string& key) const {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    }
    int Pid() const { return std::atoi(Get("pid").c_str()); }
};

// Installs the helper at `native` (a path in the system's form) in `mode`.
inline void InstallHelper(const std::string& native, const std::string& mode,
                          const std::string& argument = "") {
    std::filesystem::create_directories(FsPath(native).parent_path());
    std::filesystem::copy_file(PROCESS_HELPER, FsPath(native),
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(FsPath(native + ".mode")) << mode << "\n" << argument << "\n";
}

// Waits (10 s at most) for the helper at `native` to write its record.
inline HelperRecord AwaitRecord(const std::string& native) {
    HelperRecord record;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(FsPath(native + ".record"))) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no record from " << native;
            return record;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(FsPath(native + ".record"));
    std::string key, value;
    while (in >> key && std::getline(in >> std::ws, value)) {
        record.values.emplace(key, value);
    }
    return record;
}

// Waits (10 s at most) until the process no longer runs under `name`, so
// that no test after this one sees it.
inline void AwaitGone(int pid, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && ProcessName(pid) == name) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << name << " (" << pid << ") does not end";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// For a helper that ends by itself: its record once it has ended.
inline HelperRecord AwaitFinished(const std::string& native) {
    HelperRecord record = AwaitRecord(native);
    AwaitGone(record.Pid(), FsPath(native).filename().u8string());
    return record;
}

// Starts a waiting helper and ends it when the test is done.
class RunningHelper {
public:
    RunningHelper(const std::string& native) : native_(native) {
        InstallHelper(native, "wait");
        EXPECT_TRUE(StartProgram(native));
        pid_ = AwaitRecord(native).Pid();
    }
    RunningHelper(const RunningHelper&) = delete;
    RunningHelper& operator=(const RunningHelper&) = delete;
    ~RunningHelper() {
        // Only our own helper, by its pid and only while it still has its name.
        if (pid_ > 0 && Alive()) {
            KillProcess(pid_);
            AwaitGone(pid_, FsPath(native_).filename().u8string());
        }
    }
    int Pid() const { return pid_; }
    bool Alive() const { return ProcessName(pid_) == FsPath(native_).filename().u8string(); }

private:
    std::string native_;
    int pid_ = 0;
};
