#include "plugins/discovery.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "host_utility/host.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace plugins {

namespace {

constexpr char16_t kDescriptionFile[] = u"/Dll_Info_Config.xml";
constexpr char16_t kPluginFolder[] = u"/PlugIns/";

// Holds the reference of one search on its description object.
class ConfigReference {
  public:
    explicit ConfigReference(IDllInfoConfig* config) : m_pConfig(config) {}
    ~ConfigReference() { m_pConfig->Release(); }
    ConfigReference(const ConfigReference&) = delete;
    ConfigReference& operator=(const ConfigReference&) = delete;

  private:
    IDllInfoConfig* m_pConfig;
};

// How a search takes a creation result of 1 that comes with an object: the encoder search
// gives up, the muxer searches go on with the object.
enum class ResultOne { kFails, kAccepted };

// A new description object from COMSupport.so, loaded with the description file; null when
// the library, its export or the object is missing, the result is a refused 1, or the file's
// path does not fit.
IDllInfoConfig* LoadDescription(const char16_t* caller, int32_t mode, ResultOne resultOne) {
    plat::CoInitialize();
    plat::HMODULE comSupport = plat::LoadLibraryW(u"COMSupport.dll");  // never freed
    auto create = reinterpret_cast<PFN_TolvaCreateInstance>(
        plat::GetProcAddress(comSupport, "TolvaCreateInstance"));
    if (create == nullptr) {
        return nullptr;
    }
    IDllInfoConfig* config = nullptr;
    const HRESULT result = create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig,
                                  reinterpret_cast<void**>(&config));
    if (config == nullptr || (result == S_FALSE && resultOne == ResultOne::kFails)) {
        if (config != nullptr) {
            config->Release();
        }
        return nullptr;
    }
    char16_t path[kPathChars];
    if (!JoinPath(path, host::ConfigDirectory(), kDescriptionFile, u"")) {
        WriteLog(
            u"Tolva_MultiStreamConverter:: %ls description file path does not fit in %d "
            u"characters \n",
            caller, static_cast<int32_t>(kPathChars));
        config->Release();
        return nullptr;
    }
    config->LoadConfig(path, mode);
    return config;
}

// The path of the plug-in library that entry names; false, with a log line, for a refused
// name or a path too long for the buffer.
bool PluginPath(const DllInfoEntry& entry, const char16_t* caller, char16_t (&path)[kPathChars]) {
    std::u16string_view name;
    if (!PluginFileName(entry, caller, &name)) {
        return false;
    }
    if (!JoinPath(path, host::PluginRootDirectory(), kPluginFolder, name)) {
        WriteLog(
            u"Tolva_MultiStreamConverter:: %ls plug-in path for [%ls] does not fit in %d "
            u"characters \n",
            caller, entry.szFileName, static_cast<int32_t>(kPathChars));
        return false;
    }
    return true;
}

PFN_GetFileMultiStreamFormats FormatsExport(plat::HMODULE module) {
    return reinterpret_cast<PFN_GetFileMultiStreamFormats>(
        plat::GetProcAddress(module, "GetFileMultiStreamFormats"));
}

}  // namespace

bool PluginFileName(const DllInfoEntry& entry, const char16_t* caller, std::u16string_view* name) {
    constexpr size_t kField = std::size(DllInfoEntry{}.szFileName);
    const size_t length = plat::BoundedLength(entry.szFileName, kField);
    if (length == kField) {
        WriteLog(
            u"Tolva_MultiStreamConverter:: %ls refused a plug-in file name that fills its %d "
            u"characters without a terminator \n",
            caller, static_cast<int32_t>(kField));
        return false;
    }
    const std::u16string_view text(entry.szFileName, length);
    if (!IsPluginNameInsideFolder(text)) {
        WriteLog(
            u"Tolva_MultiStreamConverter:: %ls refused plug-in file name [%ls]: only a plain file "
            u"name inside the plug-in directory is allowed \n",
            caller, entry.szFileName);
        return false;
    }
    *name = text;
    return true;
}

bool JoinPath(char16_t (&out)[kPathChars], std::u16string_view first, std::u16string_view second,
              std::u16string_view third) {
    std::fill(std::begin(out), std::end(out), u'\0');
    if (first.size() + second.size() + third.size() >= kPathChars) {
        return false;
    }
    char16_t* end = std::copy(first.begin(), first.end(), out);
    end = std::copy(second.begin(), second.end(), end);
    std::copy(third.begin(), third.end(), end);
    return true;
}

