/*
 * Formats a printf-style wide format string into a UTF-16 line of limited length. FormatWide
 * copies literal text and passes each percent sequence to ParseDirective, which only reads the
 * format; it then fetches any star arguments and calls PutConversion, which takes one argument and
 * picks the writer for its type. The integer, float, character and string writers end in
 * PutPadded, where the width is applied. All of them append to one LineWriter and draw on one
 * Args, so arguments must be fetched strictly in format order and with the right type, or later
 * ones are misread.
 */
#include "log_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "tolva/text.h"

namespace tolva::log {
namespace {

// Appends up to the line limit; everything past it is dropped and the line marked full.
class LineWriter {
  public:
    bool Full() const { return m_full; }

    void Put(char16_t c) { Put(std::u16string_view(&c, 1)); }

    void Put(std::u16string_view text) {
        const std::size_t n = Take(text.size());
        m_out.append(text.substr(0, n));
    }

    void PutAscii(std::string_view text) {
        const std::size_t n = Take(text.size());
        for (std::size_t i = 0; i < n; ++i) {
            // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended
            // into a different code unit.
            m_out.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
        }
    }

    void Fill(char16_t c, std::size_t count) { m_out.append(Take(count), c); }

    // Moves the buffer out, so it is the last call on a writer. Only a full line is trimmed: a
    // lone high surrogate that ends a shorter line came from the input and stays.
    std::u16string Finish() {
        // A cut may have split a surrogate pair; a lone half is worse than a shorter line.
        if (m_full && !m_out.empty() && IsHighSurrogate(m_out.back())) {
            m_out.pop_back();
        }
        return std::move(m_out);
    }

  private:
    // Each append asks here first, so m_out never exceeds the limit and the subtraction cannot
    // wrap. With 10 units of room, asking for 9 grants 9, while asking for 10 or 50 grants 10 and
    // marks the line full.
    std::size_t Take(std::size_t wanted) {
        const std::size_t room = kMaxLineLength - m_out.size();
        if (wanted >= room) {
            // Reaching the limit exactly counts as full too: nothing more can follow.
            m_full = true;
            return room;
        }
        return wanted;
    }

    std::u16string m_out;
    bool m_full = false;
};

enum class Length { kNone, kHH, kH, kL, kLL, kBigL, kI, kI32, kI64, kW, kZ, kJ, kT };

// What one percent sequence asks for. Star width and precision are only flagged during parsing;
// FormatWide fills in their values later, once the conversion is known to be valid.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    std::size_t width = 0;
    bool width_star = false;
    int precision = -1;  // -1: none
    bool precision_star = false;
    Length length = Length::kNone;
    char16_t conversion = 0;
};

// va_list is an array type on some ABIs; wrapping it makes passing by reference portable.
struct Args {
    va_list list;
};

// The terminator is not part of the searched text, so a format that ends in the middle of a
// directive also counts as unknown.
bool IsKnownConversion(char16_t c) {
    return std::u16string_view(u"diuoxXcCsSfFeEgGaAp").find(c) != std::u16string_view::npos;
}

// Width and precision never need to exceed the line limit, and clamping keeps them in range.
std::size_t ClampCount(std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxLineLength));
}

const char16_t* ParseCount(const char16_t* p, std::size_t& value) {
    std::uint64_t n = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        // Clamping after each digit keeps n at 65536 or less, so the next step cannot overflow
        // however many digits follow.
        n = std::min<std::uint64_t>(n * 10 + (*p - u'0'), kMaxLineLength);
    }
    value = ClampCount(n);
    return p;
}

