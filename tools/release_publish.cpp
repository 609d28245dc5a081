// The publisher's tool: writes a release's List.txt, or checks an install
// against it.
//
//   release-publish [--index-from BYTES] [--order ORDER_FILE] RELEASE_DIR
//   release-publish --verify RELEASE_DIR INSTALL_ROOT [--public PUBLIC_FILE]
//   release-publish --keygen KEY_FILE PUBLIC_FILE
//   release-publish --sign KEY_FILE [--release N] [--expires DAYS] [--index-from BYTES]
//                   [--order ORDER_FILE] RELEASE_DIR
//
// RELEASE_DIR is the folder that holds Game, published as the server's
// LatestVersion/. The list uses the launcher's own digest and parser, so what
// is written here is exactly what the launcher reads. Every file of at least
// BYTES (8 MiB unless told) gets a chunk index in RELEASE_DIR/List.txt.chunks,
// named in the list, from which a launcher with an older copy fetches only
// what changed. Publishing says in what order to upload what changed since
// the list it replaces (ORDER_FILE, when given, names each path): the
// files first and the list last, so that no list names what is not there.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filelist/chunkindex.h"
#include "filelist/filelist.h"
#include "filelist/sha256.h"
#include "filelist/signature.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

struct Release {
    TextList folders; // relative, "\" separators
    TextList files;   // relative
};

// Files at least this large get a chunk index.
std::uint64_t indexFrom = 8u * 1024 * 1024;
// Where the upload order goes, if anywhere.
std::string orderPath;

// What a publish changed on the server's side, against the list it
// replaced: server paths, "/" separated.
struct UploadPlan {
    std::vector<std::string> put;    // new or changed files, then new indexes
    std::size_t putFiles = 0;        // of which files
    std::vector<std::string> remove; // named by the old list only
};
UploadPlan plan;

std::string ServerPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The order of the upload: the files and indexes, the signature, the list,
// and only then what the old list named alone (a launcher that fetched the
// old list a moment before still finds every file it names). Printed in
// short, and written to ORDER_FILE in full, a line a path.
bool TellOrder(bool signedList) {
    const std::size_t indexes = plan.put.size() - plan.putFiles;
    std::printf("Upload in this order: %zu new or changed files and %zu chunk indexes, then %s; "
                "then delete the %zu paths that only the old list named\n",
                plan.putFiles, indexes, signedList ? "List.txt.sig and List.txt" : "List.txt",
                plan.remove.size());
    std::printf("Serve each file whatever its query (?sha256= names its version, for caches): "
                "List.txt%s with a short cache time, the files and List.txt.chunks/ with a long "
                "one\n",
                signedList ? " and List.txt.sig" : "");
    if (orderPath.empty()) {
        return true;
    }
    std::string text;
    for (const std::string& path : plan.put) {
        text += "put " + path + "\n";
    }
    if (signedList) {
        text += "put List.txt.sig\n";
    }
    text += "put List.txt\n";
    for (const std::string& path : plan.remove) {
        text += "delete " + path + "\n";
    }
    if (!WriteFileReplacing(orderPath, text)) {
        std::fprintf(stderr, "release-publish: cannot write %s\n", DisplayPath(orderPath).c_str());
        return false;
    }
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: release-publish [--index-from BYTES] [--order ORDER_FILE] RELEASE_DIR\n"
                 "       release-publish --verify RELEASE_DIR INSTALL_ROOT [--public PUBLIC_FILE]\n"
                 "       release-publish --keygen KEY_FILE PUBLIC_FILE\n"
                 "       release-publish --sign KEY_FILE [--release N] [--expires DAYS] "
                 "[--index-from BYTES] [--order ORDER_FILE] RELEASE_DIR\n");
    return 2;
}

int Keygen(const std::string& keyPath, const std::string& publicPath) {
    if (FileExists(keyPath)) {
        std::fprintf(stderr, "release-publish: %s exists; a key is never overwritten\n",
                     DisplayPath(keyPath).c_str());
        return 1;
    }
    ReleaseKeyPair pair;
    if (!MakeReleaseKeyPair(pair)) {
        std::fprintf(stderr, "release-publish: no key could be made\n");
        return 1;
    }
    // Only its owner may read the private key, from its first byte on.
    PartFile key(keyPath, 0600);
    if (!key.Write(pair.privateText.data(), pair.privateText.size()) || !key.Commit() ||
        !WriteFileReplacing(publicPath, pair.publicLine + "\n")) {
        std::fprintf(stderr, "release-publish: cannot write %s or %s\n",
                     DisplayPath(keyPath).c_str(), DisplayPath(publicPath).c_str());
        return 1;
    }
    std::printf("Private key: %s (keep it off the server)\nPublic key: %s\n",
                DisplayPath(keyPath).c_str(), DisplayPath(publicPath).c_str());
    return 0;
}

