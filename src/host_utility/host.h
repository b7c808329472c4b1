// The host utility library as the converter uses it: logging (WriteLog, WriteLogEx from
// tolva/tolva_log.h) and the two directory look-ups.
#pragma once

#include <string>

#include "tolva/tolva_log.h"

namespace host {

// Directory texts are fetched into zeroed 512-character buffers with capacity 511, so they are
// always terminated.
inline constexpr int kPathChars = 512;

inline std::u16string ConfigDirectory() {
    char16_t buffer[kPathChars] = {};
    GetConfigDirectory(buffer, kPathChars - 1);
    return buffer;
}

inline std::u16string PluginRootDirectory() {
    char16_t buffer[kPathChars] = {};
    GetPluginRootDirectory(buffer, kPathChars - 1);
    return buffer;
}

}  // namespace host
