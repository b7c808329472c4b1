/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, including malformed input, where
 * U+FFFD must stand in for what cannot be decoded. Two table tests compare whole converted strings
 * and print a wrong result as hex code units. Another sends the non-surrogate code points out and
 * back, and the last calls the single-character decoder directly to pin how many bytes it
 * consumes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "tolva/text.h"

namespace {

using namespace std::literals;
using tolva::DecodeUtf8;
using tolva::ToUtf16;
using tolva::ToUtf8;

// A mismatch shows the code units in hex, so malformed text is readable.
template <typename Text>
std::string Units(const Text& text) {
    using Unit = std::make_unsigned_t<typename Text::value_type>;
    std::ostringstream out;
    out << std::hex;
    for (const auto unit : text) {
        // The unsigned cast keeps the byte c3 from printing as ffffffc3, and the unary plus
        // promotes it to an integer, so the stream writes a number and not a character.
        out << +static_cast<Unit>(unit) << ' ';
    }
    return out.str();
}

// A sequence cut short after a valid start gives one U+FFFD, so e2 82 before x becomes a single
// replacement. Bytes that cannot form a valid sequence are replaced one by one, so the overlong e0
// 80 80 gives three.
TEST(Text, Utf8ToUtf16) {
    const struct {
        const char* what;
        std::string_view bytes;
        std::u16string_view expected;
    } cases[] = {
        {"empty", ""sv, u""sv},
        {"one of each length", "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"sv,
         u"a\u00e9\u20ac\U0001D11E"sv},
        {"a NUL inside the text", "a\0b"sv, u"a\0b"sv},
        {"the ends of each length",
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv,
         u"\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF"sv},
        {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80"sv, u"\ud7ff\ue000"sv},
        {"stray continuation bytes", "\x80x\xbf\x80"sv, u"\uFFFDx\uFFFD\uFFFD"sv},
        {"overlong two bytes", "\xc0\x80\xc1\xbf"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
        {"overlong three bytes", "\xe0\x80\x80|\xe0\x9f\xbf"sv,
         u"\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD"sv},
        {"overlong four bytes", "\xf0\x80\x80\x80|\xf0\x8f\xbf\xbf"sv,
         u"\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD"sv},
        {"encoded surrogates", "\xed\xa0\x80|\xed\xbf\xbf"sv,
         u"\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD"sv},
        {"past U+10FFFF", "\xf4\x90\x80\x80|\xf5\x80|\xff"sv,
         u"\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD"sv},
        {"cut short by the next character", "\xe2\x82x\xf0\x9d\x84\xe2\x82\xac"sv,
         u"\uFFFDx\uFFFD\u20ac"sv},
        {"cut short by the end, two bytes", "a\xc3"sv, u"a\uFFFD"sv},
        {"cut short by the end, three bytes", "a\xe2\x82"sv, u"a\uFFFD"sv},
        {"cut short by the end, four bytes", "a\xf0\x9d\x84"sv, u"a\uFFFD"sv},
    };
    for (const auto& c : cases) {
        const std::u16string actual = ToUtf16(c.bytes);
        EXPECT_EQ(actual, c.expected) << c.what << ": gave " << Units(actual);
    }
}

// Only the unpaired unit is replaced: in D800 D834 DD1E the first becomes ef bf bd, and the pair
// after it still encodes as four bytes.
TEST(Text, Utf16ToUtf8) {
    const struct {
        const char* what;
        std::u16string_view units;
        std::string_view expected;
    } cases[] = {
        {"empty", u""sv, ""sv},
        {"one of each length", u"a\u00e9\u20ac\U0001D11E"sv,
         "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"sv},
        {"a NUL inside the text", u"a\0b"sv, "a\0b"sv},
        {"a high surrogate at the end", u"a\xD800"sv, "a\xef\xbf\xbd"sv},
        {"a low surrogate alone",
         u"\xDC00"
         u"b"sv,
         "\xef\xbf\xbd"
         "b"sv},
        {"a pair in the wrong order", u"\xDC00\xD800"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"a high surrogate before a pair", u"\xD800\xD834\xDD1E"sv,
         "\xef\xbf\xbd\xf0\x9d\x84\x9e"sv},
    };
    for (const auto& c : cases) {
        const std::string actual = ToUtf8(c.units);
        EXPECT_EQ(actual, c.expected) << c.what << ": gave " << Units(actual);
    }
}

TEST(Text, EveryCharacterSurvivesTheRoundTrip) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogate code points are not characters; alone they would come back as U+FFFD and fail
        // the comparison.
        if (tolva::IsHighSurrogate(c) || tolva::IsLowSurrogate(c)) {
            continue;
        }
        std::u16string units;
        tolva::AppendUtf16(units, c);
        const std::string bytes = ToUtf8(units);
        const size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        ASSERT_EQ(bytes.size(), length) << "U+" << std::hex << static_cast<uint32_t>(c);
        ASSERT_EQ(ToUtf16(bytes), units) << "U+" << std::hex << static_cast<uint32_t>(c);
    }
}

TEST(Text, DecodingATerminatedTextStopsAtItsEnd) {
    // Exactly as long as the literal: ASan reports any read past the terminator.
    const char cut[] = "\xe2\x82";
    size_t used = 0;
    // With SIZE_MAX as the limit, only the terminator can stop the decoder: it is no continuation
    // byte, so e2 82 is consumed as two bytes and the zero is left unread.
    EXPECT_EQ(DecodeUtf8(cut, SIZE_MAX, used), tolva::kReplacementCharacter);
    EXPECT_EQ(used, 2u);
    // The terminator itself decodes as an ordinary one-byte character.
    EXPECT_EQ(DecodeUtf8(cut + 2, SIZE_MAX, used), U'\0');
    EXPECT_EQ(used, 1u);
}

}  // namespace
