// The note kept beside a part of a cut download, as a damaged or
// hand-edited disk may hold it: a note that reads is the one text that
// writes it, and its digest's state is of exactly the bytes it counts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/resumenote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ResumeNote note;
    if (!ReadResumeNote(text, note)) {
        return 0;
    }
    if (ResumeNoteText(note) != text ||
        note.hash.totalLength + note.hash.blockLength != note.bytes ||
        note.syncedHash.totalLength + note.syncedHash.blockLength != note.syncedBytes ||
        note.syncedBytes > note.bytes || static_cast<std::int64_t>(note.bytes) > note.listedSize) {
        __builtin_trap();
    }
    // Whatever boot it is read in, what it leaves is within what was written.
    note.KeepOnlyWhatSurvived(std::string());
    if (note.bytes != note.syncedBytes) {
        __builtin_trap();
    }
    return 0;
}
