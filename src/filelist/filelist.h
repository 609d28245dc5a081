// The published file list: one record a line, fields cut at "#".
//   D#<relative folder>
//   F#<relative file>#<size in bytes>#<sha-256, lower-case hex>
// Paths are relative to the folder that holds Game, with "\" separators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"

struct FileList {
    TextList directories;
    TextList files;
    std::vector<std::int64_t> sizes; // sizes[i] is listed for files[i]
    TextList digests;                // digests[i] is listed for files[i]
};

// A line the parser kept out of the list.
struct FileListLine {
    int number; // counted from 1
    std::string text;
};

struct FileListReport {
    // "D" or "F" lines with too few fields: outside the format, skipped.
    std::vector<FileListLine> malformed;
    // Records whose path would lead outside the install or nowhere. They are
    // left out of the list, and the caller must refuse the whole list.
    std::vector<FileListLine> unsafe;
    // A list without a single file record is no list (an error page saved in
    // its place, say).
    bool hasFileRecord = false;
};

// Every line of the file, without its line end (LF, or CR LF); empty lines
// are kept and a last line without a line end counts. A file that cannot be
// read gives no lines.
TextList ReadLines(const std::string& path);

FileList ParseFileList(const TextList& lines, FileListReport& report);

// A relative path that stays inside the folder it is joined to: not empty,
// not absolute, no drive, no empty, "." or ".." component ("\" and "/" both
// separate), no control character.
bool IsSafeRelativePath(const std::string& path);

// Leading white space, an optional sign, then digits up to the first other
// character; no digits read as 0, and values beyond 64 bits saturate.
std::int64_t ReadListedSize(const std::string& field);
