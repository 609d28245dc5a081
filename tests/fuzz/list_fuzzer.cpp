// The published list, as any server may send it: parsed line by line as the
// launcher reads it, and whole as release-publish reads it back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filelist/filelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FileListParser parser;
    TextList lines;
    std::string_view::size_type at = 0;
    while (at <= text.size()) {
        const std::string_view::size_type end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.size() > FileListParser::kMostLineBytes) {
            parser.AddOverlong(line.substr(0, 200));
        } else {
            parser.Add(line);
        }
        lines.emplace_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    FileListReport report;
    const FileList whole = ParseFileList(lines, report);
    // Whatever is kept is a record the launcher may act on: its paths stay
    // inside the install, and each has its size and digest.
    for (const std::string_view path : parser.list.files) {
        if (!IsSafeRelativePath(std::string(path))) {
            __builtin_trap();
        }
    }
    if (parser.list.files.size() != parser.list.digests.size() ||
        parser.list.files.size() != parser.list.sizes.size()) {
        __builtin_trap();
    }
    (void)whole;
    return 0;
}
