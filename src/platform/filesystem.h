// File services of the operating system. Paths use "\" as separator on every
// platform; the implementation translates them at the boundary. No function
// logs: each failure is a false result or an empty listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

// The path in the form the system writes it ("/" on POSIX), for handing to
// a library that talks to the system itself (the toolkit's files, say).
std::string SystemPath(const std::string& path);

// The path as the player's system writes it, for a person to read in a log
// line, a status text, a message box or a tool's output: "/" on POSIX, "\" on
// Windows, every separator of the path the same. Inside the launcher paths
// keep their "\" form; only what is shown goes through here.
std::string DisplayPath(const std::string& path);

// True when something, a file, a folder or a link, stands at the path.
bool FileExists(const std::string& path);

// The system stores a file or folder under this name as written: on POSIX
// every name without "/" or a NUL; on Windows what WindowsNameProblem does
// not refuse.
bool SystemHoldsName(std::string_view name);

// Whether the file system takes names that differ only in case for one:
// Windows does, POSIX does not.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif
// A path as the file system compares it: two paths are one where their keys
// are equal. On Windows in upper case, as the system's own ordinal
// comparison has it (no locale's rules); on POSIX the path as it is.
std::string NameKey(std::string_view path);
// The file system takes the two for one path; on POSIX, a comparison of
// bytes that makes no copy.
inline bool SameName(std::string_view a, std::string_view b) {
    return kNamesIgnoreCase ? NameKey(a) == NameKey(b) : a == b;
}

