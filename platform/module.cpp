#include "platform/module.h"

#include <dlfcn.h>
#include <strings.h>

#include "platform/text.h"

namespace plat {

std::string LibraryFileName(const char16_t* name) {
    std::string file = ToUtf8(name);
    const bool bare = file.find('/') == std::string::npos;
    if (bare && file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".dll") == 0) {
        file.replace(file.size() - 4, 4, ".so");
    }
    return file;
}

namespace {
// The folder of the object that holds this code (the converter module, or a test binary).
std::string OwnDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryFileName), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

HMODULE LoadLibraryW(const char16_t* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const std::string file = LibraryFileName(name);
    HMODULE module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr && file.find('/') == std::string::npos) {
        // A bare name is also looked for beside this module. RUNPATH $ORIGIN does that too,
        // but not when a sanitizer's dlopen interceptor stands in as the caller.
        const std::string beside = OwnDirectory();
        if (!beside.empty()) {
            module = dlopen((beside + file).c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    return module;
}

void* GetProcAddress(HMODULE module, const char* name) {
    return module == nullptr ? nullptr : dlsym(module, name);
}

void FreeLibrary(HMODULE module) {
    if (module != nullptr) {
        dlclose(module);
    }
}

}  // namespace plat
