#include "converter_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/module.h"
#include "platform/text.h"

namespace tolva_convert {

namespace {

constexpr const char* kModuleName = "Tolva_MultiStreamConverter.so";

std::string HexResult(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
    return text;
}

std::filesystem::path ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::unique_ptr<ConverterModule> ConverterModule::Load(const std::string& path,
                                                       std::string* error) {
    plat::HMODULE module = plat::LoadLibraryW(plat::ToUtf16(path).c_str());
    if (module == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load the converter module " + path + ": " +
                 (reason != nullptr ? reason : "unknown reason");
        return nullptr;
    }
    auto getClassObject =
        reinterpret_cast<PFN_DllGetClassObject>(plat::GetProcAddress(module, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        *error = path + " is not the converter module (it exports no DllGetClassObject)";
        return nullptr;
    }
    return std::unique_ptr<ConverterModule>(new ConverterModule(getClassObject));
}

bool ConverterModule::Create(Converter* converter, std::string* error) const {
    void* object = nullptr;
    HRESULT result =
        m_pfnGetClassObject(CLSID_TolvaMultiStreamMediaConverter, IID_IClassFactory, &object);
    if (result != S_OK || object == nullptr) {
        *error = "the converter module gives no class factory (" + HexResult(result) + ")";
        return false;
    }
    ComRef<IClassFactory> factory(static_cast<IClassFactory*>(object));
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
        converter->control.Reset();
        return false;
    }
    converter->param = ComRef(static_cast<IMultiStreamMediaParam*>(object));
    return true;
}

std::string LocateModule(const std::string& option) {
    if (!option.empty()) {
        return option;
    }
    if (const char* variable = std::getenv("TOLVA_MODULE"); variable != nullptr && *variable) {
        return variable;
    }
    const std::filesystem::path folder = ExecutableFolder();
    for (const std::filesystem::path& candidate :
         {folder.parent_path() / "lib" / kModuleName, folder / kModuleName}) {
        if (!folder.empty() && access(candidate.c_str(), R_OK) == 0) {
            return candidate.string();
        }
    }
    return kModuleName;  // dlopen searches the library path for a bare name
}

}  // namespace tolva_convert
