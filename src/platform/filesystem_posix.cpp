#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio> // renameat2
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/posix_path.h"

namespace {

// Large enough to keep system calls rare, small enough to stay in the
// processor's cache while the digest reads it: measured here, reads of 128 KiB
// and more copied out of the page cache at a third of the speed of 64 KiB.
constexpr std::size_t kChunkSize = 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    // Closes now and tells whether the close succeeded: a write error may
    // only show there.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// O_NONBLOCK keeps a FIFO planted in the tree from stalling the open; the
// regular-file check then turns it away.
FileDescriptor OpenRegularFileForReading(const std::string& path, struct stat& status) {
    FileDescriptor file(open(ToNativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Valid() && (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        return FileDescriptor(-1);
    }
    return file;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Reads the descriptor to its end, feeding sink pieces of at most capacity
// bytes; false when a read fails.
bool ReadToEnd(int fd, std::size_t capacity, const ChunkSink& sink) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    for (;;) {
        const ssize_t got = read(fd, buffer.get(), capacity);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        sink(buffer.get(), static_cast<std::size_t>(got));
    }
}

// Works through descriptors, never names, below the top: a folder swapped
// for a link while we work cannot lead the removal out of the tree.
bool RemoveDirectoryContents(int directoryFd) {
    DIR* directory = fdopendir(directoryFd);
    if (directory == nullptr) {
        close(directoryFd);
        return false;
    }
    bool removedAll = true;
    while (const dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (IsDotOrDotDot(name)) {
            continue;
        }
        struct stat status;
        if (fstatat(dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            removedAll = false;
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            const int child =
                openat(dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool emptied = child >= 0 && RemoveDirectoryContents(child);
            removedAll =
                emptied && unlinkat(dirfd(directory), name, AT_REMOVEDIR) == 0 && removedAll;
        } else {
            removedAll = unlinkat(dirfd(directory), name, 0) == 0 && removedAll;
        }
    }
    closedir(directory);
    return removedAll;
}

} // namespace

std::string SystemPath(const std::string& path) {
    return ToNativePath(path);
}

std::string DisplayPath(const std::string& path) {
    return ToNativePath(path);
}

namespace {

void StampOf(const struct stat& status, FileStamp& stamp) {
    stamp.size = static_cast<std::int64_t>(status.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                       static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    stamp.changedNs = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                      static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    stamp.inode = static_cast<std::uint64_t>(status.st_ino);
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.regular = S_ISREG(status.st_mode);
}

} // namespace

bool ReadFileStamp(const std::string& path, FileStamp& stamp) {
    struct stat status;
    if (lstat(ToNativePath(path).c_str(), &status) != 0) {
        return false;
    }
    StampOf(status, stamp);
    return true;
}

StampReader::StampReader() = default;

StampReader::~StampReader() {
    if (folderFd_ >= 0) {
        close(folderFd_);
    }
}

bool StampReader::Read(const std::string& path, FileStamp& stamp) {
    const std::string native = ToNativePath(path);
    const std::string::size_type slash = native.rfind('/');
    if (slash == std::string::npos || slash + 1 == native.size()) {
        return ReadFileStamp(path, stamp);
    }
    // The folder's own links are followed, as lstat follows them on the way
    // to the last name; the last name never is.
    const std::string folder = native.substr(0, slash == 0 ? 1 : slash);
    if (folderFd_ < 0 || folder != folder_) {
        if (folderFd_ >= 0) {
            close(folderFd_);
        }
        folder_ = folder;
        folderFd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    struct stat status;
    if (folderFd_ < 0 ||
        fstatat(folderFd_, native.c_str() + slash + 1, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    StampOf(status, stamp);
    return true;
}

bool SystemHoldsName(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string NameKey(std::string_view path) {
    return std::string(path);
}

bool FileExists(const std::string& path) {
    struct stat status;
    return lstat(ToNativePath(path).c_str(), &status) == 0;
}

bool IsLinkToFolder(const std::string& path) {
    const std::string native = ToNativePath(path);
    struct stat status;
    return lstat(native.c_str(), &status) == 0 && S_ISLNK(status.st_mode) &&
           stat(native.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    return lstat(ToNativePath(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool CanOpenFile(const std::string& path) {
    struct stat status;
    return OpenRegularFileForReading(path, status).Valid();
}

void ListFiles(const std::string& folder, TextList& list, bool recursive) {
    DIR* directory = opendir(ToNativePath(folder + "\\").c_str());
    if (directory == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (IsDotOrDotDot(name)) {
            continue;
        }
        std::string path = folder + "\\" + name;
        const bool isDirectory =
            entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && IsDirectory(path));
        if (!isDirectory) {
            list.push_back(std::move(path));
        } else if (recursive) {
            ListFiles(path, list, true);
        }
    }
    closedir(directory);
}

std::vector<FolderEntry> ListFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    DIR* directory = opendir(ToNativePath(folder + "\\").c_str());
    if (directory == nullptr) {
        return entries;
    }
    while (const dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (IsDotOrDotDot(name)) {
            continue;
        }
        struct stat status;
        FolderEntry::Kind kind = FolderEntry::Kind::Other;
        if (fstatat(dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            kind = S_ISREG(status.st_mode)   ? FolderEntry::Kind::File
                   : S_ISDIR(status.st_mode) ? FolderEntry::Kind::Folder
                   : S_ISLNK(status.st_mode) ? FolderEntry::Kind::Link
                                             : FolderEntry::Kind::Other;
        }
        entries.push_back(FolderEntry{name, kind});
    }
    closedir(directory);
    return entries;
}

bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
    PartFile part(path, 0644);
    part.Write(bytes.data(), bytes.size());
    return part.Commit();
}

bool AppendToFile(const std::string& path, const std::string& bytes) {
    FileDescriptor file(open(ToNativePath(path).c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.Valid()) {
        return false;
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = write(file.Get(), data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return file.Close();
}

std::string CurrentDirectory() {
    std::string buffer(256, '\0');
    while (getcwd(&buffer[0], buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return FromNativePath(buffer);
}

bool SystemTakesLongCurrentDirectories() {
    return true;
}

bool ChangeDirectory(const std::string& path) {
    return chdir(ToNativePath(path).c_str()) == 0;
}

namespace {
std::optional<std::uint64_t> assumedFreeSpace;
}

bool FreeSpace(const std::string& path, std::uint64_t& bytes) {
    if (assumedFreeSpace) {
        bytes = *assumedFreeSpace;
        return true;
    }
    struct statvfs volume;
    if (statvfs(ToNativePath(path).c_str(), &volume) != 0) {
        return false;
    }
    // What an unprivileged writer may use: the blocks kept for root are not.
    bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    return true;
}

void AssumeFreeSpaceForTests(std::optional<std::uint64_t> bytes) {
    assumedFreeSpace = bytes;
}

SystemFailure LastSystemFailure(std::string what) {
    SystemFailure failure;
    failure.what = std::move(what);
    failure.code = errno;
    char buffer[256];
    // The GNU form: it returns the text, in the buffer or not.
    failure.words = strerror_r(failure.code, buffer, sizeof buffer);
    return failure;
}

bool MakeDirectory(const std::string& path) {
    return mkdir(ToNativePath(path).c_str(), 0777) == 0;
}

bool RemoveFile(const std::string& path) {
    const std::string native = ToNativePath(path);
    struct stat status;
    if (lstat(native.c_str(), &status) != 0) {
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return unlink(native.c_str()) == 0;
}

namespace {

// flock on the folder itself: a lock of the open file, so it goes with the
// last descriptor, at exit or a kill. Close-on-exec: a program the holder
// starts (the game) does not keep it.
int LockFolder(const std::string& folder, int operation) {
    const int fd = open(ToNativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int locked;
    do {
        locked = flock(fd, operation);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

FolderLock::FolderLock(const std::string& folder, Kind kind)
    : kind_(kind), handle_(LockFolder(folder, kind == Kind::InUse ? LOCK_SH : LOCK_EX)) {}

FolderLock::~FolderLock() {
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));
    }
}

bool FolderLock::Held() const {
    return handle_ >= 0;
}

bool FolderInUse(const std::string& folder) {
    const int fd = LockFolder(folder, LOCK_EX | LOCK_NB);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool IsAccessDenied(int code) {
    return code == EACCES || code == EPERM || code == EROFS;
}

bool RemoveEmptyDirectory(const std::string& path) {
    // rmdir of a link fails: it is no folder.
    return rmdir(ToNativePath(path).c_str()) == 0;
}

bool RemoveDirectoryRecursively(const std::string& path) {
    const std::string native = ToNativePath(path);
    const int directory = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return false;
    }
    // Whatever stays inside keeps the folder too, and rmdir then says so.
    RemoveDirectoryContents(directory);
    return rmdir(native.c_str()) == 0;
}

bool CopyFileOver(const std::string& source, const std::string& target) {
    struct stat status;
    FileDescriptor input = OpenRegularFileForReading(source, status);
    if (!input.Valid()) {
        return false;
    }
    PartFile part(target, status.st_mode & 07777);
    const bool read =
        ReadToEnd(input.Get(), kChunkSize, [&part](const unsigned char* data, std::size_t length) {
            part.Write(data, length);
        });
    return read && part.Commit();
}

bool ShareFileOver(const std::string& source, const std::string& target) {
    const std::string linked = ToNativePath(target) + ".link";
    unlink(linked.c_str());
    if (link(ToNativePath(source).c_str(), linked.c_str()) != 0) {
        return CopyFileOver(source, target); // a file system without links
    }
    if (rename(linked.c_str(), ToNativePath(target).c_str()) != 0) {
        unlink(linked.c_str());
        return false;
    }
    return true;
}

bool RenameFileOver(const std::string& source, const std::string& target) {
    return rename(ToNativePath(source).c_str(), ToNativePath(target).c_str()) == 0;
}

void MarkExecutableIfProgram(const std::string& path) {
    struct stat status;
    FileDescriptor file = OpenRegularFileForReading(path, status);
    if (!file.Valid()) {
        return;
    }
    unsigned char head[4] = {};
    const ssize_t got = read(file.Get(), head, sizeof head);
    const bool elf =
        got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    const bool script = got >= 2 && head[0] == '#' && head[1] == '!';
    if (elf || script) {
        // r-- becomes r-x for each of owner, group and others.
        const mode_t readBits = status.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
        fchmod(file.Get(), (status.st_mode & 07777) | (readBits >> 2));
    }
}

bool ReadFileChunks(const std::string& path, const ChunkSink& sink, bool* opened,
                    FileStamp* after) {
    struct stat status;
    FileDescriptor file = OpenRegularFileForReading(path, status);
    if (opened != nullptr) {
        *opened = file.Valid();
    }
    if (!file.Valid()) {
        return false;
    }
    posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Thousands of small files are read on every start: give them a buffer
    // of their own size rather than a whole chunk.
    const std::size_t capacity =
        std::clamp<std::size_t>(static_cast<std::size_t>(status.st_size), 1, kChunkSize);
    if (!ReadToEnd(file.Get(), capacity, sink)) {
        return false;
    }
    if (after != nullptr) {
        if (fstat(file.Get(), &status) != 0) {
            return false;
        }
        StampOf(status, *after);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    struct stat status;
    FileDescriptor file = OpenRegularFileForReading(path, status);
    if (!file.Valid()) {
        return false;
    }
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    return ReadToEnd(file.Get(), kChunkSize,
                     [&bytes](const unsigned char* data, std::size_t length) {
                         bytes.append(reinterpret_cast<const char*>(data), length);
                     });
}

bool ReadFileStart(const std::string& path, std::size_t most, std::string& bytes) {
    struct stat status;
    FileDescriptor file = OpenRegularFileForReading(path, status);
    if (!file.Valid()) {
        return false;
    }
    bytes.resize(std::min<std::size_t>(most, static_cast<std::size_t>(status.st_size)));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t now = read(file.Get(), &bytes[got], bytes.size() - got);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0) {
            return false;
        }
        if (now == 0) {
            break; // shorter than it was
        }
        got += static_cast<std::size_t>(now);
    }
    bytes.resize(got);
    return true;
}

struct PartFile::State {
    FileDescriptor file{-1};
    std::string target; // native
    // Where the part gets a name: in the target's folder, short and of a
    // fixed length, so that a target whose own name is near the system's
    // limit still has a part.
    std::string partPrefix;
    std::string named; // the part's own name, when it has one
    bool kept = false; // a kept part: it stays when this object goes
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

namespace {

// The folder of a path in the system's form.
std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

} // namespace

PartFile::PartFile(const std::string& target) : PartFile(target, -1) {}

PartFile::PartFile(const std::string& target, int mode) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.target = ToNativePath(target);
    const std::string folder = FolderOf(state.target);
    state.partPrefix = folder + "/.torvaniel-part-";
    state.file = FileDescriptor(open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!state.file.Valid()) {
        // A file system without unnamed files: a named part beside the target
        // (one that a killed launcher leaves is unlisted, and the next pass
        // deletes it).
        state.named = state.partPrefix + "XXXXXX";
        state.file = FileDescriptor(mkstemp(&state.named[0]));
        if (!state.file.Valid()) {
            state.failure = LastSystemFailure();
            state.named.clear();
            return;
        }
        if (mode < 0) { // mkstemp gives 0600; a new file's usual bits instead
            const mode_t mask = umask(0);
            umask(mask);
            mode = static_cast<int>(0666 & ~mask);
        }
    }
    if (mode >= 0 && fchmod(state.file.Get(), static_cast<mode_t>(mode)) != 0) {
        state.Fail();
    }
}

PartFile::PartFile() : state_(std::make_unique<State>()) {}

std::unique_ptr<PartFile> PartFile::Kept(const std::string& target, const std::string& part,
                                         std::uint64_t keep) {
    std::unique_ptr<PartFile> file(new PartFile());
    State& state = *file->state_;
    state.target = ToNativePath(target);
    state.partPrefix = FolderOf(state.target) + "/.torvaniel-part-";
    state.named = ToNativePath(part);
    state.kept = true;
    state.file = FileDescriptor(
        open(state.named.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    struct stat status;
    if (!state.file.Valid() || fstat(state.file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        state.failure = LastSystemFailure();
        state.file.Close();
        return file;
    }
    // Whatever lies past what the note counts was never vouched for.
    file->CutTo(static_cast<std::uint64_t>(status.st_size) >= keep ? keep : 0);
    return file;
}

bool PartFile::CutTo(std::uint64_t bytes) {
    State& state = *state_;
    if (!state.file.Valid() || ftruncate(state.file.Get(), static_cast<off_t>(bytes)) != 0 ||
        lseek(state.file.Get(), 0, SEEK_END) < 0) {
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
    return state.file.Valid() && !(fdatasync(state.file.Get()) != 0);
}

void PartFile::StartWriteBack() {
    const State& state = *state_;
    if (state.file.Valid()) {
        sync_file_range(state.file.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void PartFile::Discard() {
    State& state = *state_;
    state.file.Close();
    if (!state.named.empty()) {
        unlink(state.named.c_str());
        state.named.clear();
    }
}

const SystemFailure& PartFile::Failure() const {
    return state_->failure;
}

PartFile::~PartFile() {
    if (!state_->named.empty() && !state_->kept) {
        unlink(state_->named.c_str());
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

namespace {

// Frees the blocks of replaced large files on a thread of its own: the last
// unlink of a file of 1 GiB takes half a second on ext4, which the thread
// that commits a download need not wait for. What is queued is removed
// before the process ends; a name left by a kill is a file the list does
// not name, which the next start deletes.
class LateRemover {
public:
    static LateRemover& Instance() {
        static LateRemover remover;
        return remover;
    }
    void Remove(std::string path) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(std::move(path));
            if (!thread_.joinable()) {
                thread_ = std::thread([this] { Run(); });
            }
        }
        arrived_.notify_one();
    }
    ~LateRemover() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        arrived_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            arrived_.wait(lock, [this] { return finished_ || !waiting_.empty(); });
            if (waiting_.empty()) {
                return;
            }
            const std::string path = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            unlink(path.c_str());
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> waiting_;
    bool finished_ = false;
    std::thread thread_;
};

// Below this, freeing a replaced file's blocks costs less than a thread's
// wake-up.
constexpr off_t kRemoveLateFromBytes = 64 * 1024 * 1024;

} // namespace

bool PartFile::Commit(bool* replaced) {
    State& state = *state_;
    if (replaced != nullptr) {
        *replaced = false;
    }
    if (!state.file.Valid() || state.failed) {
        return false;
    }
    if (state.named.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(state.file.Get());
        // Where nothing stands in the target's place (a first install), the
        // link is the commit: one system call, and no rename.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, state.target.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            if (!state.file.Close()) {
                // The bytes may not all be there: the file goes again.
                unlink(state.target.c_str());
                state.Fail();
                return false;
            }
            return true;
        }
        // Otherwise it gets a fresh name beside the target first; a link
        // cannot replace a file, a rename can.
        // Seeded once per thread: a seed for every file cost a system call.
        thread_local std::mt19937 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100 && state.named.empty(); ++attempt) {
            const std::string name = state.partPrefix + std::to_string(random());
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                state.named = name;
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (state.named.empty()) {
            state.Fail();
            state.file.Close();
            return false;
        }
    }
    const bool closed = state.file.Close();
    struct stat old;
    const bool stood = closed && lstat(state.target.c_str(), &old) == 0;
    if (replaced != nullptr) {
        *replaced = stood;
    }
    const bool large = stood && S_ISREG(old.st_mode) && old.st_size >= kRemoveLateFromBytes;
    if (large) {
        // A large file that is replaced trades places with the new one in
        // one step: the target names the old file or the new, never none,
        // and the old one, now under the part's name, goes later, elsewhere.
        // A rename over it would do the same, but ext4 then writes the whole
        // new file back before the rename returns (its guard for programs
        // that replace a file without flushing it): some 0.3 s a gigabyte,
        // on the window's thread. Here the kernel writes it back in its own
        // time, as it does a first install's files: a power cut before then
        // leaves no more than the bytes it had written (a file of another
        // size), which the next start's check does not take for the listed
        // one.
        if (renameat2(AT_FDCWD, state.named.c_str(), AT_FDCWD, state.target.c_str(),
                      RENAME_EXCHANGE) == 0) {
            LateRemover::Instance().Remove(std::move(state.named));
            state.named.clear();
            return true;
        }
        // (A file system that cannot swap two names: as below.)
    }
    // Otherwise a large file that is replaced keeps a second name for a
    // moment, so that the rename drops a name and the blocks go later.
    std::string aside;
    if (large) {
        thread_local std::mt19937 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100 && aside.empty(); ++attempt) {
            const std::string name = state.partPrefix + "old-" + std::to_string(random());
            if (link(state.target.c_str(), name.c_str()) == 0) {
                aside = name;
            } else if (errno != EEXIST) {
                break; // then the rename frees them, as it always could
            }
        }
    }
    if (!closed || rename(state.named.c_str(), state.target.c_str()) != 0) {
        if (!aside.empty()) {
            unlink(aside.c_str());
        }
        state.Fail();
        return false; // the destructor removes the named part, unless kept
    }
    state.named.clear();
    if (!aside.empty()) {
        LateRemover::Instance().Remove(std::move(aside));
    }
    return true;
}

RewrittenFile::RewrittenFile(const std::string& path) : path_(ToNativePath(path)) {}

RewrittenFile::~RewrittenFile() {
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));
    }
}

bool RewrittenFile::Write(const std::string& bytes) {
    if (handle_ < 0) {
        handle_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (handle_ < 0) {
            return false;
        }
        size_ = static_cast<std::size_t>(-1); // unknown: cut it to the first write
    }
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    if (bytes.size() < size_ && ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        return false;
    }
    size_ = bytes.size();
    return true;
}

FileReader::FileReader(const std::string& path) {
    struct stat status;
    FileDescriptor file = OpenRegularFileForReading(path, status);
    if (file.Valid()) {
        size_ = static_cast<std::uint64_t>(status.st_size);
        handle_ = file.Release();
    }
}

FileReader::~FileReader() {
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));
    }
}

bool FileReader::IsOpen() const {
    return handle_ >= 0;
}

bool FileReader::ReadAt(std::uint64_t offset, void* data, std::size_t length) const {
    auto* at = static_cast<unsigned char*>(data);
    while (length > 0) {
        const ssize_t got =
            pread(static_cast<int>(handle_), at, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        at += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool FileReader::Stamp(FileStamp& stamp) const {
    struct stat status;
    if (handle_ < 0 || fstat(static_cast<int>(handle_), &status) != 0) {
        return false;
    }
    StampOf(status, stamp);
    return true;
}