int Publish(const std::string& root);

int Sign(const std::string& keyPath, const std::string& releaseArgument,
         const std::string& expiresArgument, const std::string& root) {
    std::string privateText;
    if (!ReadWholeFile(keyPath, privateText) || PublicLineOf(privateText).empty()) {
        std::fprintf(stderr, "release-publish: %s is not a private key of release-publish\n",
                     DisplayPath(keyPath).c_str());
        return 2;
    }
    const std::string sigPath = root + "\\List.txt.sig";
    // The number the release before this one had, from its signature.
    std::uint64_t previous = 0;
    std::string previousText;
    if (ReadWholeFile(sigPath, previousText)) {
        ReleaseStatement before;
        std::string signedPart;
        std::string signature;
        if (!ParseSignatureFile(previousText, before, signedPart, signature)) {
            std::fprintf(stderr,
                         "release-publish: %s is not a signature; remove it to start at 1\n",
                         DisplayPath(sigPath).c_str());
            return 2;
        }
        previous = before.release;
    }
    ReleaseStatement statement;
    statement.release = previous + 1;
    if (!releaseArgument.empty()) {
        char* end = nullptr;
        statement.release = std::strtoull(releaseArgument.c_str(), &end, 10);
        if (*end != '\0' || statement.release == 0 || statement.release <= previous) {
            std::fprintf(stderr, "release-publish: the release number must grow: %s after %llu\n",
                         releaseArgument.c_str(), static_cast<unsigned long long>(previous));
            return 2;
        }
    }
    statement.signedAt = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (!expiresArgument.empty()) {
        char* end = nullptr;
        const long days = std::strtol(expiresArgument.c_str(), &end, 10);
        if (*end != '\0' || days <= 0 || days > 36500) {
            std::fprintf(stderr,
                         "release-publish: --expires takes a number of days (1 to 36500)\n");
            return 2;
        }
        statement.expiresAt = statement.signedAt + static_cast<std::int64_t>(days) * 24 * 3600;
    }
    const int published = Publish(root);
    if (published != 0) {
        return published;
    }
    const std::string listPath = root + "\\List.txt";
    std::string list;
    if (!ReadWholeFile(listPath, list)) {
        std::fprintf(stderr, "release-publish: cannot read %s\n", DisplayPath(listPath).c_str());
        return 1;
    }
    statement.listDigest = Sha256Hex(list);
    statement.listSize = list.size();
    const std::string text = SignStatement(privateText, statement);
    if (text.empty() || !WriteFileReplacing(sigPath, text)) {
        std::fprintf(stderr, "release-publish: cannot sign %s\n", DisplayPath(sigPath).c_str());
        return 1;
    }
    std::printf("Signed %s: release %llu%s\n", DisplayPath(sigPath).c_str(),
                static_cast<unsigned long long>(statement.release),
                statement.expiresAt ? (", expires " + FormatUtc(*statement.expiresAt)).c_str()
                                    : "");
    return TellOrder(true) ? 0 : 1;
}

