// Tolva host kit: UTF-16 text, as every interface of the converter and its plug-ins takes it,
// and UTF-8, as the operating system does. Malformed input (a lone surrogate, a stray or
// truncated UTF-8 sequence, an encoded surrogate or a value past U+10FFFF) becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tolva_kit {

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

}  // namespace tolva_kit
