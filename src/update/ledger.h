// What the progress counts, line by line: each file's bytes as each of its
// transfers (or its patch's copy of the old file) has them now. A line is
// set to what it holds, never undone by hand; the total moves by the change,
// so that restarts, resumes, cut ranges and patches given up all end at the
// listed total.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

class ByteLedger {
public:
    // Which line of a file: its whole body (what a kept part holds and what
    // came since), what its patch copied from the old copy, or one of its
    // patch's ranges (by its index in the plan, 0 and up).
    static constexpr std::int64_t kWhole = -1;
    static constexpr std::int64_t kCopied = -2;

    // Sets one line; by how much the total moved.
    std::int64_t Set(const std::string& file, std::int64_t line, std::int64_t bytes);
    // The file counts from its first byte again: its lines go.
    std::int64_t Clear(const std::string& file);
    // The file is in: what it counts stays in the total, and it leaves the
    // table, which holds only the files still moving.
    void Settle(const std::string& file);
    std::int64_t Total() const { return total_; }

private:
    std::unordered_map<std::string, std::map<std::int64_t, std::int64_t>> lines_;
    std::int64_t total_ = 0;
};
