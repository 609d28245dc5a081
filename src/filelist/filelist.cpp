/*
 * Turns the text of a list into parallel arrays of files, sizes and digests, with folders and
 * chunk indexes beside them, and sorts refused lines into a report by reason. ReadFileList hashes
 * the raw bytes and splits them into lines in one pass, so the digest still covers line ends and a
 * byte-order mark. FileListParser::Add tells a line's kind by the text before its first "#",
 * checks its path and fields, and appends only once the record has passed. Lines must be handed
 * over in file order, overlong ones included, or the reported numbers no longer match the file.
 */
#include "filelist/filelist.h"

#include <cstring>
#include <limits>

#include "filelist/sha256.h"
#include "platform/filesystem.h"

namespace {

// Takes off one CR at most, by narrowing the view: "a\r\r" still ends in a CR afterwards.
void DropCarriageReturn(std::string_view& line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
}

} // namespace

TextList ReadLines(const std::string& path) {
    TextList lines;
    LineSplitter splitter;
    auto keep = [&lines](std::string_view line, bool) {
        DropCarriageReturn(line);
        lines.emplace_back(line);
    };
    const bool read = ReadFileChunks(path, [&](const unsigned char* data, std::size_t length) {
        splitter.Add(reinterpret_cast<const char*>(data), length, keep);
    });
    // Lines gathered before the read failed are dropped, so half a file is never taken for a whole
    // one. The caller sees the same result as for an empty file.
    if (!read) {
        return TextList();
    }
    // No LF ended this last line, so a CR at its end is text and stays, unlike in `keep`.
    splitter.Finish([&lines](std::string_view line, bool) { lines.emplace_back(line); });
    return lines;
}

const char* PathProblemWords(PathProblem problem) {
    switch (problem) {
    case PathProblem::Outside:
        return "Path outside the install";
    case PathProblem::Invalid:
        return "Invalid path";
    case PathProblem::None:
        break;
    }
    return "";
}

PathProblem CheckRelativePath(const std::string& path) {
    if (path.empty()) {
        return PathProblem::Invalid;
    }
    if (path[0] == '\\' || path[0] == '/') {
        return PathProblem::Outside;
    }
    const unsigned char first = static_cast<unsigned char>(path[0]);
    const bool asciiLetter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    // "C:name" counts as well as "C:\name": without the separator it is still relative to a folder
    // of that drive, not to the install.
    if (path.size() >= 2 && asciiLetter && path[1] == ':') {
        return PathProblem::Outside;
    }
    // The whole path is read: a ".." after an invalid component still makes
    // it one that leaves the install.
    PathProblem problem = PathProblem::None;
    std::string::size_type componentStart = 0;
    // Runs one step past the end, so that the end closes the last component as a separator would:
    // "a\b" is checked at i = 1 and i = 3. A trailing separator therefore leaves an empty last
    // component, which is invalid.
    for (std::string::size_type i = 0; i <= path.size(); ++i) {
        if (i < path.size()) {
            const unsigned char c = static_cast<unsigned char>(path[i]);
            if (c < 0x20 || c == 0x7F) {
                problem = PathProblem::Invalid;
            }
            if (c != '\\' && c != '/') {
                continue;
            }
        }
        const std::string::size_type length = i - componentStart;
        const char* component = path.data() + componentStart;
        // Returns at once because no later finding outranks this one, while Invalid only gets
        // noted and the scan goes on.
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return PathProblem::Outside;
        }
        if (length == 0 || (length == 1 && component[0] == '.') ||
            !SystemHoldsName(std::string_view(component, length))) {
            problem = PathProblem::Invalid;
        }
        componentStart = i + 1;
    }
    return problem;
}

bool IsSafeRelativePath(const std::string& path) {
    return CheckRelativePath(path) == PathProblem::None;
}

std::int64_t ReadListedSize(const std::string& field) {
    std::string::size_type i = 0;
    // White space as the C locale knows it: blank, tab, LF, VT, FF, CR.
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    // The negative range reaches one further than the positive one, so the largest magnitude
    // depends on the sign.
    const std::uint64_t limit =
        std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(field[i] - '0');
        // Tests before multiplying, so nothing overflows. With the positive limit
        // 9223372036854775807, a last digit 8 allows at most 922337203685477579 before it, so
        // 9223372036854775808 becomes the limit. Once there, further digits leave it there.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<std::int64_t>(magnitude);
    }
    // The magnitude of the lowest value does not fit a signed 64-bit number, so it cannot be cast
    // and negated like the others.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
}

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

} // namespace

// The cap is for each kind, the count of dropped lines is shared by all. The first line of a kind
// is always kept, so an empty vector still means that there was none.
void FileListParser::Report(std::vector<FileListLine>& kind, FileListLine line) {
    if (kind.size() < FileListReport::kMostKept) {
        kind.push_back(std::move(line));
    } else {
        ++report.unkept;
    }
}

