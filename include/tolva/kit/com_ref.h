// Tolva host kit: one counted reference to a COM interface, released when it goes.
#pragma once

namespace tolva_kit {

template <typename T>
class ComRef {
  public:
    ComRef() = default;
    // Takes over the reference the caller holds on pointer.
    explicit ComRef(T* pointer) : m_pPointer(pointer) {}
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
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

}  // namespace tolva_kit
