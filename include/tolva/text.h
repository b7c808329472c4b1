// Tolva text: UTF-16, as every interface of the converter and its plug-ins takes it, and UTF-8,
// as the operating system and FFmpeg take it. The one converter of every part, hosts included.
//
// Strict both ways: each malformed piece becomes one U+FFFD, the next character is kept. In
// UTF-16 that is a lone surrogate; in UTF-8 a stray continuation byte, a byte that never starts
// a sequence, an overlong form, an encoded surrogate, a value past U+10FFFF, or a sequence cut
// short by the next character or by the end of the input (one U+FFFD for the bytes of the
// sequence so far, the practice that Unicode recommends).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolva {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

// The character that starts at text[0] (available >= 1); `used` gets the bytes it took, at
// least one. A byte is read only while the ones before it form the start of a valid sequence,
// and a terminating NUL never does, so a NUL-terminated text may pass SIZE_MAX as available.
char32_t DecodeUtf8(const char* text, std::size_t available, std::size_t& used);

// Appends a character (at most U+10FFFF, no surrogate) as one or two UTF-16 units.
void AppendUtf16(std::u16string& out, char32_t c);

// Length of a NUL-terminated wide text, reading at most max characters (a fixed field may be
// full, with no terminator).
inline std::size_t BoundedLength(const char16_t* text, std::size_t max) {
    std::size_t n = 0;
    while (n < max && text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace tolva
