// COMSupport.so's one export.

#include "comsupport/dll_info_config.h"

// context is ignored: the object lives in the caller's process whatever it asks for.
extern "C" __attribute__((visibility("default"))) HRESULT TolvaCreateInstance(
    REFCLSID clsid, IUnknown* outer, uint32_t /*context*/, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualGUID(clsid, CLSID_DllInfoConfig)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    comsupport::DllInfoConfig* config = nullptr;
    try {
        config = new comsupport::DllInfoConfig;  // its members allocate too
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    const HRESULT result = config->QueryInterface(iid, object);
    config->Release();
    return result;
}
