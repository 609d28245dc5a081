// What a kept part of a large download holds: enough for a later attempt,
// in this run or after a kill or a power cut, to ask the server for the rest
// only and to go on hashing where the hashing stopped.
#pragma once

#include <cstdint>
#include <string>

#include "filelist/sha256.h"

// Files at least this large keep their part when a transfer is cut; below
// it, fetching the file again costs less than keeping track.
inline constexpr std::int64_t kResumeFromBytes = 1024 * 1024;

struct ResumeNote {
    std::string url;
    // The first response's ETag, else its Last-Modified date: a later range
    // is taken only from the same version of the file (If-Range).
    std::string validator;
    std::int64_t listedSize = 0;
    std::string listedDigest;
    // Bytes written to the part, and the digest's state after them: there
    // for any later start of the same boot (a kill loses none of them).
    std::uint64_t bytes = 0;
    Sha256 hash;
    // The boot they were written in, and the first bytes of them known to
    // be on the disk, with the state after those: what a start after a power
    // cut may count on.
    std::string boot;
    std::uint64_t syncedBytes = 0;
    Sha256 syncedHash;

    // What a start in the given boot may go on from.
    void KeepOnlyWhatSurvived(const std::string& currentBoot) {
        if (boot.empty() || boot != currentBoot) {
            bytes = syncedBytes;
            hash = syncedHash;
        }
    }
};

// The part and its note, beside the target.
std::string KeptPartPath(const std::string& target);
std::string ResumeNotePath(const std::string& target);
// The target of a kept part's or a note's path; empty for any other path.
std::string KeptPartTarget(const std::string& path);

std::string ResumeNoteText(const ResumeNote& note);
// False for a note that is not whole and as written: one cut by a power cut,
// changed by hand, or of another version of this format.
bool ReadResumeNote(const std::string& text, ResumeNote& note);
// The note kept beside the target, when it is of this URL, size and digest,
// with what this boot of the system may go on from.
bool ReadKeptNote(const std::string& target, const std::string& url, std::int64_t listedSize,
                  const std::string& listedDigest, ResumeNote& note);
// What the part kept beside the target holds by that note, where its file
// holds that much; else 0.
std::int64_t KeptPartBytes(const std::string& target, const std::string& url,
                           std::int64_t listedSize, const std::string& listedDigest);