EncoderEntry* FindEncoderInfoIn(IDllInfoConfig* config, uint32_t codec) {
    constexpr const char16_t* kCaller = u"FindEncoderInfo";
    const ConfigReference reference(config);
    int32_t count = 0;
    DllInfoEntry* names = config->GetEncoderDllNames(codec, &count);
    if (count == 0) {
        count = 1;
    }
    EncoderEntry* result = nullptr;
    for (int32_t i = 0; i < count && names != nullptr; ++i) {
        char16_t path[kPathChars];
        if (!PluginPath(names[i], kCaller, path)) {
            continue;  // a row found so far still stands
        }
        WriteLog(u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen:%ls", path);
        plat::HMODULE module = plat::LoadLibraryW(path);
        WriteLog(u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen result:0x%08x",
                 plat::HandleLow32(module));
        if (module == nullptr) {
            continue;
        }
        auto getEncoders =
            reinterpret_cast<PFN_GetEncoders>(plat::GetProcAddress(module, "GetEncoders"));
        if (getEncoders == nullptr) {
            plat::FreeLibrary(module);
            continue;
        }
        EncoderEntry* rows = getEncoders();
        if (rows == nullptr) {
            return nullptr;
        }
        for (EncoderEntry* row = rows; row->dwFourcc != 0; ++row) {
            if (row->dwFourcc == codec) {
                result = row;
                break;
            }
        }
    }
    return result;
}

int32_t IsInlineEncoderIn(IDllInfoConfig* config, uint32_t container, uint32_t codec) {
    constexpr const char16_t* kCaller = u"CEncoderMediaStream::IsInlineEncoder";
    const ConfigReference reference(config);
    int32_t count = 0;
    DllInfoEntry* entry = config->GetFileMuxDllNames(container, &count);
    if (entry == nullptr) {
        WriteLog(u"Tolva_MultiStreamConverter:: CEncoderMediaStream::IsInlineEncoder Failed:%ls",
                 FormatFourcc(container).c_str());
        return 0;
    }
    char16_t path[kPathChars];
    if (!PluginPath(*entry, kCaller, path)) {
        return 0;
    }
    WriteLog(u"Tolva_MultiStreamConverter::  CEncoderMediaStream::IsInlineEncoder LoadLibrary:%ls",
             path);
    plat::HMODULE module = plat::LoadLibraryW(path);
    WriteLog(u"Tolva_MultiStreamConverter::  CEncoderMediaStream::IsInlineEncoder hModule:0x%08x",
             plat::HandleLow32(module));
    if (module == nullptr) {
        return 0;
    }
    PFN_GetFileMultiStreamFormats getFormats = FormatsExport(module);
    if (getFormats == nullptr) {
        WriteLog(
            u"Tolva_MultiStreamConverter::  CEncoderMediaStream::IsInlineEncoder hModule:0x%08x "
            u"Cant Find GetFileFormatsMultiStream",
            plat::HandleLow32(module));
        return 0;
    }
    int32_t videoInline = 0;
    int32_t audioInline = 0;
    for (MuxFormatEntry* row = getFormats(); row != nullptr && row->dwFourcc != 0; ++row) {
        if (row->dwFourcc != container) {
            continue;
        }
        videoInline = 0;
        audioInline = 0;
        int32_t videoFound = 1;
        if (row->pVideoCodecs != nullptr) {
            videoFound = 0;
            for (const CodecFlag* flag = row->pVideoCodecs; flag->dwFourcc != 0; ++flag) {
                if (flag->dwFourcc == codec) {
                    videoFound = 1;
                    videoInline = flag->bInline != 0 ? 1 : videoInline;
                }
            }
        }
        if (codec != 0 && row->pAudioCodecs != nullptr) {
            int32_t audioFound = 0;
            for (const CodecFlag* flag = row->pAudioCodecs; flag->dwFourcc != 0; ++flag) {
                if (flag->dwFourcc == codec) {
                    audioFound = 1;
                    audioInline = flag->bInline != 0 ? 1 : audioInline;
                }
            }
            if (audioFound == 0) {
                continue;  // a row whose audio list does not name the codec is passed over
            }
        }
        if (videoFound == 1) {
            break;
        }
    }
    return videoInline == 1 || audioInline == 1 ? 1 : 0;
}

MuxFormatEntry* FindFileFormatIn(IDllInfoConfig* config, uint32_t container) {
    constexpr const char16_t* kCaller = u"FindFileFormat";
    const ConfigReference reference(config);
    int32_t count = 0;
    DllInfoEntry* entry = config->GetFileMuxDllNames(container, &count);
    if (entry == nullptr) {
        WriteLog(u"Tolva_MultiStreamConverter:: FindFileFormat GetFileMuxDllNames failed:%ls",
                 FormatFourcc(container).c_str());
        return nullptr;
    }
    char16_t path[kPathChars];
    if (!PluginPath(*entry, kCaller, path)) {
        return nullptr;
    }
    WriteLog(u"Tolva_MultiStreamConverter:: FindFileFormat LoadLibrary:%ls", path);
    plat::HMODULE module = plat::LoadLibraryW(path);
    WriteLog(u"Tolva_MultiStreamConverter:: FindFileFormat hModule:0x%08x",
             plat::HandleLow32(module));
    PFN_GetFileMultiStreamFormats getFormats = module != nullptr ? FormatsExport(module) : nullptr;
    if (getFormats == nullptr) {
        return nullptr;
    }
    for (MuxFormatEntry* row = getFormats(); row != nullptr && row->dwFourcc != 0; ++row) {
        if (row->dwFourcc == container) {
            return row;
        }
    }
    return nullptr;
}

}  // namespace plugins

EncoderEntry* FindEncoderInfo(uint32_t codec) {
    IDllInfoConfig* config = plugins::LoadDescription(u"FindEncoderInfo", DLLINFO_LOAD_ENCODERS,
                                                      plugins::ResultOne::kFails);
    return config != nullptr ? plugins::FindEncoderInfoIn(config, codec) : nullptr;
}

int32_t IsInlineEncoder(uint32_t container, uint32_t codec) {
    IDllInfoConfig* config =
        plugins::LoadDescription(u"CEncoderMediaStream::IsInlineEncoder", DLLINFO_LOAD_MUXERS,
                                 plugins::ResultOne::kAccepted);
    return config != nullptr ? plugins::IsInlineEncoderIn(config, container, codec) : 0;
}

MuxFormatEntry* FindFileFormat(uint32_t container) {
    IDllInfoConfig* config = plugins::LoadDescription(u"FindFileFormat", DLLINFO_LOAD_MUXERS,
                                                      plugins::ResultOne::kAccepted);
    return config != nullptr ? plugins::FindFileFormatIn(config, container) : nullptr;
}