// Reads flags, width, precision, length and conversion; consumes no argument.
const char16_t* ParseDirective(const char16_t* p, Directive& directive) {
    for (;; ++p) {
        if (*p == u'-') {
            directive.left = true;
        } else if (*p == u'+') {
            directive.plus = true;
        } else if (*p == u' ') {
            directive.space = true;
        } else if (*p == u'#') {
            directive.alt = true;
        } else if (*p == u'0') {
            // Zeros before the width are taken as flags, so "%08x" sets zero and leaves 8 as the
            // width.
            directive.zero = true;
        } else {
            break;
        }
    }
    if (*p == u'*') {
        directive.width_star = true;
        ++p;
    } else {
        p = ParseCount(p, directive.width);
    }
    if (*p == u'.') {
        ++p;
        if (*p == u'*') {
            directive.precision_star = true;
            ++p;
        } else {
            // A point with no digits after it means precision 0, not "none": ParseCount then
            // consumes nothing and yields 0.
            std::size_t precision = 0;
            p = ParseCount(p, precision);
            directive.precision = static_cast<int>(precision);
        }
    }
    switch (*p) {
        case u'h':
            directive.length = p[1] == u'h' ? Length::kHH : Length::kH;
            p += p[1] == u'h' ? 2 : 1;
            break;
        case u'l':
            directive.length = p[1] == u'l' ? Length::kLL : Length::kL;
            p += p[1] == u'l' ? 2 : 1;
            break;
        case u'L':
            directive.length = Length::kBigL;
            ++p;
            break;
        case u'w':
            directive.length = Length::kW;
            ++p;
            break;
        case u'z':
            directive.length = Length::kZ;
            ++p;
            break;
        case u'j':
            directive.length = Length::kJ;
            ++p;
            break;
        case u't':
            directive.length = Length::kT;
            ++p;
            break;
        case u'I':
            // p[2] is read only after p[1] has matched, so the look-ahead never passes the
            // terminator.
            if (p[1] == u'6' && p[2] == u'4') {
                directive.length = Length::kI64;
                p += 3;
            } else if (p[1] == u'3' && p[2] == u'2') {
                directive.length = Length::kI32;
                p += 3;
            } else {
                directive.length = Length::kI;
                ++p;
            }
            break;
        default:
            break;
    }
    // The returned pointer stays on the conversion character, which may be the terminator.
    // FormatWide checks for that before it steps on.
    directive.conversion = *p;
    return p;
}

// Decides how much va_arg reads, so it must agree with what callers pass. kL is absent, which
// makes "%ld" read an int, while a bare "I" counts as 64-bit.
bool Is64Bit(Length length) {
    switch (length) {
        case Length::kLL:
        case Length::kI64:
        case Length::kI:
        case Length::kZ:
        case Length::kJ:
        case Length::kT:
            return true;
        default:
            return false;
    }
}

// Narrow: "%hs", "%S", "%hc", "%C"; "l" and "w" always mean wide.
bool IsNarrow(const Directive& directive) {
    if (directive.length == Length::kH) {
        return true;
    }
    if (directive.length == Length::kL || directive.length == Length::kW) {
        return false;
    }
    return directive.conversion == u'S' || directive.conversion == u'C';
}

// The sign or prefix comes separately as head so that zero padding can go between it and the
// digits: "%06d" of -42 has head "-", body "42" and pad 3, giving "-00042". Left alignment wins
// over the zero flag.
template <class Text>
void PutPadded(LineWriter& out, const Directive& directive, std::string_view head, Text body,
               bool zero_allowed) {
    const std::size_t length = head.size() + body.size();
    const std::size_t pad = directive.width > length ? directive.width - length : 0;
    if (directive.left) {
        out.PutAscii(head);
        out.Put(body);
        out.Fill(u' ', pad);
    } else if (directive.zero && zero_allowed) {
        out.PutAscii(head);
        out.Fill(u'0', pad);
        out.Put(body);
    } else {
        out.Fill(u' ', pad);
        out.PutAscii(head);
        out.Put(body);
    }
}

// Widens ASCII text and forwards it to the template above. Passing a u16string_view is what
// selects the template; a std::string_view would choose this overload again.
void PutPadded(LineWriter& out, const Directive& directive, std::string_view head,
               std::string_view body, bool zero_allowed) {
    std::u16string wide(body.begin(), body.end());
    PutPadded(out, directive, head, std::u16string_view(wide), zero_allowed);
}

// Takes the sign apart from the magnitude, so the most negative 64-bit value needs no special
// case.
void PutInteger(LineWriter& out, const Directive& directive, std::uint64_t magnitude, bool negative,
                bool is_signed) {
    unsigned base = 10;
    const char* digit_set = "0123456789abcdef";
    switch (directive.conversion) {
        case u'o':
            base = 8;
            break;
        case u'x':
            base = 16;
            break;
        case u'X':
        case u'p':
            base = 16;
            digit_set = "0123456789ABCDEF";
            break;
        default:
            break;
    }
    // The longest result is a 64-bit value in octal, which takes 22 digits.
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* begin = end;
    // Digits come out lowest first, so they are written backwards from the end of the buffer. Zero
    // produces none, and the minimum digit count below supplies its "0".
    for (std::uint64_t v = magnitude; v != 0; v /= base) {
        *--begin = digit_set[v % base];
    }
    std::string digits(begin, end);
    // Precision is the minimum digit count; "%.0d" of zero prints no digits at all.
    const std::size_t min_digits =
        directive.precision < 0 ? 1 : static_cast<std::size_t>(directive.precision);
    if (digits.size() < min_digits) {
        digits.insert(0, min_digits - digits.size(), '0');
    }
    std::string head;
    if (negative) {
        head = "-";
    } else if (is_signed && directive.plus) {
        head = "+";
    } else if (is_signed && directive.space) {
        head = " ";
    }
    // Runs after the precision has been applied, because zeros added there already satisfy the
    // octal form: 8 gives "010" with both "%#o" and "%#.3o".
    if (directive.alt && directive.conversion == u'o' &&
        (digits.empty() || digits.front() != '0')) {
        digits.insert(0, 1, '0');
    } else if (directive.alt && magnitude != 0 && directive.conversion == u'x') {
        head += "0x";
    } else if (directive.alt && magnitude != 0 && directive.conversion == u'X') {
        head += "0X";
    }
    // An explicit precision switches the zero flag off, so "%08.3d" of 5 gives five spaces and
    // "005".
    PutPadded(out, directive, head, std::string_view(digits), directive.precision < 0);
}

