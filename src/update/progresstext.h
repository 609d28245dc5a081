// Numbers as the progress lines show them.
#pragma once

#include <string>

// "%f" of the value, then trailing zeros and a bare point dropped:
// 12.5 -> "12.5", 3.0 -> "3", 45.67f -> "45.669998". Always with a point,
// whatever the process locale.
std::string FloatToText(float value);

// The integer part of fraction x 100, without a percent sign: 0.035 -> "3".
std::string PercentText(double fraction);
