#include "platform/filesystem.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <random>
#include <utility>

#include "platform/text.h"
#include "platform/win32_path.h"

#include <sddl.h> // after windows.h

namespace {

// As on POSIX: large enough to keep calls rare, small enough for the cache.
constexpr std::size_t kChunkSize = 64 * 1024;

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() {
        if (Valid()) {
            CloseHandle(handle_);
        }
    }
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    bool Close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) != 0;
    }

private:
    HANDLE handle_;
};

// Keeps the thread's last error across clean-up calls that may change it.
class KeepLastError {
public:
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }

private:
    DWORD error_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Symbolic links and junctions are links; other reparse points (a cloud
// placeholder, a deduplicated file) are the files and folders they stand for.
bool IsLinkTag(DWORD tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// What stands at the path itself, never following a link.
struct Entry {
    DWORD attributes = 0;
    bool link = false;
    bool Folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link; }
};

Handle OpenEntry(const std::wstring& path) {
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool LinkOf(HANDLE handle, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
           IsLinkTag(tag.ReparseTag);
}

bool ReadEntry(const std::string& path, Entry& entry) {
    const std::wstring wide = WidePath(path);
    entry.attributes = GetFileAttributesW(wide.c_str());
    if (entry.attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    entry.link = false;
    if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        const Handle handle = OpenEntry(wide);
        entry.link = handle.Valid() && LinkOf(handle.Get(), entry.attributes);
    }
    return true;
}

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
std::int64_t UnixNanoseconds(LONGLONG ticks) {
    return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

bool StampOfHandle(HANDLE handle, FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                           info.nFileSizeLow);
    stamp.modifiedNs = UnixNanoseconds(basic.LastWriteTime.QuadPart);
    stamp.changedNs = UnixNanoseconds(basic.ChangeTime.QuadPart);
    stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                    !LinkOf(handle, info.dwFileAttributes);
    return true;
}

// A file on a disk, opened for reading; a folder, a device ("NUL", "CON")
// or a pipe is turned away.
Handle OpenRegularFileForReading(const std::string& path) {
    Handle file(CreateFileW(WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.Valid()) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileType(file.Get()) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(file.Get(), &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return Handle();
        }
    }
    return file;
}

std::int64_t SizeOf(HANDLE file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(file, &size) ? static_cast<std::int64_t>(size.QuadPart) : 0;
}

bool ReadToEnd(HANDLE file, std::size_t capacity, const ChunkSink& sink) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.get(), static_cast<DWORD>(capacity), &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        sink(buffer.get(), got);
    }
}

