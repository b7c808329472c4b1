// The host utility library as the converter uses it: logging (WriteLog, WriteLogEx from
// tolva/tolva_log.h) and the two directory look-ups.
#pragma once

#include <string>

#include "tolva/records.h"
#include "tolva/tolva_log.h"

namespace host {

// Directory texts are fetched into zeroed buffers with one character less as the capacity, so
// they are always terminated.
inline std::u16string ConfigDirectory() {
    char16_t buffer[kPathChars] = {};
    GetConfigDirectory(buffer, static_cast<int32_t>(kPathChars - 1));
    return buffer;
}

inline std::u16string PluginRootDirectory() {
    char16_t buffer[kPathChars] = {};
    GetPluginRootDirectory(buffer, static_cast<int32_t>(kPathChars - 1));
    return buffer;
}

}  // namespace host
