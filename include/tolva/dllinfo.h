// Tolva public headers: the description-file reader, COMSupport.so.
//
// The converter loads COMSupport.so (beside itself or on the library path) for every
// plug-in search, creates an IDllInfoConfig through TolvaCreateInstance, loads the
// description file "Dll_Info_Config.xml" from the host's configuration directory and asks
// which plug-in libraries serve a codec or a container.
#pragma once

#include <cstdint>

#include "tolva/com.h"

inline constexpr CLSID CLSID_DllInfoConfig = {
    0x540A7D1C, 0x96D7, 0x49B9, {0x84, 0xFD, 0xA9, 0xE5, 0x1A, 0x56, 0xAD, 0xEA}};
inline constexpr IID IID_IDllInfoConfig = {
    0x03244199, 0xC5F1, 0x4DD1, {0xAA, 0xF4, 0xBD, 0x77, 0x04, 0xF6, 0x3D, 0x71}};

// Load modes passed to LoadConfig by the converter.
inline constexpr int32_t DLLINFO_LOAD_ENCODERS = 2;
inline constexpr int32_t DLLINFO_LOAD_MUXERS = 3;

struct DllInfoEntry {
    uint32_t dwFourcc;         // 0  the FourCC asked for; not read by the converter
    char16_t szFileName[260];  // 4  NUL-terminated, relative to "<plug-in root>/PlugIns/"
};
// A name may hold folders ("video/libenc.so"); one whose path leaves the plug-in folder is
// refused (IsPluginNameInsideFolder in tolva/kit/plugin_search.h).
static_assert(sizeof(DllInfoEntry) == 524);

struct IDllInfoConfig : IUnknown {
    virtual HRESULT LoadConfig(const char16_t* path, int32_t mode) = 0;  // 3
    // Slots 4 to 6 are the reader's own; the converter never calls them.
    virtual HRESULT Reserved4() = 0;  // 4
    virtual HRESULT Reserved5() = 0;  // 5
    virtual HRESULT Reserved6() = 0;  // 6
    // Libraries that serve a codec FourCC: an array of *count entries, or null. The array
    // stays valid until the object is released.
    virtual DllInfoEntry* GetEncoderDllNames(uint32_t fourcc, int32_t* count) = 0;  // 7
    // The one library that serves a container FourCC, or null.
    virtual DllInfoEntry* GetFileMuxDllNames(uint32_t fourcc, int32_t* count) = 0;  // 8
};

extern "C" {
HRESULT TolvaCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid,
                            void** object);
using PFN_TolvaCreateInstance = HRESULT (*)(REFCLSID clsid, IUnknown* outer, uint32_t context,
                                            REFIID iid, void** object);
}