// What the system says of a file without reading it: enough to tell that a
// file is still the one that was read before. Times in nanoseconds since the
// epoch.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool regular = false; // a regular file, not a link, a folder or other

    bool operator==(const FileStamp& other) const {
        return size == other.size && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs && inode == other.inode && device == other.device &&
               regular == other.regular;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of whatever stands at the path, never following a link; false
// when nothing does.
bool ReadFileStamp(const std::string& path, FileStamp& stamp);

// ReadFileStamp for many files, one after the other: where they share a
// folder (as a list's files do, in its order), the folder is looked up once
// for all of them instead of once a file. One reader a thread.
class StampReader {
public:
    StampReader();
    ~StampReader();
    StampReader(const StampReader&) = delete;
    StampReader& operator=(const StampReader&) = delete;
    // What ReadFileStamp(path, stamp) gives.
    bool Read(const std::string& path, FileStamp& stamp);

private:
    std::string folder_; // the folder held open, in the system's form
    int folderFd_ = -1;
};

// True when the path is a real folder; a link to one does not count.
bool IsDirectory(const std::string& path);
// True when the path is a symbolic link (or, on Windows, a junction) whose
// target is a folder.
bool IsLinkToFolder(const std::string& path);

// True when the path names a regular file that can be opened for reading.
// A folder is never openable, whatever the C library would say.
bool CanOpenFile(const std::string& path);

// Appends folder + "\" + name for every file below folder, depth first, in
// the order the system lists them; folders themselves are never appended.
// A symbolic link is listed as a file and never followed.
void ListFiles(const std::string& folder, TextList& list, bool recursive);

// One entry of a folder, for walking a tree without following links.
struct FolderEntry {
    enum class Kind { File, Folder, Link, Other };
    std::string name;
    Kind kind;
};
// The entries of the folder, in the order the system lists them, without "."
// and ".."; empty when it cannot be read.
std::vector<FolderEntry> ListFolder(const std::string& folder);

// Writes the bytes to path, replacing it only once they are all written.
bool WriteFileReplacing(const std::string& path, const std::string& bytes);
// Adds the bytes at the end of the file at path, made when missing. A write
// cut short (a kill, a full disk) may leave a part of them.
bool AppendToFile(const std::string& path, const std::string& bytes);

// The current directory in full, whatever its length; empty on failure.
std::string CurrentDirectory();
// A current directory of any length where the system takes one; on Windows
// one of MAX_PATH characters at most unless long paths are enabled
// (Windows 10 1607 and later, by policy, for a program whose manifest says
// it is long-path aware).
bool ChangeDirectory(const std::string& path);
bool SystemTakesLongCurrentDirectories();

// The bytes that this user may still write to the volume that holds the
// path; false when the system cannot say.
bool FreeSpace(const std::string& path, std::uint64_t& bytes);
// From now on FreeSpace says this for every path, as if the volume were that
// full; nothing, and it asks the system again. For tests.
void AssumeFreeSpaceForTests(std::optional<std::uint64_t> bytes);

// A call into the system that failed: what did not happen, and why, in the
// system's own code (errno; GetLastError on Windows) and words ("Permission
// denied"). Taken where the call failed, before any other call can change
// the reason; carried from there to whoever says it.
struct SystemFailure {
    std::string what; // "Could not delete file: Game/Data/old.pak"
    int code = 0;
    std::string words;
    // The line a log shows: "<what> (<words>)".
    std::string Line() const { return what + " (" + words + ")"; }
};
// The system's code says the caller may not (access denied, a read-only
// volume): the one failure that more rights could mend.
bool IsAccessDenied(int code);
// The failure of this thread's last call into the system.
SystemFailure LastSystemFailure(std::string what = std::string());

// Its words alone, for a text that says what did not happen.
inline std::string LastSystemError() {
    return LastSystemFailure().words;
}

// A claim on a folder that other processes see. It ends with its object, or
// with its process however that ends (a kill, a crash), so a claim is never
// left behind.
class FolderLock {
public:
    enum class Kind {
        // The folder is in use (a launcher runs from it): any number of
        // holders, and FolderInUse says so while one holds it. Waits while a
        // FolderInUse of another process looks.
        InUse,
        // One holder at a time: processes that change what the folder holds
        // take turns. Waits for its turn. Not for a folder that is also
        // claimed InUse.
        Turn,
    };
    FolderLock(const std::string& folder, Kind kind);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // False when the folder could not be opened (it is gone, say).
    bool Held() const;

private:
    Kind kind_;
    std::intptr_t handle_ = -1;
};

// True while some process holds an InUse claim on the folder.
bool FolderInUse(const std::string& folder);

// "<what>: <path> (<the system's reason>)", as the system's form of the path
// writes it: the form of every log line about a file or folder the system
// refused. Right after the call that failed, before any other.
inline std::string SystemRefusal(const std::string& what, const std::string& path) {
    return LastSystemFailure(what + ": " + DisplayPath(path)).Line();
}

// Creates one folder level; its parent must exist.
bool MakeDirectory(const std::string& path);

// Deletes a file or a link; never a folder.
bool RemoveFile(const std::string& path);

// Removes the folder when it is a real folder and empty; never a link to
// one, never anything inside it.
bool RemoveEmptyDirectory(const std::string& path);

// Removes the folder and everything below it that can be removed; what
// cannot stays, with the folders that hold it. Links are removed, never
// followed, and a path that is not a real folder (a file, a link to a
// folder) is left alone. True when the folder is gone.
bool RemoveDirectoryRecursively(const std::string& path);

// Copies the bytes and the permission bits of source to target, replacing
// target. The new file takes target's place only once it is complete.
bool CopyFileOver(const std::string& source, const std::string& target);

// Gives target the bytes of source, replacing target: a second name of the
// same file where the file system has them (nothing is copied), else a copy.
// Either file may be removed afterwards without touching the other.
bool ShareFileOver(const std::string& source, const std::string& target);

// Renames source to target, replacing target.
bool RenameFileOver(const std::string& source, const std::string& target);

// The list carries no permission bits: a saved file that starts like a
// program (an ELF header or "#!") gets the execute bits its read bits allow,
// so that a downloaded launcher or game can start. Nothing on Windows.
void MarkExecutableIfProgram(const std::string& path);

// A file written in pieces that takes the place of its target only when it
// is committed: until then the target is untouched, and a part that is
// never committed leaves nothing behind (on Linux the part has no name until
// the commit, so not even a crash leaves one). No flush to the disk, which
// would cost a large download its pace: a kill loses nothing the page cache
// holds, and the next start trusts a file whose stamp the record vouches
// for. After a power cut it can trust what the file system orders: ext4
// (data=ordered) writes a file's bytes before the rename that commits it;
// NTFS journals names and sizes, not bytes, so there a file cut by a power
// cut may keep its recorded stamp, and Check files reads every file again.
class PartFile {
public:
    explicit PartFile(const std::string& target);
    // With exactly these permission bits (a copy keeps its source's) instead
    // of a new file's usual ones.
    PartFile(const std::string& target, int mode);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // A part under a name of its own, `part`, that outlives this object: a
    // transfer cut short goes on in it later, in this process or the next.
    // Its first `keep` bytes stay, where it holds that many (else none do),
    // and what is written comes after them. Removed only by Discard, or by
    // the commit that puts it in the target's place.
    static std::unique_ptr<PartFile> Kept(const std::string& target, const std::string& part,
                                          std::uint64_t keep);
    // Bytes the part held when it was opened and that it kept.
    std::uint64_t KeptBytes() const;
    // Cuts a kept part back to nothing: what was kept is written again.
    bool Restart();
    // Puts what was written so far on the disk, so that a note that counts
    // those bytes never counts bytes a power cut loses.
    bool Sync();
    // Starts writing to the disk what was written so far, without waiting
    // for it (where the system can: a no-op elsewhere).
    void StartWriteBack();
    // A kept part is removed after all.
    void Discard();

    bool IsOpen() const;
    // False when this or an earlier write failed; the commit then fails too.
    bool Write(const void* data, std::size_t length);
    // Puts the part in the target's place; false (and nothing left) when any
    // write, or the move itself, failed. Once only. `replaced`, when given,
    // says whether something stood in the target's place before.
    bool Commit(bool* replaced = nullptr);
    // The system's reason for the first failure ("No space left on
    // device"), once there was one; read it on the thread that wrote.
    const SystemFailure& Failure() const;

private:
    PartFile();
    // Cuts the part to its first `bytes` bytes; what is written comes after.
    bool CutTo(std::uint64_t bytes);
    struct State;
    std::unique_ptr<State> state_;
};

// A small file rewritten in place, for a note that changes often: no new file
// and no rename each time, which would have the file system commit its
// journal, and with it the data of every file being written beside it. A
// kill leaves one whole write; a power cut may leave a mix, which whoever
// reads the file must be able to tell (a digest of its own, say).
class RewrittenFile {
public:
    explicit RewrittenFile(const std::string& path);
    ~RewrittenFile();
    RewrittenFile(const RewrittenFile&) = delete;
    RewrittenFile& operator=(const RewrittenFile&) = delete;
    // The file holds these bytes and nothing else; made when missing.
    bool Write(const std::string& bytes);

private:
    std::string path_;
    std::intptr_t handle_ = -1;
    std::size_t size_ = 0;
};

// A regular file opened for reading at any offset, from any thread at once
// (each read names its own offset): what a patch copies out of the old copy
// of a file.
class FileReader {
public:
    explicit FileReader(const std::string& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool IsOpen() const;
    // The file's size when it was opened.
    std::uint64_t Size() const { return size_; }
    // Exactly `length` bytes from `offset` on; false when the file ends
    // before them or a read fails.
    bool ReadAt(std::uint64_t offset, void* data, std::size_t length) const;
    // The stamp of the file that is open, as it stands now.
    bool Stamp(FileStamp& stamp) const;

private:
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
};

// Feeds the whole file at path to sink, in pieces of bounded size. False when
// the file cannot be opened as a regular file or a read fails; `opened`, when
// given, tells the two apart (it is what CanOpenFile would have said).
// `after`, when given, gets the stamp of the file that was read, taken once
// the last byte was: what the bytes fed belong to.
using ChunkSink = std::function<void(const unsigned char* data, std::size_t length)>;
bool ReadFileChunks(const std::string& path, const ChunkSink& sink, bool* opened = nullptr,
                    FileStamp* after = nullptr);

// The whole regular file at path, read with room for it made first; false
// when it cannot be opened as one or a read fails.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// The first bytes of the regular file at path, at most `most` of them; false
// when it cannot be opened as one or a read fails.
bool ReadFileStart(const std::string& path, std::size_t most, std::string& bytes);
