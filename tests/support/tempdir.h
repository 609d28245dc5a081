// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The whole file at a system path; empty when it cannot be read.
inline std::string ReadWhole(const std::string& native) {
    std::ifstream in(native, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/launcher-test-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
        }
        native_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(native_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(native_, ignored);
    }

    // The system's form of a path below the folder ("a/b").
    std::string Native(const std::string& relative = "") const {
        return relative.empty() ? native_ : native_ + "/" + relative;
    }
    // The launcher's form of the same path, with "\" separators.
    std::string Path(const std::string& relative = "") const {
        std::string path = Native(relative);
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    void Write(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(Native(relative)).parent_path());
        std::ofstream(Native(relative), std::ios::binary) << bytes;
    }
    void MakeDir(const std::string& relative) const {
        std::filesystem::create_directories(Native(relative));
    }
    std::string Read(const std::string& relative) const { return ReadWhole(Native(relative)); }

private:
    std::string native_;
};
