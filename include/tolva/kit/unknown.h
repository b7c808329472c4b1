// Tolva host kit: the reference-counted base of every COM object, with aggregation: the
// converter's own, and a host's sources and samples (see sample.h for the shared layout).
// Objects on it make no call through a type they do not have, so a host may build them with
// UndefinedBehaviorSanitizer's vptr check on. The IUnknown that the base answers for
// IID_IUnknown is the non-delegating unknown (same slots, not a C++ IUnknown), as COM has it:
// a caller built with that check reports its calls through it.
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

    // The controlling unknown: the outer object's IUnknown when aggregated, else this object's
    // own non-delegating unknown seen as an IUnknown (same slots, unrelated C++ type). Call the
    // Owner* operations below rather than calling through it: a call through the non-delegating
    // unknown typed as IUnknown is what UBSan's vptr check reports.
    IUnknown* GetOwner() const { return m_pOuterUnknown; }

    // The controlling unknown's three operations, each reaching the non-delegating ones as
    // what they are when the object controls itself.
    HRESULT OwnerQueryInterface(REFIID iid, void** object) {
        return Aggregated() ? m_pOuterUnknown->QueryInterface(iid, object)
                            : NonDelegatingQueryInterface(iid, object);
    }
    uint32_t OwnerAddRef() {
        return Aggregated() ? m_pOuterUnknown->AddRef() : NonDelegatingAddRef();
    }
    uint32_t OwnerRelease() {
        return Aggregated() ? m_pOuterUnknown->Release() : NonDelegatingRelease();
    }

  private:
    bool Aggregated() const {
        return m_pOuterUnknown !=
               reinterpret_cast<const IUnknown*>(static_cast<const INonDelegatingUnknown*>(this));
    }

    IUnknown* m_pOuterUnknown;  // not counted
    std::atomic<uint32_t> m_nRefCount{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);

// Hands out one interface of an object: stores it and adds a reference through it (so an
// aggregated object counts the reference against its outer object).
HRESULT GetInterface(IUnknown* iface, void** object);

// One public interface of Object whose IUnknown slots forward to Object's controlling unknown.
// A class derives from CUnknown first, then from one of these per interface. The forwarders
// are final overriders here, beside the interface's own table: declared in Object, the Itanium
// ABI would give each of them an entry in Object's primary table, ahead of Object's own
// operations, and so move every primary slot that a consumer calls.
template <class Object, class Interface>
class DelegatingUnknown : public Interface {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) final {
        return Self()->OwnerQueryInterface(iid, object);
    }
    uint32_t AddRef() final { return Self()->OwnerAddRef(); }
    uint32_t Release() final { return Self()->OwnerRelease(); }

  private:
    Object* Self() { return static_cast<Object*>(this); }
};

}  // namespace scombase