// Tries a stack buffer first and repeats the conversion in a large one only when that fails. If
// the second try fails too, the result is empty. to_chars writes no terminator, so the length
// comes from result.ptr.
template <class T, class... Extra>
std::string ToChars(T value, Extra... extra) {
    char small[256];
    auto result = std::to_chars(small, small + sizeof small, value, extra...);
    if (result.ec == std::errc()) {
        return std::string(small, result.ptr);
    }
    // Only a huge value in fixed notation or a huge precision gets here: the widest long
    // double has under 5000 integer digits, and precision is clamped to the line limit.
    std::string large(5000 + kMaxLineLength, '\0');
    result = std::to_chars(large.data(), large.data() + large.size(), value, extra...);
    large.resize(result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - large.data())
                                          : 0);
    return large;
}

// Keeps '#' semantics: a decimal point even when no digit follows it.
void EnsurePoint(std::string& text, char exponent_mark) {
    // An exponent mark of 0 means the text has no exponent. Otherwise the point goes before the
    // mark, so "%#.0e" of 1 gives "1.e+00".
    const std::size_t mantissa_end = exponent_mark ? text.find(exponent_mark) : std::string::npos;
    const std::size_t end = mantissa_end == std::string::npos ? text.size() : mantissa_end;
    if (text.find('.') >= end) {
        text.insert(end, 1, '.');
    }
}

// "%g": scientific if the exponent is below -4 or not below the precision, fixed otherwise;
// without '#' trailing zeros and a bare point go.
template <class T>
std::string FormatGeneral(T magnitude, int precision, bool alt) {
    const int significant = precision == 0 ? 1 : precision;
    // The exponent is read from the rounded scientific text, not computed from the value, because
    // rounding can raise it: 999999.9 with six digits becomes 1.00000e+06 and so stays scientific.
    std::string text = ToChars(magnitude, std::chars_format::scientific, significant - 1);
    const std::size_t mark = text.find('e');
    int exponent = 0;
    if (mark != std::string::npos) {
        const char* first = text.data() + mark + 1;
        // std::from_chars accepts a minus sign but not a plus sign.
        if (*first == '+') {
            ++first;
        }
        std::from_chars(first, text.data() + text.size(), exponent);
    }
    if (exponent >= -4 && exponent < significant) {
        // Converts significant digits into decimals: 123.456 has exponent 2, so precision 6 leaves
        // 6 - 1 - 2 = 3 decimals.
        text = ToChars(magnitude, std::chars_format::fixed, significant - 1 - exponent);
    }
    const std::size_t exponent_at = text.find('e');
    const std::size_t end = exponent_at == std::string::npos ? text.size() : exponent_at;
    if (alt) {
        EnsurePoint(text, 'e');
    } else if (text.find('.') < end) {
        std::size_t cut = end;
        while (text[cut - 1] == '0') {
            --cut;
        }
        if (text[cut - 1] == '.') {
            --cut;
        }
        text.erase(cut, end - cut);
    }
    return text;
}

