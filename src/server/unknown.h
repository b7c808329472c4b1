// The reference-counted base of every COM object of the converter, with aggregation.
#pragma once

#include <atomic>
#include <cstdint>

#include "tolva/com.h"

namespace scombase {

// IUnknown whose operations never delegate; same slots as IUnknown, so a pointer to it can be
// handed out and called as the object's IUnknown.
struct INonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
    virtual uint32_t NonDelegatingAddRef() = 0;
    virtual uint32_t NonDelegatingRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown {
  public:
    // outer: the controlling unknown when aggregated, else null (the object controls itself).
    explicit CUnknown(IUnknown* outer);
    virtual ~CUnknown() = default;
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
    uint32_t NonDelegatingAddRef() override;
    uint32_t NonDelegatingRelease() override;

    IUnknown* GetOwner() const { return m_pOuterUnknown; }

  private:
    IUnknown* m_pOuterUnknown;  // not counted
    std::atomic<uint32_t> m_nRefCount{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);

// Hands out one interface of an object: stores it and adds a reference through it (so an
// aggregated object counts the reference against its outer object).
HRESULT GetInterface(IUnknown* iface, void** object);

// The delegating IUnknown of every public interface: one final overrider for all of a
// class's interfaces, each forwarding to the controlling unknown. Layout: the CUnknown part,
// then the interfaces in the order given.
template <class... Interfaces>
class ComObject : public CUnknown, public Interfaces... {
  public:
    explicit ComObject(IUnknown* outer) : CUnknown(outer) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return GetOwner()->QueryInterface(iid, object);
    }
    uint32_t AddRef() override { return GetOwner()->AddRef(); }
    uint32_t Release() override { return GetOwner()->Release(); }
};

}  // namespace scombase
