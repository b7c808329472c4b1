// Internal to libTolva_Log.so: the wide printf formatter.
// Kept apart from the exported functions so tests and fuzzers can call it directly.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace tolva::log {

// Longest line, in UTF-16 code units. A longer result is cut here (never inside a surrogate
// pair), and the rest of the format is not processed.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// Formats with the Windows wide printf conventions: "%s"/"%ls" take a const char16_t*,
// "%hs"/"%S" a UTF-8 const char*, "%c" a 16-bit character, "%d"/"%i"/"%u"/"%x"/"%o" 32-bit
// integers ("%ld" too: long is 32 bits there), "%lld"/"%I64d" and friends 64-bit ones,
// "%f"/"%e"/"%g"/"%a" doubles ("%L..." long double), "%p" a pointer, "%%". Flags - + space # 0,
// width and precision (also '*'). An unknown conversion is copied literally and consumes no
// argument. "%n" counts as unknown: nothing is ever written through an argument.
// `args` is only read through a copy, so the caller may still va_end it as usual.
// A null format gives an empty string.
std::u16string FormatWide(const char16_t* format, va_list args);

}  // namespace tolva::log