bool WriteAll(HANDLE file, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data, piece, &written, nullptr)) {
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

// Calls visit(name, data) for each entry of the folder but "." and "..".
template <typename Visit> bool ForEachEntry(const std::string& folder, Visit visit) {
    const std::wstring pattern = WidePath(folder + "\\*");
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    do {
        if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) {
            continue;
        }
        visit(Narrow(data.cFileName, std::wcslen(data.cFileName)), data);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

// The kind of a listed entry: the listing gives the reparse tag itself.
FolderEntry::Kind KindOf(const WIN32_FIND_DATAW& data) {
    const bool link =
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(data.dwReserved0);
    if (link) {
        return FolderEntry::Kind::Link;
    }
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderEntry::Kind::Folder
                                                                   : FolderEntry::Kind::File;
}

// A link to a folder (a directory symbolic link, a junction) is removed as
// a folder is, which leaves what it points to alone.
bool RemoveEntry(const std::wstring& path, FolderEntry::Kind kind, DWORD attributes) {
    if (kind == FolderEntry::Kind::Link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return RemoveDirectoryW(path.c_str()) != 0;
    }
    return DeleteFileW(path.c_str()) != 0;
}

bool RemoveDirectoryContents(const std::string& folder) {
    bool removedAll = true;
    const bool listed =
        ForEachEntry(folder, [&](const std::string& name, const WIN32_FIND_DATAW& data) {
            const std::string path = folder + "\\" + name;
            const FolderEntry::Kind kind = KindOf(data);
            if (kind == FolderEntry::Kind::Folder) {
                const bool emptied = RemoveDirectoryContents(path);
                removedAll = emptied && RemoveDirectoryW(WidePath(path).c_str()) != 0 && removedAll;
            } else {
                removedAll = RemoveEntry(WidePath(path), kind, data.dwFileAttributes) && removedAll;
            }
        });
    return listed && removedAll;
}

// Moves a file made beside the target over it; a file that cannot take the
// target's place is deleted, and the move's error stands.
bool MoveOverOrDelete(const std::wstring& made, const std::wstring& target) {
    if (MoveFileExW(made.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    KeepLastError keep;
    DeleteFileW(made.c_str());
    return false;
}

// A fresh name beside the target for a file that takes its place later.
std::wstring PartNameFor(const std::wstring& target) {
    const std::wstring::size_type slash = target.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"." : target.substr(0, slash);
    thread_local std::mt19937 random{std::random_device{}()};
    return folder + L"\\.torvaniel-part-" + std::to_wstring(random());
}

} // namespace

std::string SystemPath(const std::string& path) {
    std::string system = path;
    std::replace(system.begin(), system.end(), '/', '\\');
    return system;
}

std::string DisplayPath(const std::string& path) {
    return SystemPath(path);
}

bool ReadFileStamp(const std::string& path, FileStamp& stamp) {
    const Handle entry = OpenEntry(WidePath(path));
    return entry.Valid() && StampOfHandle(entry.Get(), stamp);
}

// Windows looks a path up whole on every call; there is no folder handle
// to keep between the files of one folder.
StampReader::StampReader() = default;
StampReader::~StampReader() = default;

bool StampReader::Read(const std::string& path, FileStamp& stamp) {
    return ReadFileStamp(path, stamp);
}

bool SystemHoldsName(std::string_view name) {
    return WindowsNameProblem(name) == nullptr;
}

std::string NameKey(std::string_view path) {
    std::wstring wide = Wide(std::string(path));
    if (wide.empty()) {
        return std::string(path); // not UTF-8: only itself
    }
    // The invariant upper case: what an ordinal comparison that ignores
    // case (the file system's) takes letters for.
    std::wstring upper(wide.size(), L'\0');
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                     static_cast<int>(wide.size()), &upper[0],
                                     static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (length <= 0) {
        return std::string(path);
    }
    upper.resize(static_cast<std::size_t>(length));
    return Narrow(upper);
}

bool FileExists(const std::string& path) {
    return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsLinkToFolder(const std::string& path) {
    Entry entry;
    if (!ReadEntry(path, entry) || !entry.link) {
        return false;
    }
    // Followed to its end: a link whose target is gone is no folder.
    const Handle target(CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    return target.Valid() && GetFileInformationByHandle(target.Get(), &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsDirectory(const std::string& path) {
    Entry entry;
    return ReadEntry(path, entry) && entry.Folder();
}

bool CanOpenFile(const std::string& path) {
    return OpenRegularFileForReading(path).Valid();
}

void ListFiles(const std::string& folder, TextList& list, bool recursive) {
    ForEachEntry(folder, [&](const std::string& name, const WIN32_FIND_DATAW& data) {
        std::string path = folder + "\\" + name;
        if (KindOf(data) != FolderEntry::Kind::Folder) {
            list.push_back(std::move(path));
        } else if (recursive) {
            ListFiles(path, list, true);
        }
    });
}

std::vector<FolderEntry> ListFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    ForEachEntry(folder, [&](const std::string& name, const WIN32_FIND_DATAW& data) {
        entries.push_back(FolderEntry{name, KindOf(data)});
    });
    return entries;
}

bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
    PartFile part(path);
    part.Write(bytes.data(), bytes.size());
    return part.Commit();
}

bool AppendToFile(const std::string& path, const std::string& bytes) {
    Handle file(CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        return false;
    }
    return WriteAll(file.Get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size()) &&
           file.Close();
}

std::string CurrentDirectory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), &buffer[0]);
        if (length == 0) {
            return std::string();
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return FromWidePath(buffer);
        }
        buffer.resize(length); // the size it needs, its end included
    }
}

bool SystemTakesLongCurrentDirectories() {
    // The system's own answer (ntdll, Windows 10 1607 and later): the policy
    // and this program's manifest together. Wine has no such call.
    using Enabled = BOOLEAN(WINAPI*)();
    static const bool takes = [] {
        const auto enabled = reinterpret_cast<Enabled>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAreLongPathsEnabled")));
        return enabled != nullptr && enabled() != FALSE;
    }();
    return takes;
}

bool ChangeDirectory(const std::string& path) {
    // Without long paths the current folder is held in a buffer of MAX_PATH
    // characters: Windows refuses a longer one, and Wine takes it and then
    // fails elsewhere (a program it starts there starts in C:\windows).
    // Refused here alike.
    // (The plain form, never the prefixed one, which the call does not take.)
    std::wstring plain = Wide(path);
    std::replace(plain.begin(), plain.end(), L'/', L'\\');
    const DWORD size = plain.empty() ? 0 : GetFullPathNameW(plain.c_str(), 0, nullptr, nullptr);
    if (plain.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (size == 0) {
        return false; // the system's own error stands
    }
    if (size >= MAX_PATH - 1 && !SystemTakesLongCurrentDirectories()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return SetCurrentDirectoryW(plain.c_str()) != 0;
}

namespace {
std::optional<std::uint64_t> assumedFreeSpace;
}

bool FreeSpace(const std::string& path, std::uint64_t& bytes) {
    if (assumedFreeSpace) {
        bytes = *assumedFreeSpace;
        return true;
    }
    // A folder of the volume: the call takes folders, not files.
    std::wstring folder = WidePath(path);
    if (!folder.empty() && folder.back() != L'\\') {
        folder += L'\\';
    }
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
        return false;
    }
    bytes = available.QuadPart; // this user's, where quotas apply
    return true;
}

void AssumeFreeSpaceForTests(std::optional<std::uint64_t> bytes) {
    assumedFreeSpace = bytes;
}

SystemFailure LastSystemFailure(std::string what) {
    SystemFailure failure;
    failure.what = std::move(what);
    failure.code = static_cast<int>(GetLastError());
    failure.words = SystemErrorText(static_cast<DWORD>(failure.code));
    return failure;
}

bool MakeDirectory(const std::string& path) {
    return CreateDirectoryW(WidePath(path).c_str(), nullptr) != 0;
}

bool RemoveFile(const std::string& path) {
    Entry entry;
    if (!ReadEntry(path, entry)) {
        return false;
    }
    if (entry.Folder()) {
        SetLastError(ERROR_DIRECTORY); // "The directory name is invalid"
        return false;
    }
    return RemoveEntry(WidePath(path),
                       entry.link ? FolderEntry::Kind::Link : FolderEntry::Kind::File,
                       entry.attributes);
}

namespace {

// The folder as one name for every way of writing it: full and upper-case,
// as the file system compares names.
std::wstring FolderIdentity(const std::string& folder) {
    std::wstring wide = WidePath(folder);
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size > 0) {
        std::wstring full(size, L'\0');
        const DWORD length = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
        if (length > 0 && length < size) {
            full.resize(length);
            wide = full;
        }
    }
    while (!wide.empty() && wide.back() == L'\\') {
        wide.pop_back();
    }
    CharUpperBuffW(&wide[0], static_cast<DWORD>(wide.size()));
    return wide;
}

} // namespace

// In use: the folder held open without sharing deletion, so that nothing can
// delete or rename it, and a look for deletion (FolderInUse) fails. A turn: a
// mutex named after the folder (a handle on the folder itself cannot keep
// out a second holder while the folder is also a current directory).
FolderLock::FolderLock(const std::string& folder, Kind kind) : kind_(kind) {
    if (kind == Kind::InUse) {
        const std::wstring path = WidePath(folder);
        for (int attempt = 0; attempt < 5000; ++attempt) {
            const HANDLE handle =
                CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                handle_ = reinterpret_cast<std::intptr_t>(handle);
                return;
            }
            if (GetLastError() != ERROR_SHARING_VIOLATION) {
                return;
            }
            Sleep(1); // a look for deletion holds it for a moment
        }
        return;
    }
    if (!IsDirectory(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return;
    }
    // FNV-1a of the folder's identity: a mutex name cannot hold a "\".
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : FolderIdentity(folder)) {
        hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Local\\TorvanielLauncherTurn-%016llx",
             static_cast<unsigned long long>(hash));
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        return;
    }
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    // Abandoned: its last holder ended without letting go; the turn is ours.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

