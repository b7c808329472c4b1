/*
 * Finds a class in a factory table and makes its objects. GetClassObjectFrom wraps the matching
 * row in a CFactory, and CreateInstance then runs that row's create function. The factory keeps a
 * pointer into the table, so the table must outlive it.
 */
#include "server/factory.h"

#include <new>

std::atomic<int32_t> g_nServerLocks{0};

namespace {
bool IsFactoryInterface(REFIID iid) {
    return IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory);
}
}  // namespace

HRESULT CFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsFactoryInterface(iid)) {
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

uint32_t CFactory::AddRef() {
    return m_nRefCount.fetch_add(1) + 1;
}

uint32_t CFactory::Release() {
    // The count this decrement left: a second read could see other threads' releases.
    const uint32_t count = m_nRefCount.fetch_sub(1) - 1;
    if (count == 0) {
        delete this;
    }
    return count;
}

HRESULT CFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    // An outer object must first get the new object's own IUnknown, so aggregation is refused for
    // other interfaces.
    if (outer != nullptr && !IsEqualGUID(iid, IID_IUnknown)) {
        return CLASS_E_NOAGGREGATION;
    }
    HRESULT hr = S_OK;
    scombase::CUnknown* created = m_pTemplate->create(outer, &hr);
    if (hr < 0) {
        return hr;
    }
    hr = created->NonDelegatingQueryInterface(iid, object);
    // Drops the creation reference. After a successful query the caller's reference remains; after
    // a failed one this destroys the object.
    created->NonDelegatingRelease();
    return hr;
}

HRESULT CFactory::LockServer(int32_t lock) {
    if (lock != 0) {
        g_nServerLocks.fetch_add(1);
    } else {
        g_nServerLocks.fetch_sub(1);
    }
    return S_OK;
}

HRESULT GetClassObjectFrom(const FactoryTemplate* table, int32_t rows, REFCLSID clsid, REFIID iid,
                           void** object) {
    // Tested before the class, so an unsupported interface gives E_NOINTERFACE even for an unknown
    // class.
    if (!IsFactoryInterface(iid)) {
        return E_NOINTERFACE;
    }
    for (int32_t i = 0; i < rows; ++i) {
        if (IsEqualGUID(*table[i].clsid, clsid)) {
            if (object == nullptr) {
                return E_POINTER;
            }
            // The factory starts with a count of 1, which becomes the caller's reference.
            auto* factory = new (std::nothrow) CFactory(&table[i]);
            *object = static_cast<IClassFactory*>(factory);
            return factory != nullptr ? S_OK : E_OUTOFMEMORY;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
