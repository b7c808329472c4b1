/*
 * Turns a name into displayable text: ordinary characters pass through unchanged, while control
 * characters and malformed UTF-8 become backslash escapes. The name is decoded one character at a
 * time, but hex escapes are built from its original bytes, so malformed input stays visible
 * instead of collapsing into U+FFFD.
 */
#include "tolva/kit/shown_name.h"

#include <cstdio>

#include "tolva/text.h"

namespace tolva_kit {

namespace {

void AppendByteEscape(std::string* out, unsigned char byte) {
    // Four characters and the terminating null, as in \x07.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    *out += escaped;
}

// U+FFFD from bytes other than its own encoding: a malformed piece.
bool Malformed(char32_t c, std::string_view bytes) {
    return c == tolva::kReplacementCharacter && bytes != "\xEF\xBF\xBD";
}

}  // namespace

std::string ShownName(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    size_t at = 0;
    while (at < name.size()) {
        size_t used = 0;
        const char32_t c = tolva::DecodeUtf8(name.data() + at, name.size() - at, used);
        const std::string_view bytes = name.substr(at, used);
        at += used;
        if (c == U'\t') {
            shown += "\\t";
        } else if (c == U'\n') {
            shown += "\\n";
        } else if (c == U'\r') {
            shown += "\\r";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || Malformed(c, bytes)) {
            // One escape per byte, not per character: U+0085 arrives as C2 85 and shows as
            // \xc2\x85.
            for (const char byte : bytes) {
                AppendByteEscape(&shown, static_cast<unsigned char>(byte));
            }
        } else {
            shown += bytes;
        }
    }
    return shown;
}

std::string QuotedName(std::string_view name) {
    return "'" + ShownName(name) + "'";
}

}  // namespace tolva_kit
