#include "converter_module.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tolva_convert {

namespace {

constexpr const char* kModuleName = "Tolva_MultiStreamConverter.so";

std::filesystem::path ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::string LocateModule(const std::string& option) {
    if (!option.empty()) {
        return option;
    }
    if (const char* variable = std::getenv("TOLVA_MODULE"); variable != nullptr && *variable) {
        return variable;
    }
    const std::filesystem::path folder = ExecutableFolder();
    // <build>/bin and <build>/lib; <prefix>/bin and <prefix>/lib/tolva, also when the
    // installation has moved; the module where the Tolva built with is installed.
    for (const std::filesystem::path& candidate :
         {folder.parent_path() / "lib" / kModuleName,
          folder.parent_path() / "lib" / "tolva" / kModuleName,
          std::filesystem::path(TOLVA_CONVERT_DEFAULT_MODULE), folder / kModuleName}) {
        if (!folder.empty() && access(candidate.c_str(), R_OK) == 0) {
            return candidate.string();
        }
    }
    return kModuleName;  // dlopen searches the library path for a bare name
}

}  // namespace tolva_convert
