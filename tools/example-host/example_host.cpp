// The smallest host: loads the converter module, asks for its class factory, creates the
// converter and queries both interfaces, printing each result.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "tolva/converter.h"

// Exits with 0 only when the last query gave S_OK; an earlier failure ends the run with 1 after
// its message or result code.
int main(int argc, char** argv) {
    std::string module = argc > 1 ? argv[1] : "";
    if (module.empty()) {
        std::string self = argv[0];
        // rfind gives npos when argv[0] has no slash, and npos + 1 wraps to 0, so the prefix is
        // empty and the path starts at the working directory. Started as bin/example-host, the
        // prefix is bin/ and the module bin/../lib/Tolva_MultiStreamConverter.so.
        module = self.substr(0, self.rfind('/') + 1) + "../lib/Tolva_MultiStreamConverter.so";
    }
    // RTLD_NOW resolves the module's undefined functions here, so a missing one is reported by
    // dlerror below instead of ending the process at a later call.
    void* handle = dlopen(module.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", module.c_str(), dlerror());
        return 1;
    }
    auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    if (get == nullptr) {
        std::fprintf(stderr, "%s exports no DllGetClassObject\n", module.c_str());
        return 1;
    }
    void* object = nullptr;
    HRESULT hr = get(CLSID_TolvaMultiStreamMediaConverter, IID_IClassFactory, &object);
    std::printf("DllGetClassObject: 0x%08x\n", static_cast<unsigned>(hr));
    if (hr != S_OK) {
        return 1;
    }
    auto* factory = static_cast<IClassFactory*>(object);
    void* converter = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IMultiStreamMediaConverter, &converter);
    std::printf("CreateInstance(IMultiStreamMediaConverter): 0x%08x\n", static_cast<unsigned>(hr));
    // Released before hr is looked at, so the failing path gives the factory back too.
    factory->Release();
    if (hr != S_OK) {
        return 1;
    }
    auto* control = static_cast<IMultiStreamMediaConverter*>(converter);
    void* param = nullptr;
    hr = control->QueryInterface(IID_IMultiStreamMediaParam, &param);
    std::printf("QueryInterface(IMultiStreamMediaParam): 0x%08x\n", static_cast<unsigned>(hr));
    std::printf("GetState: %d\n", control->GetState());
    if (param != nullptr) {
        static_cast<IMultiStreamMediaParam*>(param)->Release();
    }
    control->Release();
    return hr == S_OK ? 0 : 1;
}
