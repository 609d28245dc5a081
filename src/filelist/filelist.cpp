#include "filelist/filelist.h"

#include <cstring>
#include <limits>

#include "filelist/sha256.h"
#include "platform/filesystem.h"

TextList ReadLines(const std::string& path, std::string* digest) {
    TextList lines;
    std::string line;
    bool lineOpen = false;
    Sha256 hasher;
    const bool read = ReadFileChunks(path, [&](const unsigned char* data, std::size_t length) {
        if (digest != nullptr) {
            hasher.Add(data, length);
        }
        const char* at = reinterpret_cast<const char*>(data);
        const char* end = at + length;
        while (at < end) {
            const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (lineEnd == nullptr) {
                line.append(at, end);
                lineOpen = true;
                return;
            }
            line.append(at, lineEnd);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(std::move(line));
            line.clear();
            lineOpen = false;
            at = lineEnd + 1;
        }
    });
    if (!read) {
        return TextList();
    }
    if (digest != nullptr) {
        *digest = hasher.FinalHex();
    }
    if (lineOpen) {
        lines.push_back(std::move(line));
    }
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
    if (path.size() >= 2 && asciiLetter && path[1] == ':') {
        return PathProblem::Outside;
    }
    // The whole path is read: a ".." after an invalid component still makes
    // it one that leaves the install.
    PathProblem problem = PathProblem::None;
    std::string::size_type componentStart = 0;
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
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return PathProblem::Outside;
        }
        if (length == 0 || (length == 1 && component[0] == '.')) {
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
    const std::uint64_t limit =
        std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(field[i] - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<std::int64_t>(magnitude);
    }
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
}

namespace {

// Lower-case hex of 64 digits, from either case; false for anything else.
bool ReadDigest(std::string& field) {
    if (field.size() != 64) {
        return false;
    }
    for (char& c : field) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

} // namespace

FileList ParseFileList(const TextList& lines, FileListReport& report) {
    FileList list;
    TextList fields;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        fields.clear();
        if (index == 0 && line.rfind(kByteOrderMark, 0) == 0) {
            Split(line.substr(3), "#", fields);
        } else {
            Split(line, "#", fields);
        }
        const bool directory = Equals(fields[0], "D");
        if (!directory && !Equals(fields[0], "F")) {
            if (!line.empty() && !Equals(line, kByteOrderMark)) {
                report.unknown.push_back(FileListLine{static_cast<int>(index + 1), line});
            }
            continue;
        }
        FileListLine where{static_cast<int>(index + 1), line};
        if (fields.size() < (directory ? 2u : 4u)) {
            report.malformed.push_back(where);
            continue;
        }
        where.problem = CheckRelativePath(fields[1]);
        if (where.problem != PathProblem::None) {
            report.unsafe.push_back(std::move(where));
            continue;
        }
        if (directory) {
            list.directories.push_back(std::move(fields[1]));
            continue;
        }
        if (!ReadDigest(fields[3])) {
            report.badDigests.push_back(std::move(where));
            continue;
        }
        list.files.push_back(std::move(fields[1]));
        list.sizes.push_back(ReadListedSize(fields[2]));
        list.digests.push_back(std::move(fields[3]));
        report.hasFileRecord = true;
    }
    return list;
}
