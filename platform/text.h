// UTF-16 at every interface, UTF-8 only where the operating system is called, converted by the
// one converter that the plug-ins and the hosts use too.
#pragma once

#include "tolva/text.h"

namespace plat {

using tolva::BoundedLength;
using tolva::ToUtf16;
using tolva::ToUtf8;

}  // namespace plat
