/*
 * Exercises the release signature code from its text forms up to the decision to accept a release.
 * The Base64 and UTC time tests cover the encodings, the next tests sign a sample statement with
 * freshly made keys and check altered copies of it, and the last covers the stored number of the
 * installed release. The tests share only the sample statement, which is built anew on each call,
 * so none depends on another having run.
 */
#include "filelist/signature.h"

#include <gtest/gtest.h>

#include "support/testdata.h"

namespace {

// The fields agree with each other: "the list" is 8 bytes long, and 90 days after the signing time
// is 2027-03-18T10:00:00Z, the date the refusal texts further down spell out. Changing one value
// here means changing those expectations too.
ReleaseStatement Statement() {
    ReleaseStatement statement;
    statement.release = 7;
    ParseUtc("2026-12-18T10:00:00Z", statement.signedAt);
    statement.expiresAt = statement.signedAt + 90 * 24 * 3600;
    statement.listDigest = DigestOf("the list");
    statement.listSize = 8;
    return statement;
}

} // namespace

TEST(Base64, RoundTripsAndRefusesEveryOtherForm) {
    // Lengths 0 to 4 cover each padding case: one byte left over ends in "==", two in "=", none
    // without padding. The last string needs its explicit length, since it starts with a zero byte
    // that would otherwise end it.
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"),
                                     std::string("foo"), std::string("\0\xff\x10\x80", 4)}) {
        std::string back;
        EXPECT_TRUE(DecodeBase64(EncodeBase64(bytes), back));
        EXPECT_EQ(back, bytes);
    }
    EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
    std::string ignored;
    // "Zm9vYh==" differs from the valid "Zm9vYg==" only in bits that carry no data: 'g' is 100000
    // and 'h' is 100001, and the last four bits are dropped. A lenient decoder would read both as
    // "foob", so one value would have two spellings.
    for (const char* bad : {"Zm9vYg=", "Zm9vYg", "Zm9v Yg==", "Zm9vYh==", "Zm=vYg==", "Zm9vYg==\n",
                            "Zm9v*g==", "===="}) {
        EXPECT_FALSE(DecodeBase64(bad, ignored)) << bad;
    }
}

TEST(ParseUtc, OneFormAndRealDatesOnly) {
    std::int64_t seconds = 0;
    EXPECT_TRUE(ParseUtc("1970-01-01T00:00:00Z", seconds));
    EXPECT_EQ(seconds, 0);
    EXPECT_TRUE(ParseUtc("2026-12-18T10:00:00Z", seconds));
    EXPECT_EQ(FormatUtc(seconds), "2026-12-18T10:00:00Z");
    // Each entry breaks one thing: a day that February lacks, the separator, the missing Z, an
    // offset in its place, a month of one digit, and hour 24.
    for (const char* bad :
         {"2026-02-30T10:00:00Z", "2026-12-18 10:00:00Z", "2026-12-18T10:00:00",
          "2026-12-18T10:00:00+01:00", "2026-1-18T10:00:00Z", "2026-12-18T24:00:00Z"}) {
        EXPECT_FALSE(ParseUtc(bad, seconds)) << bad;
    }
}

TEST(CheckSignature, OnlyAKnownKeysSignatureOfTheVeryTextIsValid) {
    ReleaseKeyPair first;
    ReleaseKeyPair second;
    ASSERT_TRUE(MakeReleaseKeyPair(first));
    ASSERT_TRUE(MakeReleaseKeyPair(second));
    EXPECT_EQ(PublicLineOf(first.privateText), first.publicLine);
    std::vector<std::string> firstOnly;
    std::vector<std::string> both;
    ASSERT_TRUE(ParsePublicKeys(first.publicLine + "\n", firstOnly));
    // The key that signs below is listed second, so a check that stopped at the first key would
    // fail. The text also holds a comment, a blank line and a CRLF ending, none of which may count
    // as a key or spoil one.
    ASSERT_TRUE(ParsePublicKeys(
        "# old key, then new\n" + second.publicLine + "\n\n" + first.publicLine + "\r\n", both));
    EXPECT_EQ(both.size(), 2u);
    const std::string signedText = SignStatement(first.privateText, Statement());
    ASSERT_FALSE(signedText.empty());

    ReleaseStatement read;
    EXPECT_EQ(CheckSignature(signedText, firstOnly, read), SignatureCheck::Valid);
    EXPECT_EQ(read.release, 7u);
    EXPECT_EQ(read.listDigest, DigestOf("the list"));
    EXPECT_EQ(read.expiresAt, Statement().expiresAt);
    EXPECT_EQ(CheckSignature(signedText, both, read), SignatureCheck::Valid) << "the second key";
    std::vector<std::string> secondOnly;
    ASSERT_TRUE(ParsePublicKeys(second.publicLine, secondOnly));
    EXPECT_EQ(CheckSignature(signedText, secondOnly, read), SignatureCheck::NotValid);
    EXPECT_EQ(CheckSignature(signedText, {}, read), SignatureCheck::NotValid);

    // Any byte of the statement changed: the signature no longer holds.
    std::string otherRelease = signedText;
    // The replacement has the same length and is still well formed, so the expected answer is
    // NotValid rather than Malformed.
    otherRelease.replace(otherRelease.find("release 7"), 9, "release 8");
    EXPECT_EQ(CheckSignature(otherRelease, both, read), SignatureCheck::NotValid);
    std::string otherSignature = signedText;
    const std::string::size_type at = otherSignature.find("signature ") + 12;
    // Picks a letter that differs from the present one, so the text changes whatever the random
    // key produced.
    otherSignature[at] = otherSignature[at] == 'A' ? 'B' : 'A';
    EXPECT_NE(CheckSignature(otherSignature, both, read), SignatureCheck::Valid);

    // Anything that is not the format, to the letter, is no signature.
    ReleaseStatement noExpiry = Statement();
    noExpiry.expiresAt.reset();
    const std::string withoutExpiry = SignStatement(first.privateText, noExpiry);
    EXPECT_EQ(CheckSignature(withoutExpiry, both, read), SignatureCheck::Valid);
    // The same variable took an expiry from an earlier check, so this also catches a value left
    // over from it.
    EXPECT_FALSE(read.expiresAt);
    // Changes the first match in a fresh copy. If the wording is not found, replace() throws
    // std::out_of_range, so a changed format can't quietly leave a case testing the unaltered
    // text.
    auto replaced = [&signedText](const std::string& from, const std::string& to) {
        std::string text = signedText;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char* name;
        std::string text;
    } malformed[] = {
        {"an unknown line", replaced("list-size", "comment hello\nlist-size")},
        {"a repeated key", replaced("list-size 8\n", "list-size 8\nlist-size 8\n")},
        {"keys out of order", replaced("release 7\n", "") + ""},
        {"bad base64", replaced("signature ", "signature *")},
        {"cut short", signedText.substr(0, signedText.size() / 2)},
        {"no last line feed", signedText.substr(0, signedText.size() - 1)},
        {"bytes after the signature", signedText + "x\n"},
        {"another version", replaced("signature 1", "signature 2")},
        {"a digest in capitals", replaced(DigestOf("the list"), std::string(64, 'A'))},
    };
    for (const auto& m : malformed) {
        // Form is judged ahead of the signature: changing the version, for example, alters the
        // text as well, yet the answer must be Malformed and not NotValid.
        EXPECT_EQ(CheckSignature(m.text, both, read), SignatureCheck::Malformed) << m.name;
    }
    std::vector<std::string> keys;
    EXPECT_FALSE(ParsePublicKeys("rsa AAAA\n", keys));
    EXPECT_FALSE(ParsePublicKeys("ed25519 Zm9v\n", keys)); // not 32 bytes
    // A private key that can't be read is reported by an empty text, so callers have to test for
    // that before using the result.
    EXPECT_TRUE(SignStatement("not a key", Statement()).empty());
}

