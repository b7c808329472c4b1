/*
 * Loads the converter's shared library at run time and makes converter objects from it through a
 * COM class factory. Load opens the library, looks up its one entry point and notes the folder it
 * really came from. Create then goes from that entry point to a factory, from the factory to an
 * object, and from the object to its second interface, and stops at the first step that fails. The
 * library stays open for the life of the process, so the stored function pointer stays valid.
 */
#include "tolva/kit/converter_module.h"
#include "tolva/kit/shown_name.h"

#include <dlfcn.h>

#include <cstdio>

namespace tolva_kit {

namespace {

// The cast prints a negative HRESULT as its 32-bit pattern, such as 0x80004005.
std::string HexResult(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
    return text;
}

// Where the loader found the module, which a bare name does not tell.
std::string LoadedFolder(void* symbol) {
    Dl_info info{};
    // dladdr returns 0 on failure, unlike most of the dl functions. An empty result means that the
    // folder is not known.
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<ConverterModule> ConverterModule::Load(const std::string& path,
                                                       std::string* error) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed
    if (module == nullptr) {
        // dlerror clears its message as it is read, so it is called once and the pointer kept for
        // both the test and the text.
        const char* reason = dlerror();
        *error = "cannot load the converter module " + ShownName(path) + ": " +
                 (reason != nullptr ? reason : "unknown reason");
        return nullptr;
    }
    void* symbol = dlsym(module, "DllGetClassObject");
    if (symbol == nullptr) {
        *error = path + " is not the converter module (it exports no DllGetClassObject)";
        return nullptr;
    }
    return std::unique_ptr<ConverterModule>(
        new ConverterModule(reinterpret_cast<PFN_DllGetClassObject>(symbol), LoadedFolder(symbol)));
}

bool ConverterModule::Create(Converter* converter, std::string* error) const {
    void* object = nullptr;
    HRESULT result =
        m_pfnGetClassObject(CLSID_TolvaMultiStreamMediaConverter, IID_IClassFactory, &object);
    // Success codes other than S_OK are refused too, and so is S_OK with a null object.
    if (result != S_OK || object == nullptr) {
        *error = "the converter module gives no class factory (" + HexResult(result) + ")";
        return false;
    }
    ComRef<IClassFactory> factory(static_cast<IClassFactory*>(object));
    // Cleared before the next call, so that the null test after it sees what that call stored and
    // not the previous pointer.
    object = nullptr;
    result = factory->CreateInstance(nullptr, IID_IMultiStreamMediaConverter, &object);
    if (result != S_OK || object == nullptr) {
        *error = "the converter cannot be created (" + HexResult(result) + ")";
        return false;
    }
    converter->control = ComRef(static_cast<IMultiStreamMediaConverter*>(object));
    object = nullptr;
    result = converter->control->QueryInterface(IID_IMultiStreamMediaParam, &object);
    if (result != S_OK || object == nullptr) {
        *error = "the converter offers no IMultiStreamMediaParam (" + HexResult(result) + ")";
        // Drops the new control again, so a failed Create does not leave it without its matching
        // param.
        converter->control.Reset();
        return false;
    }
    converter->param = ComRef(static_cast<IMultiStreamMediaParam*>(object));
    return true;
}

}  // namespace tolva_kit
