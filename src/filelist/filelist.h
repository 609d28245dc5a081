// The published file list: one record a line, fields cut at "#".
//   D#<relative folder>
//   F#<relative file>#<size in bytes>#<sha-256, hex>
//   C#<relative file>#<size of its chunk index>#<the index's sha-256, hex>
// A list saved with a byte-order mark is read without it; digests are read
// in either case and kept as their bytes.
// Paths are relative to the folder that holds Game, with "\" separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filelist/sha256.h"
#include "platform/text.h"

// A "C" record: the chunk index of the listed file at `path`, published at
// ChunkIndexPath(digest). Launchers that know no "C" skip the line.
struct ListedChunkIndex {
    std::string path;
    std::int64_t size = 0;
    Digest digest;

    bool operator==(const ListedChunkIndex& other) const {
        return path == other.path && size == other.size && digest == other.digest;
    }
    bool operator!=(const ListedChunkIndex& other) const { return !(*this == other); }
};

struct FileList {
    TextList directories;
    PackedTexts files;
    std::vector<std::int64_t> sizes;            // sizes[i] is listed for files[i]
    std::vector<Digest> digests;                // digests[i] is listed for files[i]
    std::vector<ListedChunkIndex> chunkIndexes; // few: large files only

    // Gives back the room the vectors grew into while the list was read.
    void Trim();
};

// What is wrong with a record's path, if anything.
enum class PathProblem {
    None,
    // Absolute, with a drive, or with a ".." component: it would lead out of
    // the install.
    Outside,
    // Empty, an empty or "." component, a control character: not a path the
    // list may carry, though it would not leave the install.
    Invalid,
};

// How the launcher and the publisher's tool name a refused path, before
// " on line N of the list: ": "Path outside the install" or "Invalid path".
const char* PathProblemWords(PathProblem problem);

// A line the parser kept out of the list.
struct FileListLine {
    int number; // counted from 1
    std::string text;
    PathProblem problem = PathProblem::None; // for a refused record
};

struct FileListReport {
    // "D" or "F" lines with too few fields, and "C" lines that are not a
    // path, a size and a digest: outside the format, skipped. (A file whose
    // index is skipped is downloaded whole.)
    std::vector<FileListLine> malformed;
    // Records whose path would lead outside the install or is no path, in
    // line order, each with its problem. They are left out of the list, and
    // the caller must refuse the whole list.
    std::vector<FileListLine> unsafe;
    // File records whose digest is not 64 hexadecimal digits: refused like
    // an unsafe path (the caller must refuse the whole list), rather than
    // taken for a digest that no file has.
    std::vector<FileListLine> badDigests;
    // Lines of another kind than "D", "F" or "C" (empty lines aside): skipped. The
    // caller says so, since a record skipped in silence deletes its file.
    std::vector<FileListLine> unknown;
    // A list without a single file record is no list (an error page saved in
    // its place, say).
    bool hasFileRecord = false;
    // Each kind above keeps at most this many lines; the rest are counted.
    static constexpr std::size_t kMostKept = 100;
    std::size_t unkept = 0;
};

// Every line of the file, without its line end (LF, or CR LF); empty lines
// are kept and a last line without a line end counts. A file that cannot be
// read gives no lines.
TextList ReadLines(const std::string& path);

// A list parsed line by line, as it is read: memory follows its records,
// not its bytes. Empty lines and lines past the report's caps keep nothing.
class FileListParser {
public:
    // No record is longer: a path of 4,096 bytes and the rest.
    static constexpr std::size_t kMostLineBytes = 64 * 1024;

    // The next line, without its line end; lines count from 1.
    void Add(std::string_view line);
    // The next line, which was longer than kMostLineBytes: malformed,
    // reported with its start.
    void AddOverlong(std::string_view start);
    // Lines so far, empty ones included.
    std::size_t Lines() const { return lines_; }

    FileList list;
    FileListReport report;

private:
    void Report(std::vector<FileListLine>& kind, FileListLine line);

    std::size_t lines_ = 0;
    TextList fields_;
};

FileList ParseFileList(const TextList& lines, FileListReport& report);

// Reads the list at path through the parser, in pieces, and gives the
// SHA-256 of its bytes (and their count, when asked); false when it cannot
// be read.
bool ReadFileList(const std::string& path, FileListParser& parser, std::string& digest,
                  std::uint64_t* bytes = nullptr);

// What keeps a path from being a relative path that stays inside the folder
// it is joined to ("\" and "/" both separate). Leaving the folder counts
// before any other problem.
PathProblem CheckRelativePath(const std::string& path);
// No problem at all.
bool IsSafeRelativePath(const std::string& path);

// Leading white space, an optional sign, then digits up to the first other
// character; no digits read as 0, and values beyond 64 bits saturate.
std::int64_t ReadListedSize(const std::string& field);
