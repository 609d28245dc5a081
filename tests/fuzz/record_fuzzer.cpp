// The record of verified files, as a damaged or hand-edited disk may hold
// it: read whole, its head alone, and, when it reads, written back to the
// very same text; with a journal after a NUL byte, read on top of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filelist/verifiedrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    FileStamp root;
    root.device = 2049;
    root.inode = 12;
    // What follows a NUL byte (no record holds one) is the journal beside it.
    const std::string::size_type zero = input.find('\0');
    const std::string text = input.substr(0, zero);
    AppliedList head;
    VerifiedRecord::ReadHeadText(text, root, head);
    VerifiedRecord record;
    if (zero == std::string::npos) {
        if (record.LoadText(text, root) && record.Text(root) != text) {
            __builtin_trap(); // a record that reads is the one text that writes it
        }
        return 0;
    }
    const std::string journal = input.substr(zero + 1);
    if (record.LoadText(text, root, &journal)) {
        // Whatever a journal added, the record written then reads back whole.
        const std::string written = record.Text(root);
        VerifiedRecord again;
        if (!again.LoadText(written, root) || again.Text(root) != written) {
            __builtin_trap();
        }
    }
    return 0;
}
