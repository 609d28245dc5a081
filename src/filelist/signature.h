// Signed releases: the short text beside List.txt that says which list a
// publisher released, signed with their Ed25519 key. Qt-free; the
// signatures themselves are OpenSSL's (libcrypto), never our own.
//
// The file, one text; the signature covers every byte before its line:
//   torvaniel-release-signature 1
//   release <number>                  grows with every release
//   signed <YYYY-MM-DDThh:mm:ssZ>
//   expires <YYYY-MM-DDThh:mm:ssZ>    optional
//   list-sha256 <64 hex digits>
//   list-size <bytes>
//   signature <base64 of the 64-byte Ed25519 signature>
// Parsed to the letter: a line out of its place, a repeated or unknown key,
// bad base64 or anything after the signature's line is no signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ReleaseStatement {
    std::uint64_t release = 0;
    std::int64_t signedAt = 0; // seconds since the epoch, UTC
    std::optional<std::int64_t> expiresAt;
    std::string listDigest; // SHA-256 of List.txt, lower-case hex
    std::uint64_t listSize = 0;
};

// The statement's lines, as they are signed.
std::string StatementText(const ReleaseStatement& statement);

// A whole signature file: the statement, the signed bytes and the signature.
// False for anything that is not one, to the letter.
bool ParseSignatureFile(const std::string& text, ReleaseStatement& statement,
                        std::string& signedPart, std::string& signature);

// Strict base64 (RFC 4648, with padding, no line breaks).
std::string EncodeBase64(const std::string& bytes);
bool DecodeBase64(const std::string& text, std::string& bytes);

// "YYYY-MM-DDThh:mm:ssZ" and back; false for any other form or date.
std::string FormatUtc(std::int64_t seconds);
bool ParseUtc(const std::string& text, std::int64_t& seconds);

// A key pair: the private key's file text (to be kept at mode 0600) and the
// public key's line, "ed25519 <base64 of 32 bytes>".
struct ReleaseKeyPair {
    std::string privateText;
    std::string publicLine;
};
bool MakeReleaseKeyPair(ReleaseKeyPair& pair);

// The whole signature file for the statement, signed with the private key
// whose file text is given; empty when that text is not such a key.
std::string SignStatement(const std::string& privateText, const ReleaseStatement& statement);
// The public key line of a private key's file text; empty when it is none.
std::string PublicLineOf(const std::string& privateText);

// A file of public keys, one "ed25519 <base64>" line each (empty lines and
// lines starting with "#" aside); false when any other line is there.
bool ParsePublicKeys(const std::string& text, std::vector<std::string>& keys);

enum class SignatureCheck {
    Valid,     // signed by one of the keys
    NotValid,  // well formed, but no key's signature
    Malformed, // not a signature file
};
SignatureCheck CheckSignature(const std::string& fileText, const std::vector<std::string>& keys,
                              ReleaseStatement& statement);

// A launcher's verdict on a signature file, before anything on disk
// changes: signed by one of the keys, not older than the release the
// install has applied, and not past its expiry at `now` (seconds, UTC). A
// refusal names its cause in the words the log shows.
struct ReleaseCheck {
    bool accepted = false;
    // Why not, when not: a signature that does not hold, or a list signed
    // as it should be but of a release that must not be applied.
    enum class Cause { None, NotSigned, Older, Expired };
    Cause cause = Cause::None;
    std::string refusal;
    ReleaseStatement statement;
};
ReleaseCheck CheckRelease(const std::string& fileText, const std::vector<std::string>& keys,
                          std::uint64_t installedRelease, std::int64_t now);
// The list whose bytes have this digest and size is the one signed.
bool SignsList(const ReleaseStatement& statement, const std::string& digest, std::uint64_t size);

// The highest release an install has applied, in a file of its own:
//   torvaniel-installed-release 1
//   release <number>
std::string InstalledReleaseText(std::uint64_t release);
// False for anything else, to the letter.
bool ParseInstalledRelease(const std::string& text, std::uint64_t& release);
