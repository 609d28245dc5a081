#include <gtest/gtest.h>

#include <random>

#include "progresstext.h"
#include "qtdownload.h"
#include "support/testdata.h"

TEST(FloatToText, SixDecimalsWithoutTrailingZeros) {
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

TEST(PercentText, IntegerPartOfTheHundredfold) {
    const std::pair<double, const char*> cases[] = {
        {0.035, "3"}, {0.99999, "99"}, {1.0, "100"},  {0.0, "0"},
        {0.5, "50"},  {0.96, "96"},    {1.25, "125"}, {0.001, "0"},
    };
    for (const auto& [fraction, text] : cases) {
        EXPECT_EQ(PercentText(fraction), text) << fraction;
    }
}

TEST(TransferDigest, SmallAndLargeTransfersInAnyPiecesGiveTheWholeDigest) {
    std::mt19937 random(9);
    // Below, at and far past the size where hashing moves to its own thread.
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{1024 * 1024},
                             std::size_t{1024 * 1024 + 1}, std::size_t{21 * 1024 * 1024 + 7}}) {
        SCOPED_TRACE(size);
        const std::string bytes = RandomBytes(random, size);
        TransferDigest digest;
        for (std::size_t at = 0; at < size;) {
            const std::size_t piece = std::min<std::size_t>(size - at, 1 + random() % 300000);
            digest.Add(QByteArray(bytes.data() + at, static_cast<int>(piece)));
            at += piece;
        }
        EXPECT_EQ(digest.FinishHex(), DigestOf(bytes));
    }
    // Given up half-way: the thread is stopped with it.
    TransferDigest abandoned;
    abandoned.Add(QByteArray(3 * 1024 * 1024, 'x'));
}
