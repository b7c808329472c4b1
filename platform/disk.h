// GetDiskFreeSpaceExW: statvfs on the path, or on its nearest existing ancestor when the path
// does not exist yet; reports the bytes available to an unprivileged caller.
#pragma once

#include <cstdint>

namespace plat {

bool GetDiskFreeSpaceExW(const char16_t* path, uint64_t* freeBytesAvailable);

}  // namespace plat
