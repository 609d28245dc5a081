/*
 * Keeps a running total equal to the sum of its lines and settled files, by applying differences
 * only.
 */
#include "update/ledger.h"

std::int64_t ByteLedger::Set(const std::string& file, std::int64_t line, std::int64_t bytes) {
    // A new line starts at 0: setting 100, then 40, returns 100, then -60.
    std::int64_t& held = lines_[file][line];
    const std::int64_t change = bytes - held;
    held = bytes;
    total_ += change;
    return change;
}

std::int64_t ByteLedger::Clear(const std::string& file) {
    const auto found = lines_.find(file);
    if (found == lines_.end()) {
        return 0;
    }
    std::int64_t change = 0;
    for (const auto& [line, bytes] : found->second) {
        change -= bytes;
    }
    lines_.erase(found);
    total_ += change;
    return change;
}

void ByteLedger::Settle(const std::string& file) {
    lines_.erase(file);
}
