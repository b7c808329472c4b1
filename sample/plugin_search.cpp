#include "tolva/kit/plugin_search.h"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>

#include "tolva/text.h"

namespace tolva_kit {

namespace {

constexpr char16_t kDescriptionFile[] = u"/Dll_Info_Config.xml";
constexpr char16_t kPluginFolder[] = u"/PlugIns/";
constexpr size_t kNameChars = std::size(DllInfoEntry{}.szFileName);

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

// out = first + second, terminated, in a zeroed buffer; false (out left empty) when the text
// would not fit.
bool JoinPath(char16_t (&out)[kPathChars], std::u16string_view first, std::u16string_view second) {
    std::fill(std::begin(out), std::end(out), u'\0');
    if (first.size() + second.size() >= kPathChars) {
        return false;
    }
    std::copy(second.begin(), second.end(), std::copy(first.begin(), first.end(), out));
    return true;
}

std::u16string_view EntryName(const DllInfoEntry& entry) {
    const auto* end = std::find(std::begin(entry.szFileName), std::end(entry.szFileName), u'\0');
    return {entry.szFileName, static_cast<size_t>(end - std::begin(entry.szFileName))};
}

// Loads the libraries that description entries name, for one search: the plug-in root is asked
// once, when the loader is made.
class PluginLoader {
  public:
    PluginLoader(PluginSearch search, PluginSearchObserver& observer)
        : m_search(search), m_observer(observer), m_folder(observer.PluginRoot() + kPluginFolder) {}

