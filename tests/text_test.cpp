/*
 * Pins down the text helpers at their edges: empty input, positions outside the text, bytes beyond
 * ASCII. Most tests walk a table of inputs and expected results and name the failing row through a
 * trace or message. Some helpers change their argument in place, so those tests compare the
 * variable after the call, while others compare the returned value. Texts are plain bytes: some
 * cases hold one byte per letter, others UTF-8, and the expected values depend on which.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <climits>

TEST(ToLower, LowersAsciiAndTheThreeLettersOnlyInPlace) {
    std::string text = "\xC5\xC4\xD6 abc XYZ";
    EXPECT_EQ(ToLower(text), "\xE5\xE4\xF6 abc xyz");
    EXPECT_EQ(text, "\xE5\xE4\xF6 abc xyz");

    // Adding 0x20 to every byte from 0xC0 up would turn \xC9 into \xE9; only the three listed
    // letters may change. "@" and "[" lie just outside A to Z, "`" and "{" just outside a to z, so
    // a range that is off by one shows here.
    std::string others =
        "\xC9\xDC\xC6\xD8@[`{"; // E-acute, U-umlaut, AE, O-stroke, ASCII neighbours
    EXPECT_EQ(ToLower(others), "\xC9\xDC\xC6\xD8@[`{");

    std::string empty;
    EXPECT_EQ(ToLower(empty), "");
}

TEST(ToLower, ProcessTextsPairTheLetters) {
    // The two strings pair by position: the letter at an index in one is the other case of the
    // letter at that index in the other.
    EXPECT_EQ(lowerCaseLetters, "\xE5\xE4\xF6");
    EXPECT_EQ(upperCaseLetters, "\xC5\xC4\xD6");
}

TEST(Search, EqualsContainsAndLastIndexOf) {
    EXPECT_FALSE(Equals("abc", "ABC"));
    EXPECT_TRUE(Equals("", ""));
    EXPECT_FALSE(Equals("ab", "abc"));
    // The explicit length keeps the zero byte inside the text. A comparison that stopped at it
    // would see "a" twice and call the next pair equal.
    EXPECT_TRUE(Equals(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(Equals(std::string("a\0b", 3), std::string("a\0c", 3)));

    EXPECT_TRUE(Contains("abc", ""));
    EXPECT_TRUE(Contains("", ""));
    EXPECT_FALSE(Contains("", "a"));
    EXPECT_TRUE(Contains("abc", "bc"));

    EXPECT_EQ(LastIndexOf("a\\b\\c", "\\"), 3);
    EXPECT_EQ(LastIndexOf("abc", "x"), -1);
    // An empty needle is found at the very end, so the result is the length, 3, and not a valid
    // character index.
    EXPECT_EQ(LastIndexOf("abc", ""), 3);
    EXPECT_EQ(LastIndexOf("ab", "abc"), -1);
    EXPECT_EQ(LastIndexOf("abab", "ab"), 2);

    EXPECT_EQ(LastBackslash(""), -1);
    EXPECT_EQ(LastBackslash("abc"), -1);
    EXPECT_EQ(LastBackslash("\\"), 0);
    EXPECT_EQ(LastBackslash("a\\b\\"), 3);
}

TEST(Cutting, TruncateSubstringPrependWithinAndBeyondTheLimits) {
    struct Case {
        std::string text;
        int index;
        std::string kept;
    } truncations[] = {
        {"abcdef", 3, "abc"}, {"abc", 3, "abc"}, {"abc", 0, ""},
        {"abc", 7, "abc"},    {"abc", -1, ""},   {"", INT_MAX, ""},
    };
    // Not const, because TruncateAt cuts the row's own text; the trace is built first and so shows
    // the text before the cut. An index past the end keeps everything, a negative one keeps
    // nothing.
    for (auto& c : truncations) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.index));
        TruncateAt(c.text, c.index);
        EXPECT_EQ(c.text, c.kept);
    }

    EXPECT_EQ(Substring("abcdef", 2, 3), "cde");
    // A count of INT_MAX means "to the end": computing 4 + INT_MAX as an int would overflow, so
    // the count has to be limited by what is left. A start at or past the end, a negative start
    // and a negative count each give an empty text.
    EXPECT_EQ(Substring("abcdef", 4, INT_MAX), "ef");
    EXPECT_EQ(Substring("abc", 3, 1), "");
    EXPECT_EQ(Substring("abc", 4, 1), "");
    EXPECT_EQ(Substring("abc", -1, 2), "");
    EXPECT_EQ(Substring("abc", 1, -5), "");

    std::string text = "World";
    Prepend(text, "Hello ");
    EXPECT_EQ(text, "Hello World");
}

// The search goes on after the inserted text: "aaa" with "a" to "aa" ends at six letters, where
// searching the insertion again would never end. With start 2, "x/y/z" keeps the slash at index 1
// and changes the one at 3.
TEST(ReplaceAll, ResumesBehindTheInsertedText) {
    struct Case {
        std::string text, from, to;
        int start;
        std::string result;
    } cases[] = {
        {"a/b/c", "/", "\\", 0, "a\\b\\c"},
        {"x/y/z", "/", "\\", 2, "x/y\\z"},
        {"aaa", "a", "aa", 0, "aaaaaa"},
        {"a-b-c", "-", "", 0, "abc"},
        {"abab", "ab", "b", 0, "bb"},
        {"a/b", "", "x", 0, "a/b"},   // empty from: nothing to find
        {"a/b", "/", "x", 9, "a/b"},  // start behind the end
        {"a/b", "/", "x", -4, "axb"}, // negative start: from the beginning
        {"", "/", "x", 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text + " " + c.from + " -> " + c.to);
        ReplaceAll(c.text, c.from, c.to, c.start);
        EXPECT_EQ(c.text, c.result);
    }
}

// A text with n delimiters gives n + 1 fields, so "a##b#" with three gives four, the last one
// empty, and an empty text gives one empty field.
TEST(Split, KeepsEmptyFieldsAndAppends) {
    struct Case {
        std::string text, delimiter;
        TextList fields;
    } cases[] = {
        {"a#b", "#", {"a", "b"}}, {"a##b#", "#", {"a", "", "b", ""}},
        {"#", "#", {"", ""}},     {"abc", "#", {"abc"}},
        {"", "#", {""}},          {"a<>b<>", "<>", {"a", "b", ""}},
        {"a#b", "", {"a#b"}}, // empty delimiter: one field, no endless loop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TextList fields;
        Split(c.text, c.delimiter, fields);
        EXPECT_EQ(fields, c.fields);
    }
    // Split does not clear the list, so a caller that reuses one keeps the earlier fields in
    // front.
    TextList list = {"kept"};
    Split("x#y", "#", list);
    EXPECT_EQ(list, (TextList{"kept", "x", "y"}));
}

// Characters are counted without regard to what they are: "-123" has four, so the sign stands
// alone in the first group.
TEST(GroupThousands, GroupsFromTheRight) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"1", "1"},
        {"123", "123"},
        {"1000", "1 000"},
        {"1234", "1 234"},
        {"123456", "123 456"},
        {"1234567", "1 234 567"},
        {"-123", "- 123"},
    };
    for (const auto& [digits, grouped] : cases) {
        EXPECT_EQ(GroupThousands(digits), grouped) << digits;
    }
}

// Each level cuts at the last backslash. A trailing one uses up a level, so "C:\a\b\" gives
// "C:\a\b" for one level, and for zero levels too, since the result drops a separator at its end.
TEST(ParentPath, DropsLevelsAfterTurningSlashes) {
    struct Case {
        std::string path;
        int levels;
        std::string parent;
    } cases[] = {
        {"C:/Games/Root/Release", 1, "C:\\Games\\Root"},
        {"C:/Games/Root/Release", 3, "C:"},
        {"C:/a/b/c.exe", 1, "C:\\a\\b"},
        {"C:\\a\\b", 0, "C:\\a\\b"},
        {"C:\\a\\b\\", 1, "C:\\a\\b"},
        {"C:\\a\\b\\", 0, "C:\\a\\b"},
        {"\\srv\\Game\\TorvanielLauncher\\Release", 3, "\\srv"},
        {"\\Game\\TorvanielLauncher\\Release", 3, ""}, // a POSIX root
        {"C:\\a", 2, ""},                              // fewer components than levels
        {"abc", 1, ""},
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParentPath(c.path, c.levels), c.parent) << c.path << " up " << c.levels;
    }
}

// The result has to be valid UTF-8 for undefined bytes as well: \x81 becomes U+0081, written as C2
// 81, and is neither dropped nor copied raw.
TEST(Windows1252ToUtf8, EachByteAsTheCodePageHasIt) {
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"plain", "plain"},
        {"\xC5sa \xE4\xF6", "\xC3\x85sa \xC3\xA4\xC3\xB6"},   // Åsa äö
        {"\x80 \x9F \xFF", "\xE2\x82\xAC \xC5\xB8 \xC3\xBF"}, // € Ÿ ÿ
        {"\x81", "\xC2\x81"},                                 // undefined: its control
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Windows1252ToUtf8(c.from), c.to) << c.from;
        EXPECT_TRUE(IsValidUtf8(Windows1252ToUtf8(c.from)));
    }
}

// Checking lead and continuation bytes alone is not enough: after E0 the second byte must be at
// least A0, after ED at most 9F, and after F4 at most 8F. The overlong, surrogate and out-of-range
// rows each break one of these limits or use the forbidden lead C0.
TEST(IsValidUtf8, TheStandardsFormsOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"M\xC3\xA4rchen \xE2\x82\xAC \xF0\x9F\x8E\xAE", true}, // 2, 3 and 4 bytes
        {"\xF4\x8F\xBF\xBF", true},                             // U+10FFFF
        {"Ma\xF6rchen", false},                                 // Latin-1
        {"\xC3", false},                                        // cut short
        {"\xC0\xAF", false},                                    // overlong "/"
        {"\xE0\x80\xAF", false},                                // overlong "/"
        {"\xED\xA0\x80", false},                                // a surrogate
        {"\xF4\x90\x80\x80", false},                            // past U+10FFFF
        {"\xFF", false},
        {"\x80", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(IsValidUtf8(text), valid) << testing::PrintToString(text);
    }
}

// A device name is matched without regard to case on the part before the first dot, less its
// trailing spaces: "aux .txt" counts as "aux", while "x.con" is only "x". COM and LPT need exactly
// one digit from 1 to 9, or a superscript one as in the COM row.
TEST(WindowsNameProblem, DevicesTrailingDotsAndSpacesAndReservedCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"ok.dat", nullptr},
        {"sp ace & 100%.dat", nullptr},
        {"M\xC3\xA4rchen", nullptr},
        {".hidden", nullptr},
        {"CONSOLE.txt", nullptr},
        {"COM0", nullptr},
        {"COM10", nullptr},
        {"LPT", nullptr},
        {"x.con", nullptr},
        {"CON", "a device name"},
        {"con", "a device name"},
        {"Nul.tar.gz", "a device name"},
        {"aux .txt", "a device name"},
        {"PRN", "a device name"},
        {"com1", "a device name"},
        {"LPT9.log", "a device name"},
        {"COM\xC2\xB9", "a device name"}, // COM and a superscript one
        {"name.", "a trailing dot or space"},
        {"...", "a trailing dot or space"},
        {"name ", "a trailing dot or space"},
        {"a:b", "one of < > : \" | ? *"},
        {"q?x", "one of < > : \" | ? *"},
        {"a*b", "one of < > : \" | ? *"},
        {"\"quoted\"", "one of < > : \" | ? *"},
        {"a<b>c|d", "one of < > : \" | ? *"},
        {"tab\there", "a control character"},
    };
    for (const auto& [name, problem] : cases) {
        const char* found = WindowsNameProblem(name);
        // Null means no problem. Both sides become strings because EXPECT_EQ on two char pointers
        // would compare addresses, not words.
        EXPECT_EQ(found == nullptr ? std::string("none") : std::string(found),
                  problem == nullptr ? std::string("none") : std::string(problem))
            << name;
    }
}

// The input is taken as not yet encoded, so "%41" becomes "%2541" and encoding a path twice
// changes it. Bytes are encoded one by one, which is why a lone \xF6 that is not valid UTF-8 still
// gives "%F6".
TEST(EncodeUrlPath, KeepsUnreservedAndSlashesEncodesTheRest) {
    EXPECT_EQ(EncodeUrlPath("Game/Data/a-b_c.d~e"), "Game/Data/a-b_c.d~e");
    EXPECT_EQ(EncodeUrlPath("%41 q?x#y&z+1"), "%2541%20q%3Fx%23y%26z%2B1");
    EXPECT_EQ(EncodeUrlPath("M\xC3\xA4rchen"), "M%C3%A4rchen");
    EXPECT_EQ(EncodeUrlPath("\xF6"), "%F6");
}
