#include <gtest/gtest.h>

#include "progresstext.h"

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