// Writes the magnitude only and keeps the sign in head, so that zero padding lands after the sign.
template <class T>
void PutFloat(LineWriter& out, const Directive& directive, T value) {
    const bool upper = directive.conversion >= u'A' && directive.conversion <= u'Z';
    const char conversion =
        static_cast<char>(upper ? directive.conversion + 32 : directive.conversion);
    std::string head;
    // signbit also catches negative zero, which a comparison with 0 would miss; -0.0 prints as
    // "-0.000000" with "%f".
    if (std::signbit(value)) {
        head = "-";
    } else if (directive.plus) {
        head = "+";
    } else if (directive.space) {
        head = " ";
    }
    const bool finite = std::isfinite(value);
    std::string body;
    if (!finite) {
        body = std::isnan(value) ? "nan" : "inf";
    } else {
        const T magnitude = std::fabs(value);
        const int precision = directive.precision < 0 ? 6 : directive.precision;
        switch (conversion) {
            case 'f':
                body = ToChars(magnitude, std::chars_format::fixed, precision);
                if (directive.alt) {
                    EnsurePoint(body, 0);
                }
                break;
            case 'e':
                body = ToChars(magnitude, std::chars_format::scientific, precision);
                if (directive.alt) {
                    EnsurePoint(body, 'e');
                }
                break;
            case 'g':
                body = FormatGeneral(magnitude, precision, directive.alt);
                break;
            default:  // 'a': shortest exact form unless a precision is given
                body = directive.precision < 0
                           ? ToChars(magnitude, std::chars_format::hex)
                           : ToChars(magnitude, std::chars_format::hex, directive.precision);
                if (directive.alt) {
                    EnsurePoint(body, 'p');
                }
                // to_chars writes hex floats without a prefix. It goes into head, after any sign,
                // so zero padding falls between "0x" and the digits.
                head += "0x";
                break;
        }
    }
    // Done last, so it also covers the prefix, the exponent mark, "nan" and "inf": "0x1.8p+1"
    // becomes "0X1.8P+1".
    if (upper) {
        for (std::string* part : {&head, &body}) {
            std::transform(part->begin(), part->end(), part->begin(), [](char c) {
                return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
            });
        }
    }
    // Infinity and NaN are padded with spaces even under the zero flag: "%05f" of infinity gives
    // two spaces and "inf".
    PutPadded(out, directive, head, std::string_view(body), finite);
}

// Strings are read no further than the precision or the line limit: past that nothing can be
// printed, and with a precision the text need not be terminated.
std::size_t ScanLimit(const Directive& directive) {
    return directive.precision >= 0 ? static_cast<std::size_t>(directive.precision)
                                    : kMaxLineLength + 1;
}

void PutWideString(LineWriter& out, const Directive& directive, const char16_t* text) {
    const std::size_t limit = ScanLimit(directive);
    std::u16string_view shown = u"(null)";
    if (text) {
        std::size_t n = 0;
        // The limit is tested before the character is read, so with precision 0 the text is not
        // touched at all.
        while (n < limit && text[n] != 0) {
            ++n;
        }
        shown = std::u16string_view(text, n);
    }
    // The precision cuts the null placeholder too: "%.3s" of a null pointer prints "(nu".
    PutPadded(out, directive, {}, shown.substr(0, limit), true);
}

// The precision counts UTF-16 units of the result, not bytes of the UTF-8 input.
void PutNarrowString(LineWriter& out, const Directive& directive, const char* text) {
    const std::size_t limit = ScanLimit(directive);
    std::u16string shown = u"(null)";
    if (text) {
        // Decoded one character at a time, so no byte past the last one shown is read.
        shown.clear();
        std::size_t i = 0;
        while (shown.size() < limit && text[i] != 0) {
            std::size_t used = 0;
            // The length is unknown, so no bound is given. The terminator still ends the decoding,
            // as a zero byte is never a valid continuation byte.
            const char32_t c = DecodeUtf8(text + i, SIZE_MAX, used);
            // A character beyond U+FFFF needs two units. If only one is left it is dropped whole,
            // so "%.1hs" of U+1F600 prints nothing.
            if (shown.size() + (c >= 0x10000 ? 2 : 1) > limit) {
                break;
            }
            AppendUtf16(shown, c);
            i += used;
        }
    }
    PutPadded(out, directive, {}, std::u16string_view(shown).substr(0, limit), true);
}

