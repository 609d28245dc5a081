// The signature file beside the list, as any server may send it: parsed to
// the letter, checked against a key, and its base64 read both ways.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filelist/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> parsed;
        ParsePublicKeys("ed25519 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n", parsed);
        return parsed;
    }();
    ReleaseStatement statement;
    CheckSignature(text, keys, statement);
    std::string bytes;
    if (DecodeBase64(text, bytes) && EncodeBase64(bytes) != text) {
        __builtin_trap(); // one text, one value
    }
    std::vector<std::string> parsed;
    ParsePublicKeys(text, parsed);
    return 0;
}
