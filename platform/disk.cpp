/*
 * Finds the free space of the file system a path belongs to by probing upwards until statvfs
 * succeeds.
 */
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <string>

#include "platform/text.h"

namespace plat {

bool GetDiskFreeSpaceExW(const char16_t* path, uint64_t* freeBytesAvailable) {
    if (path == nullptr || path[0] == 0) {
        return false;
    }
    std::string probe = ToUtf8(path);
    struct statvfs fs {};
    // Any statvfs failure climbs a level, not just a missing path: "/a/b/" is tried next as "/a",
    // then as "/", and a relative "a/b" as "a", then as ".". A failing "/" or "." ends the walk
    // with false.
    while (statvfs(probe.c_str(), &fs) != 0) {
        while (probe.size() > 1 && probe.back() == '/') {
            probe.pop_back();
        }
        const size_t slash = probe.rfind('/');
        if (slash == std::string::npos) {
            if (probe == ".") {
                return false;
            }
            probe.assign(1, '.');
        } else if (slash == 0) {
            if (probe == "/") {
                return false;
            }
            probe.assign(1, '/');
        } else {
            probe.resize(slash);
        }
    }
    if (freeBytesAvailable != nullptr) {
        *freeBytesAvailable = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    return true;
}

}  // namespace plat
