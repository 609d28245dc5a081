/*
 * Builds, signs, parses and judges the text that vouches for a release's list, and keeps the small
 * text naming the installed release. Signing renders a statement with StatementText and appends an
 * Ed25519 signature line; checking runs the other way, from CheckRelease through CheckSignature to
 * ParseSignatureFile, which cuts out the very bytes that were signed. The writer and the parser
 * must agree on keys, order and line feeds to the byte. The functions share constants but no
 * changing state, and OpenSSL objects are held by owning pointers, so early returns free them.
 */
#include "filelist/signature.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "filelist/sha256.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

// StatementText writes this line and ParseSignatureFile compares it whole, so a change here turns
// signature files already published into malformed ones.
const char kMagic[] = "torvaniel-release-signature 1";
const char kPrivateMagic[] = "torvaniel-release-private-key 1";
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key of a private key's file text, or none.
Pkey PrivateKeyOf(const std::string& privateText) {
    const std::string head = std::string(kPrivateMagic) + "\ned25519 ";
    // The prefix test comes first, so back() never sees an empty text. As the prefix ends in a
    // space and the text in a line feed, the text is at least one character longer, and the length
    // computed below cannot wrap.
    if (privateText.rfind(head, 0) != 0 || privateText.back() != '\n') {
        return nullptr;
    }
    std::string seed;
    const std::string encoded =
        privateText.substr(head.size(), privateText.size() - head.size() - 1);
    // A line feed or a second line inside the encoded part fails here, being outside the base64
    // alphabet.
    if (!DecodeBase64(encoded, seed) || seed.size() != 32) {
        return nullptr;
    }
    return Pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32));
}

std::string RawPublicOf(EVP_PKEY* key) {
    unsigned char raw[32];
    // OpenSSL reads this as the room in the buffer and writes back the length used.
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != 32) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(raw), length);
}

} // namespace

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits. A short last
// group is filled with zero bits and "=": the one byte "a" (0x61) gives 0x610000, digits 24 and
// 16, so "YQ==". Empty input gives empty text.
std::string EncodeBase64(const std::string& bytes) {
    std::string text;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const unsigned value =
            (data[i] << 16) | (left > 1 ? data[i + 1] << 8 : 0) | (left > 2 ? data[i + 2] : 0);
        text += kAlphabet[(value >> 18) & 63];
        text += kAlphabet[(value >> 12) & 63];
        text += left > 1 ? kAlphabet[(value >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[value & 63] : '=';
    }
    return text;
}

// The output is cleared first, so it must not be the same string as the input. On false it may
// hold the groups decoded before the bad one.
bool DecodeBase64(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    auto valueOf = [](char c) -> int {
        // The search stops at 64 characters, leaving out the array's closing zero byte, which
        // would otherwise pass as a digit of value 64.
        const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
        return at == nullptr ? -1 : static_cast<int>(at - kAlphabet);
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts in the last group alone; an "=" anywhere earlier goes to valueOf and is
        // refused there.
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=') {
            return false; // "x=y=" is no padding
        }
        int values[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - padding; ++k) {
            values[k] = valueOf(text[i + k]);
            if (values[k] < 0) {
                return false;
            }
        }
        // Padded places stay zero. "YQ==" gives 0x610000 and passes the test below; "YR==" gives
        // 0x611000, whose low 16 bits are not zero, and is refused though it would decode to the
        // same byte.
        const unsigned value = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        // The bits that padding leaves over must be zero: one text, one value.
        if ((padding == 1 && (value & 0xFF) != 0) || (padding == 2 && (value & 0xFFFF) != 0)) {
            return false;
        }
        bytes += static_cast<char>((value >> 16) & 0xFF);
        if (padding < 2) {
            bytes += static_cast<char>((value >> 8) & 0xFF);
        }
        if (padding < 1) {
            bytes += static_cast<char>(value & 0xFF);
        }
    }
    return true;
}

