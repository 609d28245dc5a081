// Turns a published release's list into one made in the Windows code page,
// as the first launchers' tools wrote it: every path that Windows-1252 can
// hold in its bytes (Å as 0xC5), the rest as it was; and signs the new list
// again with the release's key and number. The files stay under their UTF-8
// names, as a server keeps them. It ships nowhere: only tests run it.
//   code_page_list KEY RELEASE_FOLDER
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filelist/sha256.h"
#include "filelist/signature.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// Windows-1252 bytes of a UTF-8 line whose characters are all in Latin-1's
// upper half or ASCII; the line as it was when any other is in it.
std::string ToCodePage(const std::string& utf8) {
    std::string bytes;
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        if (lead < 0x80) {
            bytes += utf8[at];
            continue;
        }
        if ((lead != 0xC2 && lead != 0xC3) || at + 1 >= utf8.size()) {
            return utf8;
        }
        const auto next = static_cast<unsigned char>(utf8[++at]);
        const unsigned code = ((lead & 0x1Fu) << 6) | (next & 0x3Fu);
        if ((next & 0xC0u) != 0x80u || code < 0xA0) {
            return utf8; // 0x80 to 0x9F are other characters in the code page
        }
        bytes += static_cast<char>(code);
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = ProgramArguments(argc, argv);
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: code_page_list KEY RELEASE_FOLDER\n");
        return 2;
    }
    for (std::string& path : args) {
        ReplaceAll(path, "/", "\\", 0); // the platform layer's form
    }
    const std::string listPath = args[1] + "\\List.txt";
    const std::string sigPath = args[1] + "\\List.txt.sig";
    std::string key;
    std::string list;
    std::string sig;
    ReleaseStatement statement;
    std::string signedPart;
    std::string signature;
    if (!ReadWholeFile(args[0], key) || !ReadWholeFile(listPath, list) ||
        !ReadWholeFile(sigPath, sig) ||
        !ParseSignatureFile(sig, statement, signedPart, signature)) {
        std::fprintf(stderr, "code_page_list: no signed release in %s\n", args[1].c_str());
        return 1;
    }
    std::string rewritten;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find('\n', at), list.size() - 1) + 1;
        rewritten += ToCodePage(list.substr(at, end - at));
        at = end;
    }
    statement.listDigest = Sha256Hex(rewritten);
    statement.listSize = rewritten.size();
    const std::string signedText = SignStatement(key, statement);
    if (signedText.empty() || !WriteFileReplacing(listPath, rewritten) ||
        !WriteFileReplacing(sigPath, signedText)) {
        std::fprintf(stderr, "code_page_list: cannot sign %s again\n", listPath.c_str());
        return 1;
    }
    return 0;
}
