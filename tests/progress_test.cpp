/*
 * Checks how progress numbers become text and how a downloaded body is saved to disk. The two text
 * functions are run through tables of values and exact results. The sink takes a body piece by
 * piece and replaces the target only in Commit, and only if the digest of what it received equals
 * the expected one. The tests therefore look at the target before the commit, after it, after a
 * mismatch and after a sink is dropped without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>

#include "support/tempdir.h"
#include "support/testdata.h"
#include "update/progresstext.h"
#include "update/qtdownload.h"

TEST(FloatToText, SixDecimalsWithoutTrailingZeros) {
    // The nearest float to 45.67 is slightly smaller, hence 45.669998. 1e-7 rounds to 0.000000 and
    // is cut to "0", while the zeros of 100 stand before the point and stay.
    const std::pair<float, const char*> cases[] = {
        {12.5f, "12.5"},
        {3.0f, "3"},
        {0.0f, "0"},
        {45.67f, "45.669998"},
        {1.074219f, "1.074219"},
        {100.0f, "100"},
        {0.1f, "0.1"},
        {-2.5f, "-2.5"},
        {1e-7f, "0"},
        {123456.0f, "123456"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(FloatToText(value), text) << value;
    }
}

// Cut off, not rounded: 0.99999 gives 99, so "100" appears only once everything is there. Values
// above 1 are not capped, as 1.25 shows.
TEST(PercentText, IntegerPartOfTheHundredfold) {
    const std::pair<double, const char*> cases[] = {
        {0.035, "3"}, {0.99999, "99"}, {1.0, "100"},  {0.0, "0"},
        {0.5, "50"},  {0.96, "96"},    {1.25, "125"}, {0.001, "0"},
    };
    for (const auto& [fraction, text] : cases) {
        EXPECT_EQ(PercentText(fraction), text) << fraction;
    }
}

TEST(TransferSink, SavesSmallAndLargeBodiesInAnyPiecesWithTheirDigest) {
    TempDir dir;
    // The fixed seed repeats the same bytes and piece sizes in every run.
    std::mt19937 random(9);
    // Below, at and far past the size where saving moves to its own thread.
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{1024 * 1024},
                             std::size_t{1024 * 1024 + 1}, std::size_t{21 * 1024 * 1024 + 7}}) {
        SCOPED_TRACE(size);
        const std::string bytes = RandomBytes(random, size);
        dir.Write("file.dat", "the old bytes");
        TransferSink sink(dir.Path("file.dat"));
        ASSERT_TRUE(sink.IsOpen());
        // For size 0 the loop never runs, so Commit must also work without a single Add. Otherwise
        // pieces are 1 to 300000 bytes, the last one cut to what is left.
        for (std::size_t at = 0; at < size;) {
            const std::size_t piece = std::min<std::size_t>(size - at, 1 + random() % 300000);
            sink.Add(QByteArray(bytes.data() + at, static_cast<int>(piece)));
            at += piece;
        }
        EXPECT_EQ(dir.Read("file.dat"), "the old bytes"); // not before the commit
        const auto outcome = sink.Commit(DigestOf(bytes));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->digest, DigestOf(bytes));
        EXPECT_TRUE(outcome->committed);
        EXPECT_EQ(dir.Read("file.dat"), bytes);
    }
    // Bytes that are not the listed ones never take the old file's place.
    {
        dir.Write("file.dat", "the old bytes");
        TransferSink wrong(dir.Path("file.dat"));
        wrong.Add(QByteArray("not as listed"));
        const auto outcome = wrong.Commit(DigestOf("as listed"));
        // A mismatch still yields an outcome, with the digest of the bytes received; only
        // `committed` tells that the target was left alone.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->digest, DigestOf("not as listed"));
        EXPECT_FALSE(outcome->committed);
        EXPECT_EQ(dir.Read("file.dat"), "the old bytes");
    }
    // Given up half-way, in its own thread: the target stays, nothing else.
    {
        TransferSink abandoned(dir.Path("file.dat"));
        abandoned.Add(QByteArray(3 * 1024 * 1024, 'x'));
    }
    // Counted after the block has destroyed the sink. One entry means that only file.dat remains
    // and no partial file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Native()),
                            std::filesystem::directory_iterator()),
              1);
    // The parent folder does not exist and is not created, so the sink reports that it is not
    // open.
    TransferSink nowhere(dir.Path("missing\\file.dat"));
    EXPECT_FALSE(nowhere.IsOpen());
}
