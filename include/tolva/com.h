// Tolva public headers: the COM basics that hosts and plug-ins share with the converter.
// Everything here is declared for Linux x86-64; nothing comes from a platform SDK.
#pragma once

#include <cstdint>
#include <cstring>

// 16-byte identifier, compared as 16 bytes.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
using HRESULT = int32_t;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// An interface is a table of pure virtual slots with no data and no virtual destructor,
// so slot N is the N-th vtable entry. IUnknown is slots 0 to 2.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;  // 0
    virtual uint32_t AddRef() = 0;                                  // 1
    virtual uint32_t Release() = 0;                                 // 2
};

struct IClassFactory : IUnknown {
    // outer: controlling unknown for aggregation, or null. With an outer unknown only
    // IID_IUnknown may be asked for (CLASS_E_NOAGGREGATION otherwise).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;  // 3
    virtual HRESULT LockServer(int32_t lock) = 0;                                    // 4
};
