#include "update/progresstext.h"

#include <charconv>

#include "platform/text.h"

std::string FloatToText(float value) {
    // to_chars is "%f" in the C locale; the toolkit may have switched the
    // process to one that writes a decimal comma. Large enough for any float.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, 6);
    std::string text(buffer, result.ptr);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string PercentText(double fraction) {
    std::string text = FloatToText(static_cast<float>(fraction * 100.0));
    const std::string::size_type comma = text.find(',');
    if (comma != std::string::npos) {
        TruncateAt(text, static_cast<int>(comma));
    }
    const std::string::size_type point = text.find('.');
    if (point != std::string::npos) {
        TruncateAt(text, static_cast<int>(point));
    }
    return text;
}
