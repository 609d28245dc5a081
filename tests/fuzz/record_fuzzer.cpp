// The record of verified files, as a damaged or hand-edited disk may hold
// it: read whole, its head alone, and, when it reads, written back to the
// very same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filelist/verifiedrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    FileStamp root;
    root.device = 2049;
    root.inode = 12;
    AppliedList head;
    VerifiedRecord::ReadHeadText(text, root, head);
    VerifiedRecord record;
    if (record.LoadText(text, root) && record.Text(root) != text) {
        __builtin_trap(); // a record that reads is the one text that writes it
    }
    return 0;
}
