// UTF-16 at every interface, UTF-8 only where the operating system is called, converted by the
// one converter that the plug-ins and the hosts use too.
#pragma once

#include <cstddef>

#include "tolva/text.h"

namespace plat {

using tolva::ToUtf16;
using tolva::ToUtf8;

// Length of a NUL-terminated wide text, reading at most max characters.
inline size_t BoundedLength(const char16_t* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace plat