void FileListParser::Add(std::string_view text) {
    // Counted before any return, so empty and refused lines keep the numbering true to the file.
    const int number = static_cast<int>(++lines_);
    if (number == 1 && text.rfind(kByteOrderMark, 0) == 0) {
        text.remove_prefix(3);
    }
    if (text.empty()) {
        return; // no record, and nothing to keep
    }
    // Without a "#" the whole line is the kind: a bare "D" is a folder record with too few fields,
    // while "DD#x" is unknown.
    const std::string_view kind = text.substr(0, text.find('#'));
    const bool directory = kind == "D";
    const bool chunkIndex = kind == "C";
    if (!directory && !chunkIndex && kind != "F") {
        Report(report.unknown, FileListLine{number, std::string(text)});
        return;
    }
    fields_.clear();
    Split(std::string(text), "#", fields_);
    // A path that is no UTF-8 is of a list made in the Windows code page
    // (Windows-1252): the same list names the same files on every system,
    // stored and asked for by their UTF-8 names.
    if (fields_.size() > 1 && !IsValidUtf8(fields_[1])) {
        fields_[1] = Windows1252ToUtf8(fields_[1]);
    }
    // Holds the line as it was listed, before any conversion of its path, so the report shows the
    // original bytes.
    FileListLine where{number, std::string(text)};
    if (chunkIndex) {
        // Its path is only ever matched against the files listed, never
        // opened; what is not an index here is no index.
        ListedChunkIndex index;
        if (fields_.size() < 4 || !ReadPlainNumber(fields_[2], index.size) || index.size <= 0 ||
            !Digest::FromHex(fields_[3], index.digest) || !IsSafeRelativePath(fields_[1])) {
            Report(report.malformed, std::move(where));
            return;
        }
        index.path = std::move(fields_[1]);
        list.chunkIndexes.push_back(std::move(index));
        return;
    }
    // Fields beyond those needed are ignored, not refused.
    if (fields_.size() < (directory ? 2u : 4u)) {
        Report(report.malformed, std::move(where));
        return;
    }
    where.problem = CheckRelativePath(fields_[1]);
    if (where.problem != PathProblem::None) {
        Report(report.unsafe, std::move(where));
        return;
    }
    if (directory) {
        list.directories.push_back(std::move(fields_[1]));
        return;
    }
    Digest digest;
    // Comes after the path check: a record with both a bad path and a bad digest is reported as
    // unsafe only.
    if (!Digest::FromHex(fields_[3], digest)) {
        Report(report.badDigests, std::move(where));
        return;
    }
    // Nothing can refuse the record between these three, which keeps index i the same record in
    // all of them.
    list.files.push_back(fields_[1]);
    // Read leniently, unlike the size in a "C" record: "12x" gives 12 and an empty field gives 0.
    list.sizes.push_back(ReadListedSize(fields_[2]));
    list.digests.push_back(digest);
    report.hasFileRecord = true;
}

void FileListParser::AddOverlong(std::string_view start) {
    const int number = static_cast<int>(++lines_);
    Report(report.malformed, FileListLine{number, std::string(start) + "..."});
}

void FileList::Trim() {
    directories.shrink_to_fit();
    files.shrink_to_fit();
    sizes.shrink_to_fit();
    digests.shrink_to_fit();
    chunkIndexes.shrink_to_fit();
}

FileList ParseFileList(const TextList& lines, FileListReport& report) {
    FileListParser parser;
    for (const std::string& line : lines) {
        parser.Add(line);
    }
    report = std::move(parser.report);
    parser.list.Trim();
    // A member is not moved by a plain return, so without the move the whole list would be copied.
    return std::move(parser.list);
}

// On failure the parser may already hold records from the pieces that were read, while `digest`
// and `bytes` are untouched. The caller must drop the parser's list then.
bool ReadFileList(const std::string& path, FileListParser& parser, std::string& digest,
                  std::uint64_t* bytes) {
    Sha256 hasher;
    std::uint64_t count = 0;
    // No record is longer: of a longer line, its start is kept for the
    // report only.
    LineSplitter splitter(FileListParser::kMostLineBytes);
    auto endLine = [&parser](std::string_view line, bool overlong) {
        DropCarriageReturn(line);
        if (overlong) {
            parser.AddOverlong(line.substr(0, 200));
        } else {
            parser.Add(line);
        }
    };
    const bool read = ReadFileChunks(path, [&](const unsigned char* data, std::size_t length) {
        hasher.Add(data, length);
        count += length;
        splitter.Add(reinterpret_cast<const char*>(data), length, endLine);
    });
    if (!read) {
        return false;
    }
    splitter.Finish(endLine);
    parser.list.Trim();
    digest = hasher.FinalHex();
    if (bytes != nullptr) {
        *bytes = count;
    }
    return true;
}
