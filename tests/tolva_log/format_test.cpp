/*
 * Pins the output of the library's wide printf-style formatter, whose rules follow the Windows
 * conventions in places, such as %I64d and a %s that takes wide text. Most tests build a table
 * with CASE, which formats through F, and pass it to Check, which reports every mismatch along
 * with the source text of the call. The expected strings cover number layout, strings, unknown
 * conversions and the length limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "log_format.h"
#include "tolva/text.h"

namespace {

using tolva::ToUtf8;
using tolva::log::FormatWide;
using tolva::log::kMaxLineLength;

// Turns variadic arguments into the va_list that FormatWide takes. Nothing checks the arguments
// against the format at compile time, so each must have the type its conversion reads.
std::u16string F(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string text = FormatWide(format, args);
    va_end(args);
    return text;
}

struct Case {
    std::u16string expected;
    std::u16string actual;
    const char* call;
};

// The arguments are formatted while the table is being built, and # keeps their source text as the
// label for a failure.
#define CASE(expected, ...)                    \
    Case {                                     \
        expected, F(__VA_ARGS__), #__VA_ARGS__ \
    }

void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.call << "\n  gave     [" << ToUtf8(c.actual)
                                        << "]\n  expected [" << ToUtf8(c.expected) << "]";
    }
}

TEST(TolvaLogFormat, LinesTheConverterWrites) {
    Check({
        CASE(u"Tolva_MultiStreamConverter SetClipTime BeginTime = 1.500 ,Length = 12.346 \n",
             u"Tolva_MultiStreamConverter SetClipTime BeginTime = %0.3f ,Length = %0.3f \n", 1.5,
             12.3456),
        CASE(u"LoadPlugin dlopen result:0x0000beef", u"LoadPlugin dlopen result:0x%08x", 0xBEEFu),
        CASE(u"Open [/media/in.mov]", u"Open [%ls]", u"/media/in.mov"),
        CASE(u"1234567890123 Bytes", u"%I64d Bytes", std::int64_t{1234567890123}),
        CASE(u"-42", u"%lld", -42LL),
    });
}

// Narrowing keeps the low bits: 0xFFFFF through %hu prints 65535, 0x1FF through %hhu prints 255,
// and 0xFF through %hhd is read as signed and prints -1.
TEST(TolvaLogFormat, Integers) {
    Check({
        CASE(u"42 -42", u"%d %i", 42, -42),
        CASE(u"2147483647 -2147483648", u"%d %d", INT32_MAX, INT32_MIN),
        CASE(u"4294967295", u"%u", 0xFFFFFFFFu),
        CASE(u"deadbeef DEADBEEF", u"%x %X", 0xDEADBEEFu, 0xDEADBEEFu),
        CASE(u"17", u"%o", 15u),
        CASE(u"9223372036854775807 -9223372036854775808", u"%I64d %lld", INT64_MAX, INT64_MIN),
        CASE(u"18446744073709551615 ffffffffffffffff", u"%I64u %llx", UINT64_MAX, UINT64_MAX),
        CASE(u"-5 -5", u"%zd %Id", std::int64_t{-5}, std::int64_t{-5}),
        // Windows sizes: long is 32 bits, I32 explicit; h and hh narrow the promoted int.
        CASE(u"-7 7", u"%ld %I32u", -7, 7u),
        CASE(u"-1 65535 -1 255", u"%hd %hu %hhd %hhu", 0xFFFF, 0xFFFFF, 0xFF, 0x1FF),
    });
}

// A precision switches off the 0 flag, so %06.4d of 42 gives 0042 padded with two spaces. Zero
// printed with precision 0 has no digits, which leaves %1.0u as one space. A negative * width
// means left-aligned, so -5 gives "42   ", while a negative * precision counts as none. %p prints
// 16 uppercase digits without 0x.
TEST(TolvaLogFormat, IntegerFlagsWidthAndPrecision) {
    Check({
        CASE(u"[  42] [42  ] [0042] [-042]", u"[%4d] [%-4d] [%04d] [%04d]", 42, 42, 42, -42),
        CASE(u"[+42] [ 42] [+42] [-42]", u"[%+d] [% d] [%+ d] [% d]", 42, 42, 42, -42),
        CASE(u"[42] [42]", u"[%+u] [% x]", 42u, 0x42u),  // sign flags are for signed only
        CASE(u"[  0042] [  0042] [-0042]", u"[%6.4d] [%06.4d] [%.4d]", 42, 42, -42),
        CASE(u"[] [0] [ ]", u"[%.0d] [%.1d] [%1.0u]", 0, 0, 0u),
        CASE(u"[0x1f] [0X1F] [0] [017] [0]", u"[%#x] [%#X] [%#x] [%#o] [%#o]", 31u, 31u, 0u, 15u,
             0u),
        CASE(u"[0x001f] [  0x1f]", u"[%#06x] [%#6x]", 31u, 31u),
        CASE(u"[   42] [42   ] [00042] [42]", u"[%*d] [%*d] [%.*d] [%.*d]", 5, 42, -5, 42, 5, 42,
             -1, 42),
        CASE(u"[000000000000BEEF]", u"[%p]", reinterpret_cast<void*>(std::uintptr_t{0xBEEF})),
    });
}

// %g turns to exponent form when the exponent reaches the precision, 6 by default, or falls below
// -4: 1e5 prints as 100000 but 1e6 as 1e+06, and 1e-4 as 0.0001 but 1e-5 as 1e-05. Infinity is
// padded with spaces even under the 0 flag.
TEST(TolvaLogFormat, Floats) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Check({
        CASE(u"3.141593 -2.50 3", u"%f %.2f %.0f", M_PI, -2.5, 3.0),
        CASE(u"[  3.1] [3.1  ] [-003.142] [+1.0] [ 1.0]",
             u"[%5.1f] [%-5.1f] [%08.3f] [%+.1f] [% .1f]", 3.14159, 3.14159, -3.14159, 1.0, 1.0),
        CASE(u"-0.000 0.000 2.", u"%.3f %.3f %#.0f", -0.0, 0.0004, 2.0),
        CASE(u"1.234568e+04 1.2E+04 1.e+00", u"%e %.1E %#.0e", 12345.678, 12345.678, 1.0),
        CASE(u"1e+06 100000 0.0001 1e-05 1.23457e+08 0", u"%g %g %g %g %g %g", 1e6, 1e5, 1e-4, 1e-5,
             123456789.0, 0.0),
        CASE(u"1.00000 0.5 1E+10 2", u"%#g %G %G %.0g", 1.0, 0.5, 1e10, 2.0),
        CASE(u"inf -inf nan NAN [  inf] [-INF ]", u"%f %e %g %F [%05f] [%-5G]", inf, -inf, nan, nan,
             inf, -inf),
        CASE(u"0x1p+0 0X1.8P+1 0x0p+0 -0x1.00p+1", u"%a %A %a %.2a", 1.0, 3.0, 0.0, -2.0),
        CASE(u"2.50 1.5", u"%.2Lf %.1lf", 2.5L, 1.5),
        CASE(u"[   1.50] [-1.5]", u"[%*.*f] [%.*f]", 7, 2, 1.5, 1, -1.5),
    });
    // Fixed notation of a huge value prints every integer digit.
    const std::u16string big = F(u"%.0f", 1e300);
    // 1e300 has 301 digits before the point, so the result must not depend on a small fixed
    // buffer.
    EXPECT_EQ(big.size(), 301u);
    EXPECT_EQ(big.substr(0, 5), u"10000");
}

// %s, %ls and %ws read UTF-16, while %hs and %S read UTF-8. Precision bounds the reading as well
// as the output, so an array without a terminator is fine if the precision does not exceed its
// length. It also applies to the "(null)" printed for a null pointer, so %.2s gives "(n". A
// surrogate pair counts as two units, so %.2s just fits one.
TEST(TolvaLogFormat, CharactersAndStrings) {
    const char16_t unterminated[3] = {u'a', u'b', u'c'};  // precision must stop the read
    const char narrowUnterminated[3] = {'a', 'b', 'c'};
    Check({
        CASE(u"A \u00e9 \u20ac", u"%c %c %c", u'A', 0xE9, 0x20AC),
        CASE(u"[    x] [x    ] [0000x]", u"[%5c] [%-5c] [%05c]", u'x', u'x', u'x'),
        CASE(u"x y z", u"%C %hc %lc", 'x', 'y', u'z'),
        CASE(u"[hello] [wide] [wide]", u"[%s] [%ls] [%ws]", u"hello", u"wide", u"wide"),
        CASE(u"[  abc] [abc  ] [ab] [   ab] [00abc]", u"[%5s] [%-5s] [%.2s] [%5.2s] [%05s]", u"abc",
             u"abc", u"abc", u"abc", u"abc"),
        CASE(u"[abc] [ab]", u"[%.3s] [%.*s]", unterminated, 2, unterminated),
        CASE(u"(null) (null) [(n]", u"%s %ls [%.2s]", static_cast<const char16_t*>(nullptr),
             static_cast<const char16_t*>(nullptr), static_cast<const char16_t*>(nullptr)),
        CASE(u"narrow caf\u00e9 S (null) [ca]", u"%hs %hs %S %hs [%.2hs]", "narrow", "caf\xc3\xa9",
             "S", static_cast<const char*>(nullptr), "caf\xc3\xa9"),
        CASE(u"[abc] [ab]", u"[%.3hs] [%.*hs]", narrowUnterminated, 2, narrowUnterminated),
        CASE(u"\U0001D11E|\U0001D11E", u"%s|%.2s", u"\U0001D11E", u"\U0001D11E"),
    });
}

// Consuming an argument for an unknown conversion would shift all later ones, so the %d after it
// would no longer print 7. %I6d is unknown too, as it is neither I64 nor I32.
TEST(TolvaLogFormat, PercentAndUnknownConversionsAreLiteral) {
    Check({
        CASE(u"", u""),
        CASE(u"100% %", u"100%% %%"),
        // An unknown conversion is copied whole and consumes no argument, so 7 still lands.
        CASE(u"%y %5y %-*q 7", u"%y %5y %-*q %d", 7),
        CASE(u"%n %Z %I6d 7", u"%n %Z %I6d %d", 7),
        CASE(u"%5% 7", u"%5% %d", 7),
        CASE(u"abc%", u"abc%"),
        CASE(u"abc%-0.5", u"abc%-0.5"),
    });
    // A null format yields an empty string, and the argument list, also null here, must not be
    // read.
    EXPECT_EQ(FormatWide(nullptr, nullptr), u"");
}

TEST(TolvaLogFormat, LongLinesAreCutAtTheLimit) {
    const std::u16string huge(kMaxLineLength * 2, u'x');
    const std::u16string cut = F(u"head %s tail %d", huge.c_str(), 1);
    // The string alone is twice the limit, so the cut falls inside the x's and " tail 1" never
    // appears.
    ASSERT_EQ(cut.size(), kMaxLineLength);
    EXPECT_EQ(cut.substr(0, 5), u"head ");
    EXPECT_EQ(cut.find_first_not_of(u'x', 5), std::u16string::npos);

    // Width and precision are clamped instead of allocating what they ask for.
    EXPECT_EQ(F(u"%2147483647d", 1).size(), kMaxLineLength);
    // This width is too large for any built-in integer, so parsing must clamp it and not let it
    // overflow.
    EXPECT_EQ(F(u"%99999999999999999999d|", 1).size(), kMaxLineLength);
    EXPECT_EQ(F(u"%.*f", 1 << 30, 1.0).size(), kMaxLineLength);
    // A negative * width is negated for left alignment, and the result is clamped like the others.
    EXPECT_EQ(F(u"%*s", -(1 << 30), u"a").size(), kMaxLineLength);

    // A surrogate pair straddling the limit goes whole rather than leaving half of it.
    const std::u16string fill(kMaxLineLength - 1, u'y');
    const std::u16string pair = F(u"%s\U0001D11E", fill.c_str());
    EXPECT_EQ(pair, fill);

    // Long but within the limit: untouched.
    const std::u16string fits(kMaxLineLength - 2, u'z');
    // Two units on top of kMaxLineLength - 2 reach the limit exactly, which shows that the limit
    // itself is still allowed.
    EXPECT_EQ(F(u"%s!!", fits.c_str()), fits + u"!!");
}

}  // namespace