std::string FormatUtc(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 needs its day rounded down: -1 gives
    // day 0 and rest -1, which become day -1 and 86399, that is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    char text[48];
    // Four digits are the least width, not the most: a year past 9999 makes the text longer than
    // the 20 characters ParseUtc takes.
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<long long>(year), month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

// Checks the shape, then the ranges, then the calendar by formatting the result again. The day has
// no upper bound of its own, as that last comparison catches the 31st of a short month as well as
// a day 99. Second 60 is refused, so a leap second cannot be written.
bool ParseUtc(const std::string& text, std::int64_t& seconds) {
    // YYYY-MM-DDThh:mm:ssZ, each field its digits exactly.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 5, 2, month) ||
        !ReadDigits(text, 8, 2, day) || !ReadDigits(text, 11, 2, hour) ||
        !ReadDigits(text, 14, 2, minute) || !ReadDigits(text, 17, 2, second) || month < 1 ||
        month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // Set before the date is known to exist, so the caller must not use it after false.
    seconds =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
    // A date that does not exist (February 30th) comes back as another.
    return FormatUtc(seconds) == text;
}

// These bytes are what gets signed, so order, spacing and line feeds are part of the format. The
// digest goes in unchecked: unless it is 64 lower-case digits, ParseSignatureFile will refuse the
// finished file.
std::string StatementText(const ReleaseStatement& statement) {
    std::string text = std::string(kMagic) + "\n";
    text += "release " + std::to_string(statement.release) + "\n";
    text += "signed " + FormatUtc(statement.signedAt) + "\n";
    if (statement.expiresAt) {
        text += "expires " + FormatUtc(*statement.expiresAt) + "\n";
    }
    text += "list-sha256 " + statement.listDigest + "\n";
    text += "list-size " + std::to_string(statement.listSize) + "\n";
    return text;
}

// Splits the text into lines, then walks them with an index into the expected keys. On false the
// statement and the signature may be partly filled; signedPart is set only on success.
bool ParseSignatureFile(const std::string& text, ReleaseStatement& statement,
                        std::string& signedPart, std::string& signature) {
    TextList lines;
    std::string::size_type at = 0;
    while (at < text.size()) {
        const std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos) {
            return false; // every line ends with a line feed
        }
        // A carriage return stays in its line, so a file with CRLF endings already fails at the
        // first line.
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // The keys in their order; "expires" may be left out.
    const char* const keys[] = {"release",     "signed",    "expires",
                                "list-sha256", "list-size", "signature"};
    if (lines.empty() || lines[0] != kMagic) {
        return false;
    }
    statement = ReleaseStatement();
    std::size_t next = 0; // index into keys
    std::size_t line = 1;
    for (; line < lines.size(); ++line) {
        const std::string::size_type space = lines[line].find(' ');
        if (space == std::string::npos) {
            return false;
        }
        const std::string key = lines[line].substr(0, space);
        const std::string value = lines[line].substr(space + 1);
        // Steps over "expires" when the line has another key: after "signed" the index is 2, and a
        // "list-sha256" line moves it to 3. No other key can be passed over.
        while (next < 6 && key != keys[next] && std::string(keys[next]) == "expires") {
            ++next;
        }
        if (next == 6 || key != keys[next]) {
            return false; // unknown, repeated or out of its place
        }
        std::uint64_t number = 0;
        std::int64_t time = 0;
        bool good = true;
        switch (next) {
        case 0:
            good = ReadPlainNumber(value, statement.release);
            break;
        case 1:
            good = ParseUtc(value, time);
            statement.signedAt = time;
            break;
        case 2:
            good = ParseUtc(value, time);
            statement.expiresAt = time;
            break;
        case 3:
            good = IsDigestText(value);
            statement.listDigest = value;
            break;
        case 4:
            good = ReadPlainNumber(value, number);
            statement.listSize = number;
            break;
        case 5:
            good = DecodeBase64(value, signature) && signature.size() == 64;
            break;
        }
        if (!good) {
            return false;
        }
        // Leaves the index at 5 and `line` on the signature, which the test after the loop relies
        // on.
        if (next == 5) {
            break;
        }
        ++next;
    }
    // The index is also 5 when the text stops after "list-size"; then `line` equals the number of
    // lines, and the second condition refuses it.
    if (next != 5 || line + 1 != lines.size()) {
        return false; // no signature, or something after it
    }
    // Cut from the text itself, not rebuilt from the statement, so the signature is checked over
    // the bytes received. The extra 1 is the signature line's own line feed.
    signedPart = text.substr(0, text.size() - lines.back().size() - 1);
    return true;
}

// The pair is written only after both raw keys have been read, so a failure leaves it as it was.
bool MakeReleaseKeyPair(ReleaseKeyPair& pair) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &made) != 1) {
        return false;
    }
    // Takes ownership at once, so the returns below free the key.
    const Pkey key(made);
    unsigned char seed[32];
    std::size_t length = sizeof seed;
    if (EVP_PKEY_get_raw_private_key(key.get(), seed, &length) != 1 || length != 32) {
        return false;
    }
    const std::string raw = RawPublicOf(key.get());
    if (raw.empty()) {
        return false;
    }
    pair.privateText = std::string(kPrivateMagic) + "\ned25519 " +
                       EncodeBase64(std::string(reinterpret_cast<const char*>(seed), 32)) + "\n";
    pair.publicLine = "ed25519 " + EncodeBase64(raw);
    return true;
}

