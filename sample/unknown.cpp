/*
 * Reference counting and interface lookup for an object that may be part of an outer one. With no
 * outer object, the constructor points m_pOuterUnknown at the object's own non-delegating
 * interface, so calls through that pointer arrive at the methods here; the cast relies on both
 * interfaces having the same method order.
 */
#include "tolva/kit/unknown.h"

namespace scombase {

namespace {
// Apart from the final release, a count below 1 is never reported.
uint32_t Reported(uint32_t count) {
    return count < 2 ? 1 : count;
}
}  // namespace

CUnknown::CUnknown(IUnknown* outer)
    : m_pOuterUnknown(outer != nullptr ? outer
                                       : reinterpret_cast<IUnknown*>(
                                             static_cast<INonDelegatingUnknown*>(this))) {}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

uint32_t CUnknown::NonDelegatingAddRef() {
    m_nRefCount.fetch_add(1);
    return Reported(m_nRefCount.load());
}

uint32_t CUnknown::NonDelegatingRelease() {
    // fetch_sub gives the count before the subtraction, so just one caller can see it reach 0:
    // from 2, the first release gets 1 and the second gets 0 and deletes.
    const uint32_t count = m_nRefCount.fetch_sub(1) - 1;
    if (count == 0) {
        // Keeps a re-entrant AddRef/Release from the destructor from deleting twice.
        m_nRefCount.store(1);
        delete this;
        return 0;
    }
    return Reported(count);
}

HRESULT GetInterface(IUnknown* iface, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = iface;
    iface->AddRef();
    return S_OK;
}

}  // namespace scombase
