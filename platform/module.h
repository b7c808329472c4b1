// Dynamic loading with the Windows names: LoadLibraryW is dlopen of the UTF-8 name, where a
// bare name ending in ".dll" loads the same name ending in ".so" instead.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

using HMODULE = void*;

HMODULE LoadLibraryW(const char16_t* name);
void* GetProcAddress(HMODULE module, const char* name);
void FreeLibrary(HMODULE module);

// The file name dlopen receives for a LoadLibraryW name.
std::string LibraryFileName(const char16_t* name);

// A module handle logged with "0x%08x" is passed as its low 32 bits.
inline uint32_t HandleLow32(HMODULE module) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
}

}  // namespace plat