// Derives the public key from the private one, so the two cannot disagree.
std::string PublicLineOf(const std::string& privateText) {
    const Pkey key = PrivateKeyOf(privateText);
    const std::string raw = key ? RawPublicOf(key.get()) : std::string();
    return raw.empty() ? std::string() : "ed25519 " + EncodeBase64(raw);
}

std::string SignStatement(const std::string& privateText, const ReleaseStatement& statement) {
    const Pkey key = PrivateKeyOf(privateText);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    const std::string text = StatementText(statement);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 hashes internally, so no digest is named and the whole message goes in one call. The
    // null tests must stay ahead of the calls that use the pointers.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
        length != 64) {
        return std::string();
    }
    return text + "signature " +
           EncodeBase64(std::string(reinterpret_cast<const char*>(signature), length)) + "\n";
}

// Keys come out as 32 raw bytes, the form CheckSignature needs. One bad line refuses the whole
// text, though keys read before it stay in the vector. A text with no key lines is accepted and
// gives an empty list, with which no signature is valid.
bool ParsePublicKeys(const std::string& text, std::vector<std::string>& keys) {
    keys.clear();
    TextList lines;
    Split(text, "\n", lines);
    for (std::string line : lines) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::string raw;
        if (line.rfind("ed25519 ", 0) != 0 || !DecodeBase64(line.substr(8), raw) ||
            raw.size() != 32) {
            return false;
        }
        keys.push_back(raw);
    }
    return true;
}

// The statement is filled from the text before any key is tried, so after NotValid it holds claims
// nobody vouched for.
SignatureCheck CheckSignature(const std::string& fileText, const std::vector<std::string>& keys,
                              ReleaseStatement& statement) {
    std::string signedPart;
    std::string signature;
    if (!ParseSignatureFile(fileText, statement, signedPart, signature)) {
        return SignatureCheck::Malformed;
    }
    for (const std::string& raw : keys) {
        const Pkey key(EVP_PKEY_new_raw_public_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
            raw.size()));
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
        // A key that OpenSSL cannot load counts as one that does not match, and the next is tried.
        if (key && context &&
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(
                context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                signature.size(), reinterpret_cast<const unsigned char*>(signedPart.data()),
                signedPart.size()) == 1) {
            return SignatureCheck::Valid;
        }
    }
    return SignatureCheck::NotValid;
}

// The signature is judged first because the release number and the expiry come from the text it
// covers. The first cause found is the one reported: a list both older and expired is Older.
ReleaseCheck CheckRelease(const std::string& fileText, const std::vector<std::string>& keys,
                          std::uint64_t installedRelease, std::int64_t now) {
    ReleaseCheck check;
    if (CheckSignature(fileText, keys, check.statement) != SignatureCheck::Valid) {
        check.cause = ReleaseCheck::Cause::NotSigned;
        check.refusal = "Signature of the list is not valid";
    } else if (check.statement.release < installedRelease) {
        check.cause = ReleaseCheck::Cause::Older;
        check.refusal = "List of files is older than the game installed (release " +
                        std::to_string(check.statement.release) + " < " +
                        std::to_string(installedRelease) + ")";
    } else if (check.statement.expiresAt && *check.statement.expiresAt <= now) {
        check.cause = ReleaseCheck::Cause::Expired;
        check.refusal = "Signed list expired on " + FormatUtc(*check.statement.expiresAt);
    } else {
        check.accepted = true;
    }
    return check;
}

// A plain text comparison: the digest must be in lower case, as ParseSignatureFile leaves the
// listed one.
bool SignsList(const ReleaseStatement& statement, const std::string& digest, std::uint64_t size) {
    return statement.listDigest == digest && statement.listSize == size;
}

namespace {
// Unlike kMagic, this holds its line feed.
const char kInstalledMagic[] = "torvaniel-installed-release 1\n";
} // namespace

std::string InstalledReleaseText(std::uint64_t release) {
    return std::string(kInstalledMagic) + "release " + std::to_string(release) + "\n";
}

bool ParseInstalledRelease(const std::string& text, std::uint64_t& release) {
    const std::string head = std::string(kInstalledMagic) + "release ";
    // Asks for at least one character between the head and the final line feed, which also keeps
    // the length below from wrapping.
    if (text.size() <= head.size() + 1 || text.compare(0, head.size(), head) != 0 ||
        text.back() != '\n') {
        return false;
    }
    return ReadPlainNumber(text.substr(head.size(), text.size() - head.size() - 1), release);
}
