// The table a start checks an unchanged install against, and the kept cuts
// of large files, as a damaged disk may hold them. Their sums would turn
// away nearly every input at once, so the input gets its sum made here:
// what is fuzzed is what lies behind it. A table that reads has every part
// it gives read; cuts that read are written back to the very same text
// (the first version's as the second).
#include <cstddef>
#include <cstdint>
#include <string>

#include "filelist/binaryfile.h"
#include "filelist/keptcuts.h"
#include "filelist/starttable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    AppendSum(text);
    FileStamp root;
    root.device = 2049;
    root.inode = 12;
    KeptCuts cuts;
    if (cuts.LoadText(text)) {
        // The first version's cuts are written as the second, which reads
        // back as written.
        const std::string written = cuts.Text();
        KeptCuts again;
        if ((text.rfind("torvaniel-kept-cuts 2\n", 0) == 0 && written != text) ||
            !again.LoadText(written) || again.Text() != written) {
            __builtin_trap();
        }
    }
    StartTable table;
    if (!table.ReadText(text, root)) {
        return 0;
    }
    std::size_t seen = 0;
    for (std::size_t i = 0; i < table.Files(); ++i) {
        seen += table.Path(i).size() + table.Path(table.Sorted(i)).size();
        seen += static_cast<std::size_t>(table.Entry(i).stamp.size & 1);
    }
    for (std::size_t k = 0; k < table.Folders(); ++k) {
        seen += table.Folder(k).size();
    }
    for (std::size_t k = 0; k < table.TopLevelFolders(); ++k) {
        seen += table.TopLevelFolder(k).size();
    }
    for (std::size_t k = 0; k < table.LoggedLines(); ++k) {
        seen += table.LoggedLine(k).size();
    }
    return seen == static_cast<std::size_t>(-1) ? 1 : 0;
}
