// A host written only against the binary contract: its own declarations, none of our headers.
// It loads the module, walks the factory's result codes and drives the converter a little.
// Exit code 0 when every answer was the expected one; each mismatch is printed.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace host {

// The fields add up to 16 bytes with no padding (4 + 2 + 2 + 8). The module reads them through a
// reference, so their order and widths are part of the contract.
struct Guid {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
};

// Calls go through the virtual table by position, so the order of declarations here and in the
// derived interfaces must match the module's. A virtual destructor or an inserted method would
// shift every slot behind it.
struct Unknown {
    virtual int32_t QueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};
struct ClassFactory : Unknown {
    virtual int32_t CreateInstance(Unknown* outer, const Guid& iid, void** object) = 0;
    virtual int32_t LockServer(int32_t lock) = 0;
};
using Callback = int32_t (*)(void*, uint32_t, uint64_t, int64_t);
struct Control : Unknown {
    virtual int32_t SetProgressCallback(Callback, void*) = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Pause() = 0;
    virtual int32_t Resume() = 0;
    virtual int32_t Stop() = 0;
    virtual int32_t GetState() = 0;
    virtual int32_t SetThrottle(int32_t, int32_t) = 0;
};
struct Param : Unknown {
    virtual int32_t SetOutputFileFoucc(uint32_t) = 0;
    virtual int32_t SetOutputPath(const char16_t*) = 0;
    virtual int32_t AddStreamEncodeParam(int32_t, void*, const void*, int32_t) = 0;
    virtual int32_t SetClipTime(double, double) = 0;
    virtual int32_t SetSourceDuration(double) = 0;
};

const Guid kClsid = {0x230A93A2, 0xC3D3, 0x49F7, {0xA2, 0x8F, 0xA3, 0x7C, 0xF0, 0xEA, 0x5E, 0x37}};
const Guid kUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kFactory = {1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kControl = {
    0x7AD9CCB5, 0x291A, 0x4D76, {0x9F, 0x0A, 0x01, 0x30, 0x2A, 0x3F, 0x21, 0xC3}};
const Guid kParam = {0x70CE848E, 0x3E3D, 0x40A8, {0xB4, 0x45, 0xFF, 0xD4, 0x94, 0x07, 0x2E, 0xE2}};
const Guid kOther = {0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

int failures = 0;
// A mismatch is only counted and printed, so the checks after it still run.
void Expect(const char* what, long long got, long long want) {
    if (got != want) {
        std::printf("MISMATCH %s: got 0x%llx want 0x%llx\n", what, got, want);
        ++failures;
    }
}

// An outer object for aggregation.
struct Outer : Unknown {
    // Answers every id with itself and counts nothing, which is enough for an outer that is only
    // passed in.
    int32_t QueryInterface(const Guid&, void** object) override {
        *object = this;
        return 0;
    }
    // Fixed answers: the object lives on main's stack, so no count may ever destroy it.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
};

}  // namespace host

int main(int argc, char** argv) {
    using namespace host;
    if (argc < 2) {
        std::printf("usage: abi_host MODULE\n");
        return 2;
    }
    // RTLD_NOW binds all functions at load, so an unresolved one fails here with a dlerror text
    // and not at some later call.
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 2;
    }
    using GetClassObject = int32_t (*)(const Guid&, const Guid&, void**);
    auto get = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
    if (get == nullptr) {
        std::printf("no DllGetClassObject\n");
        return 2;
    }
    // Held as long long, these codes are positive. The results are negative int32_t values, so
    // they are cast to uint32_t before the comparison; without the cast sign extension would make
    // equal codes differ.
    const long long kNoInterface = 0x80004002, kNoClass = 0x80040111, kNoAggregation = 0x80040110,
                    kFail = 0x80004005;
    // A marker that is neither null nor a real object: it tells an output left alone from one that
    // was set to null.
    void* p = reinterpret_cast<void*>(0x1);
    Expect("unknown class", static_cast<uint32_t>(get(kOther, kFactory, &p)), kNoClass);
    Expect("ppv untouched", reinterpret_cast<long long>(p), 1);
    Expect("wrong interface", static_cast<uint32_t>(get(kClsid, kControl, &p)), kNoInterface);
    void* f1 = nullptr;
    void* f2 = nullptr;
    Expect("factory", get(kClsid, kFactory, &f1), 0);
    Expect("factory as IUnknown", get(kClsid, kUnknown, &f2), 0);
    // Two requests must give two objects, each with its own count. That is why f2 can drop to 0
    // here while f1 stays in use below.
    Expect("distinct factories", f1 != f2, 1);
    Expect("release to 0", static_cast<Unknown*>(f2)->Release(), 0);
    auto* factory = static_cast<ClassFactory*>(f1);
    Expect("LockServer(1)", factory->LockServer(1), 0);
    Expect("LockServer(0)", factory->LockServer(0), 0);

    Outer outer;
    // Non-null again, so that the null seen at the end of the creation checks was written by the
    // module.
    p = reinterpret_cast<void*>(0x1);
    // With an outer object only the IUnknown id is accepted: the same call with kControl is
    // refused and with kUnknown it succeeds.
    Expect("aggregation refused",
           static_cast<uint32_t>(factory->CreateInstance(&outer, kControl, &p)), kNoAggregation);
    void* inner = nullptr;
    Expect("aggregated", factory->CreateInstance(&outer, kUnknown, &inner), 0);
    // The 0 shows that this pointer counts for itself. A Release passed on to the outer object
    // would have returned 1.
    Expect("inner released", static_cast<Unknown*>(inner)->Release(), 0);
    Expect("not offered", static_cast<uint32_t>(factory->CreateInstance(nullptr, kFactory, &p)),
           kNoInterface);
    Expect("null on failure", reinterpret_cast<long long>(p), 0);

    void* c = nullptr;
    Expect("create", factory->CreateInstance(nullptr, kControl, &c), 0);
    // The factory goes before its product is used, so the converter must not depend on it.
    Expect("factory released", factory->Release(), 0);
    auto* control = static_cast<Control*>(c);
    void* q = nullptr;
    Expect("param", control->QueryInterface(kParam, &q), 0);
    auto* param = static_cast<Param*>(q);
    Expect("state", control->GetState(), 0);
    // Nothing has been started, so Stop fails, while the Pause after it is accepted and moves the
    // state from 0 to 2.
    Expect("stop refused", static_cast<uint32_t>(control->Stop()), kFail);
    Expect("pause", control->Pause(), 0);
    Expect("paused", control->GetState(), 2);
    Expect("clip", param->SetClipTime(1.5, 10), 0);
    // Both interfaces share one count: creation made it 1 and QueryInterface 2, so the two
    // releases return 1 and then 0.
    Expect("param released", param->Release(), 1);
    Expect("converter released", control->Release(), 0);
    std::printf("%d mismatches\n", failures);
    // 1 means that checks ran and differed; the early returns use 2 when the checks could not
    // start.
    return failures == 0 ? 0 : 1;
}
