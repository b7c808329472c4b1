// The class factory and the factory table.
#pragma once

#include <atomic>
#include <cstdint>

#include "tolva/com.h"
#include "tolva/kit/unknown.h"

// Makes one object: its non-delegating unknown holding one reference, or null with *hr set
// to the failure.
using CreateInstanceFn = scombase::CUnknown* (*)(IUnknown* outer, HRESULT* hr);

struct FactoryTemplate {
    const char16_t* name;  // carried, never read
    const CLSID* clsid;
    CreateInstanceFn create;
};

// Library-wide count changed only by LockServer; nothing reads it.
extern std::atomic<int32_t> g_nServerLocks;

// No virtual destructor: its table is exactly IClassFactory's.
class CFactory final : public IClassFactory {
  public:
    explicit CFactory(const FactoryTemplate* row) : m_pTemplate(row) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(int32_t lock) override;

  private:
    std::atomic<uint32_t> m_nRefCount{1};  // the creator's reference
    const FactoryTemplate* m_pTemplate;    // not owned
};

// DllGetClassObject over a given table.
HRESULT GetClassObjectFrom(const FactoryTemplate* table, int32_t rows, REFCLSID clsid, REFIID iid,
                           void** object);
