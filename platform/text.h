// UTF-16 at every interface, UTF-8 only where the operating system is called. The converter
// is the host kit's, so the module, the plug-ins and the hosts read text the same way.
#pragma once

#include <cstddef>

#include "tolva/kit/text.h"

namespace plat {

using tolva_kit::ToUtf16;
using tolva_kit::ToUtf8;

// Length of a NUL-terminated wide text, reading at most max characters.
inline size_t BoundedLength(const char16_t* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace plat