// The release's signature against the public keys, checked as the launcher
// checks it: a known key's, of this very list, not older than the release
// the install has applied, not past its end. Said in the launcher's words.
bool VerifySignature(const std::string& root, const std::string& installRoot,
                     const std::string& publicPath) {
    std::string keysText;
    std::vector<std::string> keys;
    if (!ReadWholeFile(publicPath, keysText) || !ParsePublicKeys(keysText, keys) || keys.empty()) {
        std::fprintf(stderr, "release-publish: %s holds no public key\n",
                     DisplayPath(publicPath).c_str());
        return false;
    }
    std::string sigText;
    if (!ReadWholeFile(root + "\\List.txt.sig", sigText)) {
        std::printf("List of files is not signed\n");
        return false;
    }
    std::string installedText;
    std::uint64_t installed = 0;
    if (!ReadWholeFile(installRoot + "\\Game\\TorvanielLauncher\\installedRelease.txt",
                       installedText) ||
        !ParseInstalledRelease(installedText, installed)) {
        installed = 0;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const ReleaseCheck check = CheckRelease(sigText, keys, installed, now);
    if (!check.accepted) {
        std::printf("%s\n", check.refusal.c_str());
        return false;
    }
    std::string list;
    ReadWholeFile(root + "\\List.txt", list);
    if (!SignsList(check.statement, Sha256Hex(list), list.size())) {
        std::printf("List of files does not match its signature\n");
        return false;
    }
    std::printf("List of files is signed: release %llu\n",
                static_cast<unsigned long long>(check.statement.release));
    return true;
}

// Why a name cannot go into the list, or nullptr when it can.
const char* Unpublishable(const std::string& name) {
    for (unsigned char c : name) {
        if (c == '#') {
            return "its name holds '#', which separates the list's fields";
        }
        if (c == '\\') {
            return "its name holds a backslash, the list's path separator";
        }
        if (c < 0x20 || c == 0x7F) {
            return "its name holds a line break or another control character";
        }
    }
    if (!IsValidUtf8(name)) {
        return "its name is not UTF-8, which the launcher's URLs and the servers expect";
    }
    return nullptr;
}

bool Refuse(const std::string& path, const char* why) {
    std::fprintf(stderr, "release-publish: cannot publish %s: %s\n", DisplayPath(path).c_str(),
                 why);
    return false;
}

// Collects every folder and file below root + "\" + relative, sorted.
bool Walk(const std::string& root, const std::string& relative, Release& release) {
    const std::string folder = relative.empty() ? root : root + "\\" + relative;
    std::vector<FolderEntry> entries = ListFolder(folder);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // Windows takes names that differ only in case for one name. (Letters
    // beyond ASCII are compared as they are.)
    std::map<std::string, std::string> byFoldedName;
    for (const FolderEntry& entry : entries) {
        const std::string path = relative.empty() ? entry.name : relative + "\\" + entry.name;
        const auto [other, first] = byFoldedName.emplace(AsciiLower(entry.name), entry.name);
        if (!first) {
            const std::string why = "its name differs only in case from " + other->second +
                                    "'s, which Windows takes for the same name";
            return Refuse(root + "\\" + path, why.c_str());
        }
        if (relative.empty() && (entry.name == "List.txt" || entry.name == "List.txt.sig" ||
                                 entry.name == kChunkIndexFolder)) {
            continue;
        }
        if (const char* why = Unpublishable(entry.name)) {
            return Refuse(root + "\\" + path, why);
        }
        switch (CheckRelativePath(path)) {
        case PathProblem::Outside:
            return Refuse(root + "\\" + path,
                          "the launcher would refuse it as a path outside the install");
        case PathProblem::Invalid:
            return Refuse(root + "\\" + path, "the launcher would refuse it as an invalid path");
        case PathProblem::None:
            break;
        }
        // The players are on Windows, whatever system publishes.
        if (const char* problem = WindowsNameProblem(entry.name)) {
            return Refuse(
                root + "\\" + path,
                (std::string("Windows cannot hold its name as written (") + problem + ")").c_str());
        }
        switch (entry.kind) {
        case FolderEntry::Kind::Link:
            return Refuse(root + "\\" + path, "it is a symbolic link; publish the file itself");
        case FolderEntry::Kind::Other:
            return Refuse(root + "\\" + path, "it is neither a file nor a folder");
        case FolderEntry::Kind::Folder:
            release.folders.push_back(path);
            if (!Walk(root, path, release)) {
                return false;
            }
            break;
        case FolderEntry::Kind::File:
            release.files.push_back(path);
            break;
        }
    }
    return true;
}

// A large file's index, as it is published.
struct PublishedIndex {
    std::string path; // the file's, relative
    std::string bytes;
    Digest digest;
};

// Digests every file, with a progress line on a large tree; a file of
// indexFrom bytes or more is cut into chunks in the same read.
bool DigestFiles(const std::string& root, const Release& release, std::vector<Digest>& digests,
                 std::vector<std::int64_t>& sizes, std::vector<PublishedIndex>& indexes) {
    using Clock = std::chrono::steady_clock;
    auto lastReport = Clock::now();
    std::int64_t total = 0;
    for (std::size_t i = 0; i < release.files.size(); ++i) {
        const std::string path = root + "\\" + release.files[i];
        FileStamp stamp;
        const bool large = ReadFileStamp(path, stamp) && stamp.size > 0 &&
                           static_cast<std::uint64_t>(stamp.size) >= indexFrom;
        FileChunks cut;
        FileDigestResult file;
        if (large && CutFile(path, ChunkSizes(), true, cut)) {
            file.size = static_cast<std::int64_t>(cut.size);
            file.digest = cut.digest.Hex();
        } else if (!large) {
            file = DigestFile(path);
        }
        if (file.digest.empty()) {
            return Refuse(path, "it cannot be read");
        }
        digests.emplace_back();
        Digest::FromHex(file.digest, digests.back());
        sizes.push_back(file.size);
        total += file.size;
        if (large) {
            ChunkIndex index; // of the default sizes, as cut
            static_cast<FileChunks&>(index) = std::move(cut);
            PublishedIndex published{release.files[i], WriteChunkIndex(index), Digest()};
            Digest::FromHex(Sha256Hex(published.bytes), published.digest);
            indexes.push_back(std::move(published));
        }
        if (Clock::now() - lastReport > std::chrono::seconds(1)) {
            lastReport = Clock::now();
            std::fprintf(stderr, "release-publish: %zu / %zu files, %s MB\n", i + 1,
                         release.files.size(), GroupThousands(std::to_string(total >> 20)).c_str());
        }
    }
    return true;
}

// Each index under its own digest, written once: a name on the server never
// stands for other bytes, so a cache may keep it for ever. Indexes of no
// file of this release go.
bool WriteIndexes(const std::string& root, const std::vector<PublishedIndex>& indexes) {
    const std::string folder = root + "\\" + kChunkIndexFolder;
    if (!indexes.empty() && !IsDirectory(folder) && !MakeDirectory(folder)) {
        std::fprintf(stderr, "release-publish: cannot make %s\n", DisplayPath(folder).c_str());
        return false;
    }
    std::map<std::string, const PublishedIndex*> wanted;
    for (const PublishedIndex& index : indexes) {
        wanted.emplace(index.digest.Hex(), &index);
    }
    for (const FolderEntry& entry : ListFolder(folder)) {
        if (entry.kind == FolderEntry::Kind::File && wanted.count(entry.name) == 0 &&
            !RemoveFile(folder + "\\" + entry.name)) {
            std::fprintf(stderr, "release-publish: cannot remove %s\n",
                         DisplayPath(folder + "\\" + entry.name).c_str());
            return false;
        }
    }
    for (const auto& [name, index] : wanted) {
        const std::string path = root + "\\" + ChunkIndexPath(index->digest);
        std::string there;
        if (ReadWholeFile(path, there) && there == index->bytes) {
            continue;
        }
        if (!WriteFileReplacing(path, index->bytes)) {
            std::fprintf(stderr, "release-publish: cannot write %s\n", DisplayPath(path).c_str());
            return false;
        }
    }
    return true;
}

// What changed against the list that `listPath` still holds (a first
// publish, or a list that cannot be read: everything is new).
void PlanUpload(const std::string& listPath, const Release& release,
                const std::vector<Digest>& digests, const std::vector<ListedChunkIndex>& indexes) {
    FileListParser parser;
    std::string oldDigest;
    std::map<std::string, Digest> before;
    std::set<std::string> indexedBefore;
    if (FileExists(listPath) && ReadFileList(listPath, parser, oldDigest)) {
        const FileList& old = parser.list;
        for (std::size_t i = 0; i < old.files.size(); ++i) {
            before.emplace(std::string(old.files[i]), old.digests[i]);
        }
        for (const ListedChunkIndex& index : old.chunkIndexes) {
            indexedBefore.insert(ChunkIndexPath(index.digest));
        }
    }
    plan = UploadPlan();
    for (std::size_t i = 0; i < release.files.size(); ++i) {
        const auto found = before.find(release.files[i]);
        if (found == before.end() || !(found->second == digests[i])) {
            plan.put.push_back(ServerPath(release.files[i]));
        }
        if (found != before.end()) {
            before.erase(found);
        }
    }
    plan.putFiles = plan.put.size();
    for (const ListedChunkIndex& index : indexes) {
        const std::string path = ChunkIndexPath(index.digest);
        if (indexedBefore.erase(path) == 0) {
            plan.put.push_back(ServerPath(path));
        }
    }
    // What is left of the old list's names is no longer named.
    for (const auto& [path, digest] : before) {
        plan.remove.push_back(ServerPath(path));
    }
    for (const std::string& path : indexedBefore) {
        plan.remove.push_back(ServerPath(path));
    }
}

int Publish(const std::string& root) {
    if (!IsDirectory(root)) {
        std::fprintf(stderr, "release-publish: %s is not a folder\n", DisplayPath(root).c_str());
        return 2;
    }
    Release release;
    std::vector<Digest> digests;
    std::vector<std::int64_t> sizes;
    if (!Walk(root, "", release)) {
        return 1;
    }
    // Byte-wise order: folders first, each after its parent (a prefix sorts
    // first), then files.
    std::sort(release.folders.begin(), release.folders.end());
    std::sort(release.files.begin(), release.files.end());
    std::vector<PublishedIndex> indexes;
    if (!DigestFiles(root, release, digests, sizes, indexes)) {
        return 1;
    }
    if (!WriteIndexes(root, indexes)) {
        return 1;
    }
    std::string list;
    for (const std::string& folder : release.folders) {
        list += "D#" + folder + "\r\n";
    }
    std::int64_t bytes = 0;
    std::vector<ListedChunkIndex> listedIndexes;
    auto index = indexes.begin();
    for (std::size_t i = 0; i < release.files.size(); ++i) {
        list += "F#" + release.files[i] + "#" + std::to_string(sizes[i]) + "#" + digests[i].Hex() +
                "\r\n";
        bytes += sizes[i];
        // Each index right below its file, for whoever reads the list.
        if (index != indexes.end() && index->path == release.files[i]) {
            list += "C#" + index->path + "#" + std::to_string(index->bytes.size()) + "#" +
                    index->digest.Hex() + "\r\n";
            listedIndexes.push_back(ListedChunkIndex{
                index->path, static_cast<std::int64_t>(index->bytes.size()), index->digest});
            ++index;
        }
    }
    const std::string listPath = root + "\\List.txt";
    PlanUpload(listPath, release, digests, listedIndexes);
    if (!WriteFileReplacing(listPath, list)) {
        std::fprintf(stderr, "release-publish: cannot write %s\n", DisplayPath(listPath).c_str());
        return 1;
    }

    // What was written must read back to the same records through the
    // launcher's own reader.
    FileListParser parser;
    std::string listDigest;
    ReadFileList(listPath, parser, listDigest);
    const FileList& readBack = parser.list;
    const FileListReport& report = parser.report;
    if (readBack.directories != release.folders || readBack.files != release.files ||
        readBack.sizes != sizes || readBack.digests != digests ||
        readBack.chunkIndexes != listedIndexes || !report.malformed.empty() ||
        !report.unsafe.empty() || !report.badDigests.empty() || !report.unknown.empty()) {
        std::fprintf(stderr, "release-publish: %s does not read back as written\n",
                     DisplayPath(listPath).c_str());
        return 1;
    }
    const std::string indexed =
        indexes.empty() ? "" : ", " + std::to_string(indexes.size()) + " chunk indexes";
    std::printf("Published %s: %zu folders, %zu files, %s bytes%s\n", DisplayPath(listPath).c_str(),
                release.folders.size(), release.files.size(),
                GroupThousands(std::to_string(bytes)).c_str(), indexed.c_str());
    return 0;
}

int PublishUnsigned(const std::string& root) {
    const int published = Publish(root);
    if (published != 0) {
        return published;
    }
    return TellOrder(false) ? 0 : 1;
}

// Why the index that a "C" record names is not the one of its file in the
// release, or nullptr when it is: its bytes are the listed ones, and the
// chunker cuts the file as the index says.
const char* BadIndex(const std::string& root, const FileList& list,
                     const ListedChunkIndex& listed) {
    std::size_t at = 0;
    while (at < list.files.size() && list.files[at] != listed.path) {
        ++at;
    }
    if (at == list.files.size()) {
        return "no file of the list";
    }
    std::string bytes;
    if (!ReadWholeFile(root + "\\" + ChunkIndexPath(listed.digest), bytes)) {
        return "missing";
    }
    if (static_cast<std::int64_t>(bytes.size()) != listed.size ||
        !listed.digest.IsHex(Sha256Hex(bytes))) {
        return "not the index the list names";
    }
    ChunkIndex index;
    if (const char* why = ParseChunkIndex(bytes, index)) {
        return why;
    }
    if (static_cast<std::int64_t>(index.size) != list.sizes[at] ||
        index.digest != list.digests[at]) {
        return "an index of another file";
    }
    FileChunks cut;
    if (!CutFile(root + "\\" + listed.path, index.sizes, false, cut)) {
        return "its file cannot be read";
    }
    return cut.chunks == index.chunks ? nullptr : "not how its file is cut";
}

int VerifyIndexes(const std::string& root, const FileList& list) {
    int bad = 0;
    for (const ListedChunkIndex& listed : list.chunkIndexes) {
        if (const char* why = BadIndex(root, list, listed)) {
            std::printf("bad chunk index of %s: %s\n", DisplayPath(listed.path).c_str(), why);
            ++bad;
        }
    }
    return bad;
}

int Verify(const std::string& releaseRoot, const std::string& installRoot) {
    const std::string listPath = releaseRoot + "\\List.txt";
    FileListParser parser;
    std::string listDigest;
    const bool read = ReadFileList(listPath, parser, listDigest);
    const FileList& list = parser.list;
    const FileListReport& report = parser.report;
    // Each refused record in the words the launcher logs for it.
    for (const FileListLine& line : report.unsafe) {
        std::fprintf(stderr, "release-publish: %s on line %d of the list: %s\n",
                     PathProblemWords(line.problem), line.number, line.text.c_str());
    }
    for (const FileListLine& line : report.badDigests) {
        std::fprintf(stderr, "release-publish: Invalid digest on line %d of the list: %s\n",
                     line.number, line.text.c_str());
    }
    if (!read || parser.Lines() == 0 || !report.hasFileRecord || !report.unsafe.empty() ||
        !report.badDigests.empty() || !report.malformed.empty()) {
        std::fprintf(stderr, "release-publish: %s is missing or not a valid list\n",
                     DisplayPath(listPath).c_str());
        return 2;
    }
    int differences = 0;
    for (const std::string& folder : list.directories) {
        if (!IsDirectory(installRoot + "\\" + folder)) {
            std::printf("missing folder: %s\n", DisplayPath(folder).c_str());
            ++differences;
        }
    }
    for (std::size_t i = 0; i < list.files.size(); ++i) {
        const std::string file(list.files[i]);
        const std::string digest = FileDigest(installRoot + "\\" + file);
        if (digest.empty()) {
            std::printf("missing file: %s\n", DisplayPath(file).c_str());
            ++differences;
        } else if (!list.digests[i].IsHex(digest)) {
            std::printf("changed file: %s\n", DisplayPath(file).c_str());
            ++differences;
        }
    }
    differences += VerifyIndexes(releaseRoot, list);
    if (differences != 0) {
        std::printf("%d differences from the release\n", differences);
        return 1;
    }
    std::printf("The install matches the release: %zu folders, %zu files\n",
                list.directories.size(), list.files.size());
    return 0;
}

// Arguments in the system's form, absolute or relative, without a final "/".
std::string LauncherPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = ProgramArguments(argc, argv);
    // The settings of publishing, wherever they stand.
    for (std::size_t at = 0; at + 1 < args.size();) {
        if (args[at] == "--index-from") {
            if (!ReadPlainNumber(args[at + 1], indexFrom)) {
                std::fprintf(stderr, "release-publish: --index-from takes a number of bytes\n");
                return 2;
            }
        } else if (args[at] == "--order" && orderPath.empty()) {
            orderPath = LauncherPath(args[at + 1]);
        } else {
            ++at;
            continue;
        }
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(at),
                   args.begin() + static_cast<std::ptrdiff_t>(at + 2));
    }
    if (args.size() == 1 && args[0][0] != '-') {
        return PublishUnsigned(LauncherPath(args[0]));
    }
    if ((args.size() == 3 || (args.size() == 5 && args[3] == "--public")) &&
        args[0] == "--verify") {
        const std::string root = LauncherPath(args[1]);
        if (args.size() == 5 &&
            !VerifySignature(root, LauncherPath(args[2]), LauncherPath(args[4]))) {
            return 1;
        }
        return Verify(root, LauncherPath(args[2]));
    }
    if (args.size() == 3 && args[0] == "--keygen") {
        return Keygen(LauncherPath(args[1]), LauncherPath(args[2]));
    }
    if (args.size() >= 3 && args[0] == "--sign") {
        std::string release;
        std::string expires;
        std::size_t at = 2;
        for (; at + 1 < args.size(); at += 2) {
            if (args[at] == "--release" && release.empty()) {
                release = args[at + 1];
            } else if (args[at] == "--expires" && expires.empty()) {
                expires = args[at + 1];
            } else {
                return Usage();
            }
        }
        if (at + 1 != args.size()) {
            return Usage();
        }
        return Sign(LauncherPath(args[1]), release, expires, LauncherPath(args.back()));
    }
    return Usage();
}
