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

HMODULE LoadLibraryW(const char16_t* name) {
    if (name == nullptr) {
        return nullptr;
    }
    return dlopen(LibraryFileName(name).c_str(), RTLD_NOW | RTLD_LOCAL);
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
