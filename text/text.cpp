/*
 * Converts between UTF-8 and UTF-16, turning malformed input into kReplacementCharacter instead of
 * failing. ToUtf16 walks the bytes with DecodeUtf8, which returns one character and the number of
 * bytes it used, and hands each result to AppendUtf16. ToUtf8 joins surrogate pairs itself before
 * calling AppendUtf8. The two append helpers do no checking, so they rely on their callers for a
 * valid code point.
 */
#include "tolva/text.h"

#include <cstdint>

namespace tolva {

namespace {
// The lead byte carries the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

// Needs at least one available byte, since text[0] is read unchecked. At least one byte is
// reported as used even on failure, which keeps callers' loops moving.
char32_t DecodeUtf8(const char* text, std::size_t available, std::size_t& used) {
    const auto lead = static_cast<uint8_t>(text[0]);
    used = 1;
    if (lead < 0x80) {
        return lead;
    }
    // The second byte's range excludes overlong forms (E0, F0), encoded surrogates (ED) and
    // values past U+10FFFF (F4); later bytes are any continuation byte.
    std::size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return kReplacementCharacter;  // a continuation byte, C0, C1 or F5 and above
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= available) {
            used = k;
            return kReplacementCharacter;
        }
        const auto next = static_cast<uint8_t>(text[k]);
        if (next < low || next > high) {
            // The offending byte is not consumed, so it is decoded afresh: E2 82 41 gives one
            // replacement character for two bytes, then "A".
            used = k;
            return kReplacementCharacter;
        }
        c = (c << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    used = length;
    return c;
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // The remaining 20 bits are split into two halves of ten: U+1F600 leaves F600, which gives
        // D83D DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // Reverses the split in AppendUtf16: D83D DE00 gives 10000 + F400 + 200 = 1F600, in
            // hex. The low half is then skipped so that it is not taken for a lone one.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = kReplacementCharacter;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t used = 0;
        AppendUtf16(out, DecodeUtf8(text.data() + i, text.size() - i, used));
        i += used;
    }
    return out;
}

}  // namespace tolva
