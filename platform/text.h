// UTF-16 at every interface, UTF-8 only where the operating system is called.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

// Length of a NUL-terminated wide text, reading at most max characters.
inline size_t BoundedLength(const char16_t* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace plat
