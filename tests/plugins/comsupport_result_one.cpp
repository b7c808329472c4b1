// A COMSupport.so whose creation function hands out a working description object (the real
// reader's) but answers 1, and counts the objects it made and those still alive.
#include <atomic>
#include <new>

#include "comsupport/dll_info_config.h"

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_alive{0};

// Forwards to the real reader; counts its own references.
class CountedConfig final : public IDllInfoConfig {
  public:
    CountedConfig() { ++g_alive; }
    ~CountedConfig() {
        // Gives back the single reference that came with the reader's construction, so the reader
        // goes when this wrapper does.
        m_reader->Release();
        --g_alive;
    }
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override {
        // The decrement's own result is kept because m_count no longer exists after the delete,
        // and because only one caller can see it reach zero.
        const uint32_t count = --m_count;
        if (count == 0) {
            delete this;
        }
        return count;
    }
    HRESULT LoadConfig(const char16_t* path, int32_t mode) override {
        return m_reader->LoadConfig(path, mode);
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    DllInfoEntry* GetEncoderDllNames(uint32_t fourcc, int32_t* count) override {
        return m_reader->GetEncoderDllNames(fourcc, count);
    }
    DllInfoEntry* GetFileMuxDllNames(uint32_t fourcc, int32_t* count) override {
        return m_reader->GetFileMuxDllNames(fourcc, count);
    }

  private:
    // Starts at one: that reference belongs to whoever receives the object, so a single Release
    // with no AddRef destroys it.
    std::atomic<uint32_t> m_count{1};
    comsupport::DllInfoConfig* m_reader = new comsupport::DllInfoConfig;  // one reference
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT TolvaCreateInstance(REFCLSID, IUnknown*,
                                                                              uint32_t, REFIID,
                                                                              void** object) {
    // Counts calls to this function, while the constructor and destructor keep the number alive.
    // The two differ as soon as a caller releases its object.
    ++g_created;
    *object = static_cast<IDllInfoConfig*>(new CountedConfig);
    // S_FALSE is 1, a success code: a SUCCEEDED check accepts it and a comparison with S_OK does
    // not. Either way the caller already holds a reference that it must release.
    return S_FALSE;
}

extern "C" __attribute__((visibility("default"))) int ResultOneObjectsCreated() {
    return g_created.load();
}

extern "C" __attribute__((visibility("default"))) int ResultOneObjectsAlive() {
    return g_alive.load();
}