FolderLock::~FolderLock() {
    if (handle_ == -1) {
        return;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    if (kind_ == Kind::Turn) {
        ReleaseMutex(handle);
    }
    CloseHandle(handle);
}

bool FolderLock::Held() const {
    return handle_ != -1;
}

bool FolderInUse(const std::string& folder) {
    Handle look(CreateFileW(WidePath(folder).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return !look.Valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

bool IsAccessDenied(int code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

bool RemoveEmptyDirectory(const std::string& path) {
    // RemoveDirectoryW would remove a junction or a directory link as well.
    Entry entry;
    return ReadEntry(path, entry) && entry.Folder() &&
           RemoveDirectoryW(WidePath(path).c_str()) != 0;
}

bool RemoveDirectoryRecursively(const std::string& path) {
    Entry entry;
    if (!ReadEntry(path, entry) || !entry.Folder()) {
        return false;
    }
    // Whatever stays inside keeps the folder too, and the removal then says so.
    RemoveDirectoryContents(path);
    return RemoveDirectoryW(WidePath(path).c_str()) != 0;
}

bool CopyFileOver(const std::string& source, const std::string& target) {
    if (!CanOpenFile(source)) {
        return false;
    }
    const std::wstring wideTarget = WidePath(target);
    const std::wstring part = PartNameFor(wideTarget);
    return CopyFileW(WidePath(source).c_str(), part.c_str(), TRUE) &&
           MoveOverOrDelete(part, wideTarget);
}

bool ShareFileOver(const std::string& source, const std::string& target) {
    const std::wstring linked = WidePath(target + ".link");
    DeleteFileW(linked.c_str());
    if (!CreateHardLinkW(linked.c_str(), WidePath(source).c_str(), nullptr)) {
        return CopyFileOver(source, target); // a file system without links (FAT)
    }
    return MoveOverOrDelete(linked, WidePath(target));
}

bool RenameFileOver(const std::string& source, const std::string& target) {
    return MoveFileExW(WidePath(source).c_str(), WidePath(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
}

// Windows starts a program by its name, not by permission bits.
void MarkExecutableIfProgram(const std::string&) {}

bool ReadFileChunks(const std::string& path, const ChunkSink& sink, bool* opened,
                    FileStamp* after) {
    const Handle file = OpenRegularFileForReading(path);
    if (opened != nullptr) {
        *opened = file.Valid();
    }
    if (!file.Valid()) {
        return false;
    }
    const std::size_t capacity =
        std::clamp<std::size_t>(static_cast<std::size_t>(SizeOf(file.Get())), 1, kChunkSize);
    if (!ReadToEnd(file.Get(), capacity, sink)) {
        return false;
    }
    return after == nullptr || StampOfHandle(file.Get(), *after);
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    const Handle file = OpenRegularFileForReading(path);
    if (!file.Valid()) {
        return false;
    }
    bytes.reserve(static_cast<std::size_t>(SizeOf(file.Get())));
    return ReadToEnd(file.Get(), kChunkSize,
                     [&bytes](const unsigned char* data, std::size_t length) {
                         bytes.append(reinterpret_cast<const char*>(data), length);
                     });
}

bool ReadFileStart(const std::string& path, std::size_t most, std::string& bytes) {
    const Handle file = OpenRegularFileForReading(path);
    if (!file.Valid()) {
        return false;
    }
    bytes.resize(std::min<std::size_t>(most, static_cast<std::size_t>(SizeOf(file.Get()))));
    std::size_t got = 0;
    while (got < bytes.size()) {
        DWORD now = 0;
        if (!ReadFile(file.Get(), &bytes[got], static_cast<DWORD>(bytes.size() - got), &now,
                      nullptr)) {
            return false;
        }
        if (now == 0) {
            break; // shorter than it was
        }
        got += now;
    }
    bytes.resize(got);
    return true;
}

// The part is a named file beside the target, marked for deletion while it
// is written: a launcher killed in the middle leaves nothing, as the system
// deletes the file with its last handle. The commit takes the mark off,
// closes it and moves it over the target.
struct PartFile::State {
    Handle file;
    std::wstring target;
    std::wstring named; // the part's name, while a file of that name may exist
    bool kept = false;  // a kept part: it stays when this object goes
    std::uint64_t keptBytes = 0;
    bool failed = false;
    SystemFailure failure; // the system's reason for the first failure
    void Fail() {
        if (!failed) {
            failure = LastSystemFailure();
        }
        failed = true;
    }
};

PartFile::PartFile(const std::string& target) : PartFile(target, -1) {}

// Windows files carry no permission bits. A mode that gives nobody but the
// owner anything (a private key's 0600) becomes a protected access list with
// the owner's entry alone, in place of what the folder would pass on; any
// other mode keeps the folder's.
PartFile::PartFile(const std::string& target, int mode) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.target = WidePath(target);
    PSECURITY_DESCRIPTOR ownerOnly = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (mode >= 0 && (mode & 077) == 0) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &ownerOnly, nullptr)) {
            state.failure = LastSystemFailure();
            return;
        }
        attributes.lpSecurityDescriptor = ownerOnly;
    }
    for (int attempt = 0; attempt < 100 && !state.file.Valid(); ++attempt) {
        const std::wstring name = PartNameFor(state.target);
        state.file = Handle(CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0,
                                        ownerOnly != nullptr ? &attributes : nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (state.file.Valid()) {
            state.named = name;
        } else if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (ownerOnly != nullptr) {
        KeepLastError keep;
        LocalFree(ownerOnly);
    }
    if (!state.file.Valid()) {
        state.failure = LastSystemFailure();
        return;
    }
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(state.file.Get(), FileDispositionInfo, &dispose, sizeof dispose);
}

PartFile::PartFile() : state_(std::make_unique<State>()) {}

std::unique_ptr<PartFile> PartFile::Kept(const std::string& target, const std::string& part,
                                         std::uint64_t keep) {
    std::unique_ptr<PartFile> file(new PartFile());
    State& state = *file->state_;
    state.target = WidePath(target);
    state.named = WidePath(part);
    state.kept = true;
    state.file = Handle(CreateFileW(state.named.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!state.file.Valid() || !GetFileSizeEx(state.file.Get(), &size)) {
        state.failure = LastSystemFailure();
        state.file.Close();
        return file;
    }
    // Whatever lies past what the note counts was never vouched for.
    file->CutTo(static_cast<std::uint64_t>(size.QuadPart) >= keep ? keep : 0);
    return file;
}

bool PartFile::CutTo(std::uint64_t bytes) {
    State& state = *state_;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(bytes);
    if (!state.file.Valid() || !SetFilePointerEx(state.file.Get(), at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(state.file.Get())) {
        state.Fail();
        return false;
    }
    state.keptBytes = bytes;
    return true;
}

std::uint64_t PartFile::KeptBytes() const {
    return state_->keptBytes;
}

bool PartFile::Restart() {
    return CutTo(0);
}

bool PartFile::Sync() {
    // May run on a thread of its own beside the writes: it reads the file's
    // handle and nothing else, and a failure here fails no write.
    const State& state = *state_;
    return state.file.Valid() && !(!FlushFileBuffers(state.file.Get()));
}

void PartFile::StartWriteBack() {}

void PartFile::Discard() {
    State& state = *state_;
    state.file.Close();
    if (!state.named.empty()) {
        DeleteFileW(state.named.c_str());
        state.named.clear();
    }
}

const SystemFailure& PartFile::Failure() const {
    return state_->failure;
}

PartFile::~PartFile() {
    State& state = *state_;
    if (state.file.Valid()) {
        state.file.Close(); // marked, unless kept: the system deletes it
    }
    if (!state.named.empty() && !state.kept) {
        DeleteFileW(state.named.c_str());
    }
}

bool PartFile::IsOpen() const {
    return state_->file.Valid();
}

bool PartFile::Write(const void* data, std::size_t length) {
    State& state = *state_;
    if (!state.file.Valid()) {
        state.failed = true;
    } else if (!state.failed &&
               !WriteAll(state.file.Get(), static_cast<const unsigned char*>(data), length)) {
        state.Fail();
    }
    return !state.failed;
}

bool PartFile::Commit(bool* replaced) {
    State& state = *state_;
    if (replaced != nullptr) {
        *replaced = false;
    }
    if (!state.file.Valid() || state.failed) {
        return false;
    }
    FILE_DISPOSITION_INFO keep{FALSE};
    if ((!state.kept &&
         !SetFileInformationByHandle(state.file.Get(), FileDispositionInfo, &keep, sizeof keep)) ||
        !state.file.Close()) {
        state.Fail();
        return false;
    }
    // Without replacing first: a first install learns so that nothing stood
    // in the target's place, without a look of its own.
    if (MoveFileExW(state.named.c_str(), state.target.c_str(), 0)) {
        state.named.clear();
        return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) ||
        !MoveFileExW(state.named.c_str(), state.target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        state.Fail();
        return false; // the destructor removes the part
    }
    if (replaced != nullptr) {
        *replaced = true;
    }
    state.named.clear();
    return true;
}

RewrittenFile::RewrittenFile(const std::string& path) : path_(path) {}

RewrittenFile::~RewrittenFile() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

bool RewrittenFile::Write(const std::string& bytes) {
    if (handle_ == -1) {
        // Shared for deletion: the file may be removed while it is open.
        const HANDLE file =
            CreateFileW(WidePath(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        handle_ = reinterpret_cast<std::intptr_t>(file);
    }
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER start{};
    DWORD written = 0;
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
           WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size() && SetEndOfFile(file);
}

FileReader::FileReader(const std::string& path) {
    Handle file = OpenRegularFileForReading(path);
    LARGE_INTEGER size{};
    if (file.Valid() && GetFileSizeEx(file.Get(), &size)) {
        size_ = static_cast<std::uint64_t>(size.QuadPart);
        handle_ = reinterpret_cast<std::intptr_t>(file.Release());
    }
}

FileReader::~FileReader() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

bool FileReader::IsOpen() const {
    return handle_ != -1;
}

bool FileReader::ReadAt(std::uint64_t offset, void* data, std::size_t length) const {
    auto* at = static_cast<unsigned char*>(data);
    while (length > 0) {
        // Each read names its offset, so threads that share the handle do
        // not move one another's position.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), at, asked, &got, &where) || got == 0) {
            return false;
        }
        at += got;
        offset += got;
        length -= got;
    }
    return true;
}

bool FileReader::Stamp(FileStamp& stamp) const {
    return handle_ != -1 && StampOfHandle(reinterpret_cast<HANDLE>(handle_), stamp);
}
