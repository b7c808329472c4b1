#include "tolva/kit/plugin_catalog.h"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>

#include "tolva/text.h"
#include "tolva/tolva_log.h"

namespace tolva_kit {

namespace {

// The converter fetches both directories into zeroed buffers of this many characters and
// passes one less as the capacity, so the text is always terminated.
constexpr int32_t kPathChars = 512;

using DirectoryLookup = void (*)(char16_t* buffer, int32_t capacity);

std::u16string Directory(DirectoryLookup lookup) {
    char16_t buffer[kPathChars] = {};
    lookup(buffer, kPathChars - 1);
    return buffer;
}

std::string LoadError() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown reason";
}

// COMSupport.so as the converter loads it: by name, else beside the module.
void* LoadDescriptionReader(const std::string& moduleFolder, std::string* error) {
    void* library = dlopen("COMSupport.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && !moduleFolder.empty()) {
        library = dlopen((moduleFolder + "/COMSupport.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (library == nullptr) {
        *error = "cannot load COMSupport.so, the description-file reader: " + LoadError();
    }
    return library;
}

std::u16string_view EntryName(const DllInfoEntry& entry) {
    const auto* end = std::find(std::begin(entry.szFileName), std::end(entry.szFileName), u'\0');
    return {entry.szFileName, static_cast<size_t>(end - std::begin(entry.szFileName))};
}

bool Lists(const CodecFlag* list, uint32_t codec) {
    for (; list != nullptr && list->dwFourcc != 0; ++list) {
        if (list->dwFourcc == codec) {
            return true;
        }
    }
    return false;
}

}  // namespace

PluginCatalog::PluginCatalog(const std::string& moduleFolder) {
    m_descriptionFile = tolva::ToUtf8(Directory(&GetConfigDirectory)) + "/Dll_Info_Config.xml";
    m_pluginFolder = tolva::ToUtf8(Directory(&GetPluginRootDirectory)) + "/PlugIns/";
    void* reader = LoadDescriptionReader(moduleFolder, &m_problem);  // never closed
    if (reader == nullptr) {
        return;
    }
    auto create = reinterpret_cast<PFN_TolvaCreateInstance>(dlsym(reader, "TolvaCreateInstance"));
    void* object = nullptr;
    if (create == nullptr ||
        create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig, &object) != S_OK ||
        object == nullptr) {
        m_problem = "COMSupport.so makes no description object";
        return;
    }
    m_config = ComRef(static_cast<IDllInfoConfig*>(object));
    if (m_config->LoadConfig(tolva::ToUtf16(m_descriptionFile).c_str(), DLLINFO_LOAD_ENCODERS) !=
        S_OK) {
        m_problem = "the description file " + m_descriptionFile +
                    " is missing or was rejected (the converter's log says why)";
    }
}

void PluginCatalog::Note(std::string line) {
    if (std::find(m_notes.begin(), m_notes.end(), line) == m_notes.end()) {
        m_notes.push_back(std::move(line));
    }
}

void* PluginCatalog::LoadPlugin(const DllInfoEntry& entry, std::string* file) {
    const std::u16string_view name = EntryName(entry);
    *file = tolva::ToUtf8(name);
    if (name.size() == std::size(entry.szFileName) || !IsPluginNameInsideFolder(name)) {
        Note(*file + ": refused, the converter loads only a name inside " + m_pluginFolder);
        return nullptr;
    }
    void* library = dlopen((m_pluginFolder + *file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        Note(*file + ": cannot be loaded: " + LoadError());
    }
    return library;
}

std::optional<PluginRow<EncoderEntry>> PluginCatalog::Encoder(uint32_t codec) {
    if (!m_config) {
        return std::nullopt;
    }
    int32_t count = 0;
    const DllInfoEntry* names = m_config->GetEncoderDllNames(codec, &count);
    std::optional<PluginRow<EncoderEntry>> found;
    for (int32_t i = 0; names != nullptr && i < std::max(count, 1); ++i) {
        std::string file;
        void* library = LoadPlugin(names[i], &file);
        if (library == nullptr) {
            continue;
        }
        auto getEncoders = reinterpret_cast<PFN_GetEncoders>(dlsym(library, "GetEncoders"));
        if (getEncoders == nullptr) {
            Note(file + ": exports no GetEncoders");
            dlclose(library);  // the one plug-in the converter does not keep
            continue;
        }
        const EncoderEntry* rows = getEncoders();
        if (rows == nullptr) {
            return std::nullopt;  // ends the converter's search too
        }
        for (const EncoderEntry* row = rows; row->dwFourcc != 0; ++row) {
            if (row->dwFourcc == codec) {
                found = PluginRow<EncoderEntry>{file, row};
                break;
            }
        }
    }
    return found;
}

std::optional<PluginRow<MuxFormatEntry>> PluginCatalog::Muxer(uint32_t container) {
    if (!m_config) {
        return std::nullopt;
    }
    int32_t count = 0;
    const DllInfoEntry* entry = m_config->GetFileMuxDllNames(container, &count);
    std::string file;
    void* library = entry != nullptr ? LoadPlugin(*entry, &file) : nullptr;
    if (library == nullptr) {
        return std::nullopt;
    }
    auto getFormats = reinterpret_cast<PFN_GetFileMultiStreamFormats>(
        dlsym(library, "GetFileMultiStreamFormats"));
    if (getFormats == nullptr) {
        Note(file + ": exports no GetFileMultiStreamFormats");
        return std::nullopt;
    }
    for (const MuxFormatEntry* row = getFormats(); row != nullptr && row->dwFourcc != 0; ++row) {
        if (row->dwFourcc == container) {
            return PluginRow<MuxFormatEntry>{file, row};
        }
    }
    return std::nullopt;
}

bool PluginCatalog::Holds(uint32_t container, uint32_t codec) {
    const std::optional<PluginRow<MuxFormatEntry>> muxer = Muxer(container);
    return muxer &&
           (Lists(muxer->row->pVideoCodecs, codec) || Lists(muxer->row->pAudioCodecs, codec));
}

}  // namespace tolva_kit