    // entry's library, loaded; null (observed) when it is refused or does not load.
    void* Load(const DllInfoEntry& entry) const {
        const std::u16string_view name = EntryName(entry);
        char16_t path[kPathChars];
        if (name.size() == kNameChars) {
            return Refuse(entry, PluginNameRefusal::kUnterminated);
        }
        if (!IsPluginNameInsideFolder(name)) {
            return Refuse(entry, PluginNameRefusal::kLeavesFolder);
        }
        if (!JoinPath(path, m_folder, name)) {
            return Refuse(entry, PluginNameRefusal::kPathTooLong);
        }
        m_observer.Loading(m_search, path);
        void* module = dlopen(tolva::ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
        m_observer.Loaded(m_search, entry, path, module, module == nullptr ? dlerror() : nullptr);
        return module;
    }

  private:
    void* Refuse(const DllInfoEntry& entry, PluginNameRefusal why) const {
        m_observer.NameRefused(m_search, entry, why);
        return nullptr;
    }

    PluginSearch m_search;
    PluginSearchObserver& m_observer;
    std::u16string m_folder;  // "<plug-in root>/PlugIns/"
};

// The muxer library named for container, loaded, and its format table; both null when there is
// none. The description object answers the library's entry, which stays valid while it lives.
struct MuxerTable {
    const DllInfoEntry* entry = nullptr;
    MuxFormatEntry* rows = nullptr;
};

MuxerTable LoadMuxerTable(IDllInfoConfig* config, PluginSearch search, uint32_t container,
                          PluginSearchObserver& observer) {
    int32_t count = 0;
    const DllInfoEntry* entry = config->GetFileMuxDllNames(container, &count);
    if (entry == nullptr) {
        observer.NoMuxerLibrary(search, container);
        return {};
    }
    void* module = PluginLoader(search, observer).Load(*entry);
    if (module == nullptr) {
        return {};
    }
    auto getFormats =
        reinterpret_cast<PFN_GetFileMultiStreamFormats>(dlsym(module, "GetFileMultiStreamFormats"));
    if (getFormats == nullptr) {
        observer.NoTable(search, *entry, module);
        return {};
    }
    return {entry, getFormats()};
}

// Whether list names codec, and whether an entry naming it is flagged inline.
struct CodecListing {
    bool named = false;
    bool inlineCodec = false;
};

CodecListing FindCodec(const CodecFlag* list, uint32_t codec) {
    CodecListing listing;
    for (; list->dwFourcc != 0; ++list) {
        if (list->dwFourcc == codec) {
            listing.named = true;
            listing.inlineCodec = listing.inlineCodec || list->bInline != 0;
        }
    }
    return listing;
}

}  // namespace

bool IsPluginNameInsideFolder(std::u16string_view name) {
    int depth = 0;  // folders below the plug-in folder
    for (size_t begin = 0; begin <= name.size();) {
        const size_t slash = std::min(name.find(u'/', begin), name.size());
        const std::u16string_view part = name.substr(begin, slash - begin);
        if (part == u"..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != u".") {
            ++depth;
        }
        begin = slash + 1;
    }
    return true;
}

IDllInfoConfig* LoadPluginDescription(PFN_TolvaCreateInstance create, PluginSearch search,
                                      PluginSearchObserver& observer) {
    if (create == nullptr) {
        return nullptr;
    }
    IDllInfoConfig* config = nullptr;
    const HRESULT result = create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig,
                                  reinterpret_cast<void**>(&config));
    // Only the encoder search takes a result of 1 as a failure; the muxer searches go on
    // with the object.
    if (config == nullptr || (result == S_FALSE && search == PluginSearch::kEncoder)) {
        if (config != nullptr) {
            config->Release();
        }
        observer.NoDescriptionObject(search, result);
        return nullptr;
    }
    char16_t path[kPathChars];
    if (!JoinPath(path, observer.ConfigDirectory(), kDescriptionFile)) {
        observer.DescriptionPathTooLong(search);
        config->Release();
        return nullptr;
    }
    const int32_t mode =
        search == PluginSearch::kEncoder ? DLLINFO_LOAD_ENCODERS : DLLINFO_LOAD_MUXERS;
    observer.DescriptionLoaded(search, path, config->LoadConfig(path, mode));
    return config;
}

PluginMatch<EncoderEntry> SearchEncoder(IDllInfoConfig* config, uint32_t codec,
                                        PluginSearchObserver& observer) {
    const ConfigReference reference(config);
    int32_t count = 0;
    const DllInfoEntry* names = config->GetEncoderDllNames(codec, &count);
    if (count == 0) {
        count = 1;
    }
    const PluginLoader loader(PluginSearch::kEncoder, observer);
    PluginMatch<EncoderEntry> found;
    for (int32_t i = 0; i < count && names != nullptr; ++i) {
        void* module = loader.Load(names[i]);
        if (module == nullptr) {
            continue;  // a row found so far still stands
        }
        auto getEncoders = reinterpret_cast<PFN_GetEncoders>(dlsym(module, "GetEncoders"));
        if (getEncoders == nullptr) {
            observer.NoTable(PluginSearch::kEncoder, names[i], module);
            dlclose(module);
            continue;
        }
        EncoderEntry* rows = getEncoders();
        if (rows == nullptr) {
            return {};
        }
        for (EncoderEntry* row = rows; row->dwFourcc != 0; ++row) {
            if (row->dwFourcc == codec) {
                found = {row, std::u16string(EntryName(names[i]))};
                break;
            }
        }
    }
    return found;
}

bool SearchInline(IDllInfoConfig* config, uint32_t container, uint32_t codec,
                  PluginSearchObserver& observer) {
    const ConfigReference reference(config);
    const MuxerTable table = LoadMuxerTable(config, PluginSearch::kInline, container, observer);
    bool videoInline = false;
    bool audioInline = false;
    for (MuxFormatEntry* row = table.rows; row != nullptr && row->dwFourcc != 0; ++row) {
        if (row->dwFourcc != container) {
            continue;
        }
        // Both lists are searched for the same codec; the last row looked at decides.
        const CodecListing video =
            row->pVideoCodecs != nullptr ? FindCodec(row->pVideoCodecs, codec) : CodecListing{true};
        videoInline = video.inlineCodec;
        audioInline = false;
        if (codec != 0 && row->pAudioCodecs != nullptr) {
            const CodecListing audio = FindCodec(row->pAudioCodecs, codec);
            audioInline = audio.inlineCodec;
            if (!audio.named) {
                continue;  // a row whose audio list does not name the codec is passed over
            }
        }
        if (video.named) {
            break;
        }
    }
    return videoInline || audioInline;
}

PluginMatch<MuxFormatEntry> SearchFileFormat(IDllInfoConfig* config, uint32_t container,
                                             PluginSearchObserver& observer) {
    const ConfigReference reference(config);
    const MuxerTable table = LoadMuxerTable(config, PluginSearch::kFileFormat, container, observer);
    for (MuxFormatEntry* row = table.rows; row != nullptr && row->dwFourcc != 0; ++row) {
        if (row->dwFourcc == container) {
            return {row, std::u16string(EntryName(*table.entry))};
        }
    }
    return {};
}

}  // namespace tolva_kit
