// FourCC text for log lines.
#pragma once

#include <cstdint>

// At most four characters and a terminator.
struct FourccText {
    char16_t text[5];
    const char16_t* c_str() const { return text; }
};

// The four bytes of the value, lowest first, each taken as a signed 8-bit value and widened to
// a 16-bit character; a zero byte ends the text early, so FourCC 0 gives empty text.
inline FourccText FormatFourcc(uint32_t fourcc) {
    FourccText out{};
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<int8_t>((fourcc >> (8 * i)) & 0xFF);
        if (byte == 0) {
            break;
        }
        out.text[i] = static_cast<char16_t>(static_cast<int16_t>(byte));
    }
    return out;
}