// Each path reads exactly one argument. The default case takes whatever remains as floating point,
// so a letter added to IsKnownConversion needs its own case here or its argument is read as a
// double.
void PutConversion(LineWriter& out, const Directive& directive, Args& args) {
    switch (directive.conversion) {
        case u'd':
        case u'i': {
            std::int64_t v = 0;
            // NOLINTNEXTLINE(bugprone-branch-clone): the branches read different types
            if (Is64Bit(directive.length)) {
                v = va_arg(args.list, long long);
            } else if (directive.length == Length::kHH) {
                // NOLINTNEXTLINE(bugprone-signed-char-misuse): %hhd is a signed char
                v = static_cast<signed char>(va_arg(args.list, int));
            } else if (directive.length == Length::kH) {
                // Small integers are promoted to int when passed through "...", so they are read
                // as int and then cut: 65535 with "%hd" gives -1.
                v = static_cast<short>(va_arg(args.list, int));
            } else {
                v = va_arg(args.list, int);
            }
            // Negating in unsigned arithmetic avoids signed overflow for the most negative value,
            // whose magnitude of 2^63 does not fit in int64_t.
            const std::uint64_t magnitude =
                v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            PutInteger(out, directive, magnitude, v < 0, true);
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            std::uint64_t v = 0;
            // NOLINTNEXTLINE(bugprone-branch-clone): the branches read different types
            if (Is64Bit(directive.length)) {
                v = va_arg(args.list, unsigned long long);
            } else if (directive.length == Length::kHH) {
                v = static_cast<unsigned char>(va_arg(args.list, unsigned));
            } else if (directive.length == Length::kH) {
                v = static_cast<unsigned short>(va_arg(args.list, unsigned));
            } else {
                v = va_arg(args.list, unsigned);
            }
            PutInteger(out, directive, v, false, false);
            break;
        }
        case u'p': {
            // Windows style: every hex digit of the pointer, upper case, no prefix.
            Directive pointer = directive;
            // Two digits per byte, so a null pointer on a 64-bit build prints sixteen zeros.
            pointer.precision = static_cast<int>(sizeof(void*) * 2);
            pointer.alt = false;
            const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args.list, void*));
            PutInteger(out, pointer, v, false, false);
            break;
        }
        case u'c':
        case u'C': {
            const int v = va_arg(args.list, int);
            char16_t c = static_cast<char16_t>(v);
            if (IsNarrow(directive)) {
                const auto byte = static_cast<unsigned char>(v);
                // A single byte of 0x80 or above is not a complete UTF-8 character, so the
                // replacement character stands in for it.
                c = byte < 0x80 ? byte : static_cast<char16_t>(kReplacementCharacter);
            }
            PutPadded(out, directive, {}, std::u16string_view(&c, 1), true);
            break;
        }
        case u's':
        case u'S':
            if (IsNarrow(directive)) {
                PutNarrowString(out, directive, va_arg(args.list, const char*));
            } else {
                PutWideString(out, directive, va_arg(args.list, const char16_t*));
            }
            break;
        default:  // the floating conversions
            if (directive.length == Length::kBigL) {
                PutFloat(out, directive, va_arg(args.list, long double));
            } else {
                // A float argument arrives here as a double too, through the default argument
                // promotions.
                PutFloat(out, directive, va_arg(args.list, double));
            }
            break;
    }
}

}  // namespace

std::u16string FormatWide(const char16_t* format, va_list args) {
    LineWriter out;
    if (!format) {
        return out.Finish();
    }
    Args own;
    va_copy(own.list, args);
    const char16_t* p = format;
    // Stops as soon as the line is full, so the remaining directives fetch no arguments.
    while (*p != 0 && !out.Full()) {
        if (*p != u'%') {
            const char16_t* run = p;
            while (*p != 0 && *p != u'%') {
                ++p;
            }
            out.Put(std::u16string_view(run, static_cast<std::size_t>(p - run)));
            continue;
        }
        // Only an adjacent pair is handled here. "%5%" goes through the parser, counts as unknown
        // and is copied as written.
        if (p[1] == u'%') {
            out.Put(u'%');
            p += 2;
            continue;
        }
        const char16_t* start = p;
        Directive directive;
        p = ParseDirective(p + 1, directive);
        if (!IsKnownConversion(directive.conversion)) {
            // The terminator must not be stepped over, or the loop would run past the format. A
            // format ending in "50%" therefore prints the percent sign and stops.
            if (*p != 0) {
                ++p;
            }
            out.Put(std::u16string_view(start, static_cast<std::size_t>(p - start)));
            continue;
        }
        ++p;
        // Star arguments come before the value, width first: "%*.*f" with 8, 2 and 3.14159 prints
        // four spaces and "3.14".
        if (directive.width_star) {
            const int width = va_arg(own.list, int);
            if (width < 0) {
                directive.left = true;
            }
            // A negative width means left alignment with its absolute value, so -6 acts like
            // "%-6". Widening before the negation keeps INT_MIN from overflowing.
            directive.width = ClampCount(width < 0 ? 0 - static_cast<std::uint64_t>(width)
                                                   : static_cast<std::uint64_t>(width));
        }
        if (directive.precision_star) {
            const int precision = va_arg(own.list, int);
            // A negative star precision counts as none given, so "%.*f" with -1 falls back to six
            // decimals.
            directive.precision = precision < 0 ? -1 : static_cast<int>(ClampCount(precision));
        }
        PutConversion(out, directive, own);
    }
    va_end(own.list);
    return out.Finish();
}

}  // namespace tolva::log