TEST(CheckRelease, NeitherOlderThanTheInstalledReleaseNorPastItsExpiry) {
    ReleaseKeyPair pair;
    ASSERT_TRUE(MakeReleaseKeyPair(pair));
    std::vector<std::string> keys;
    ASSERT_TRUE(ParsePublicKeys(pair.publicLine, keys));
    const ReleaseStatement statement = Statement(); // release 7
    const std::string text = SignStatement(pair.privateText, statement);
    const std::int64_t expiry = *statement.expiresAt;
    // Zero stands for no release installed. An equal release passes, so the same list can be
    // applied again, and the expiry is the first second refused: expiry - 1 is accepted, expiry is
    // not.
    const struct {
        const char* name;
        std::uint64_t installed;
        std::int64_t now;
        std::string refusal; // empty: accepted
    } cases[] = {
        {"a first install", 0, statement.signedAt, ""},
        {"the next release", 6, statement.signedAt, ""},
        {"the same release again", 7, statement.signedAt, ""},
        {"a rollback", 8, statement.signedAt,
         "List of files is older than the game installed (release 7 < 8)"},
        {"a second before its expiry", 7, expiry - 1, ""},
        {"at its expiry", 7, expiry, "Signed list expired on 2027-03-18T10:00:00Z"},
        {"long after it", 0, expiry + 365 * 24 * 3600,
         "Signed list expired on 2027-03-18T10:00:00Z"},
    };
    for (const auto& c : cases) {
        const ReleaseCheck check = CheckRelease(text, keys, c.installed, c.now);
        EXPECT_EQ(check.accepted, c.refusal.empty()) << c.name;
        EXPECT_EQ(check.refusal, c.refusal) << c.name;
    }
    // With no keys nothing can be valid, and the empty text below gets the same message: the
    // refusal doesn't tell a malformed signature from one that fails to verify.
    EXPECT_EQ(CheckRelease(text, {}, 0, statement.signedAt).refusal,
              "Signature of the list is not valid");
    EXPECT_EQ(CheckRelease("", keys, 0, statement.signedAt).refusal,
              "Signature of the list is not valid");
    // A rollback is named even when the old release has also expired.
    EXPECT_EQ(CheckRelease(text, keys, 9, expiry + 1).refusal,
              "List of files is older than the game installed (release 7 < 9)");
    // Digest and size must both match; each of the next two lines spoils just one of them.
    EXPECT_TRUE(SignsList(statement, DigestOf("the list"), 8));
    EXPECT_FALSE(SignsList(statement, DigestOf("the list"), 9));
    EXPECT_FALSE(SignsList(statement, DigestOf("the lisT"), 8));
}

TEST(InstalledRelease, OneFormOnly) {
    std::uint64_t release = 0;
    EXPECT_TRUE(ParseInstalledRelease(InstalledReleaseText(42), release));
    EXPECT_EQ(release, 42u);
    // The number has a single spelling, so a missing final line feed, a leading zero, a sign or a
    // second release line is refused instead of being read as 42 or some other release.
    for (const char* bad : {"", "torvaniel-installed-release 1\nrelease 42",
                            "torvaniel-installed-release 1\nrelease \n",
                            "torvaniel-installed-release 2\nrelease 42\n",
                            "torvaniel-installed-release 1\nrelease 042\n",
                            "torvaniel-installed-release 1\nrelease 42\nrelease 43\n",
                            "torvaniel-installed-release 1\nrelease -1\n"}) {
        EXPECT_FALSE(ParseInstalledRelease(bad, release)) << bad;
    }
}
