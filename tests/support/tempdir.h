// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/filesystem.h"

// A path of the tests' own (UTF-8) for the standard library, which on
// Windows would read a plain string in the system's code page.
inline std::filesystem::path FsPath(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

// The whole file at a system path; empty when it cannot be read.
inline std::string ReadWhole(const std::filesystem::path& native) {
    std::ifstream in(native, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string ReadWhole(const std::string& native) {
    return ReadWhole(FsPath(native));
}
inline std::string ReadWhole(const char* native) {
    return ReadWhole(FsPath(native));
}

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        std::string base = std::filesystem::temp_directory_path().u8string();
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) {
            base.pop_back();
        }
        std::mt19937 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100 && native_.empty(); ++attempt) {
            const std::string name = base + "\\launcher-test-" + std::to_string(random());
            if (std::filesystem::create_directory(FsPath(name))) {
                native_ = name;
            }
        }
        if (native_.empty()) {
            ADD_FAILURE() << "no temporary folder in " << base;
        }
#else
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/launcher-test-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
        }
        native_ = pattern;
#endif
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(FsPath(native_), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
#ifdef _WIN32
        // The standard library reaches nothing deeper than 260 characters
        // there; the launcher's own removal does.
        RemoveDirectoryRecursively(Path());
#endif
        std::filesystem::remove_all(FsPath(native_), ignored);
    }

    // The system's form of a path below the folder, given as "a/b".
    std::string Native(const std::string& relative = "") const {
#ifdef _WIN32
        std::string path = relative.empty() ? native_ : native_ + "\\" + relative;
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
#else
        return relative.empty() ? native_ : native_ + "/" + relative;
#endif
    }
    // The launcher's form of the same path, with "\" separators.
    std::string Path(const std::string& relative = "") const {
        std::string path = Native(relative);
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    void Write(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories(FsPath(Native(relative)).parent_path());
        std::ofstream(FsPath(Native(relative)), std::ios::binary) << bytes;
    }
    void MakeDir(const std::string& relative) const {
        std::filesystem::create_directories(FsPath(Native(relative)));
    }
    std::string Read(const std::string& relative) const {
        return ReadWhole(Native(relative));
    }

private:
    std::string native_;
};
