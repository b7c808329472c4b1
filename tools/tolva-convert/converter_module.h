// The converter module, loaded the way any host loads it: dlopen, DllGetClassObject, the
// class factory, and the two interfaces of a new converter.
#pragma once

#include <memory>
#include <string>

#include "tolva/converter.h"

namespace tolva_convert {

// Holds one reference to a COM interface.
template <typename T>
class ComRef {
  public:
    ComRef() = default;
    explicit ComRef(T* pointer) : m_pPointer(pointer) {}
    ~ComRef() { Reset(); }
    ComRef(ComRef&& other) noexcept : m_pPointer(other.m_pPointer) { other.m_pPointer = nullptr; }
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            Reset();
            m_pPointer = other.m_pPointer;
            other.m_pPointer = nullptr;
        }
        return *this;
    }
    T* get() const { return m_pPointer; }
    T* operator->() const { return m_pPointer; }
    explicit operator bool() const { return m_pPointer != nullptr; }
    void Reset() {
        if (m_pPointer != nullptr) {
            m_pPointer->Release();
            m_pPointer = nullptr;
        }
    }

  private:
    T* m_pPointer = nullptr;
};

struct Converter {
    ComRef<IMultiStreamMediaConverter> control;
    ComRef<IMultiStreamMediaParam> param;
};

class ConverterModule {
  public:
    // The module stays loaded for the life of the process: a converter's callback thread may
    // still run its code after the host has released the converter. Null with *error set.
    static std::unique_ptr<ConverterModule> Load(const std::string& path, std::string* error);

    // A new converter; false with *error set.
    bool Create(Converter* converter, std::string* error) const;

  private:
    explicit ConverterModule(PFN_DllGetClassObject getClassObject)
        : m_pfnGetClassObject(getClassObject) {}
    PFN_DllGetClassObject m_pfnGetClassObject;
};

// Where the module is: the --module option, else $TOLVA_MODULE, else the build's and the
// installation's lib folder beside the executable's bin folder, else the executable's own
// folder, else the library search path.
std::string LocateModule(const std::string& option);

}  // namespace tolva_convert
