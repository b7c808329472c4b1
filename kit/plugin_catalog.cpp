/*
 * Finds out which plug-in serves a codec or a container, and why one is not found. The constructor
 * fetches the two directories and loads the description reader. Encoder and Muxer each have the
 * description loaded, search it, and return the matching table row with its file name and library
 * handle; OutputResult and Holds build on Muxer. During a search an Observer supplies the
 * directories and reports back: the first general problem is kept in m_problem, and remarks on
 * single libraries gather in m_notes.
 */
#include "tolva/kit/plugin_catalog.h"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>

#include "tolva/kit/plugin_search.h"
#include "tolva/text.h"
#include "tolva/tolva_log.h"

namespace tolva_kit {

namespace {

using DirectoryLookup = void (*)(char16_t* buffer, int32_t capacity);

// As the converter asks: into a zeroed buffer, with room for the terminator kept.
std::u16string Directory(DirectoryLookup lookup) {
    char16_t buffer[kPathChars] = {};
    lookup(buffer, static_cast<int32_t>(kPathChars) - 1);
    return buffer;
}

// One less than the buffer, whose last character is kept for the terminator.
std::string LongestPath() {
    return std::to_string(kPathChars - 1) + " characters";
}

// Call this right after the failed call, and once: dlerror clears its message as it is read.
std::string LoadError() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown reason";
}

// TolvaCreateInstance of COMSupport.so as the converter loads it: by name, else beside the
// module. Null, with why in error, when either is missing.
PFN_TolvaCreateInstance LoadDescriptionReader(const std::string& moduleFolder, std::string* error) {
    // The handle is not closed on any path, because the returned function lies in this library.
    void* library = dlopen("COMSupport.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && !moduleFolder.empty()) {
        library = dlopen((moduleFolder + "/COMSupport.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // The reason is that of the last attempt, so when the second dlopen was made the message
    // speaks of the path beside the module.
    if (library == nullptr) {
        *error = "cannot load COMSupport.so, the description-file reader: " + LoadError();
        return nullptr;
    }
    auto create = reinterpret_cast<PFN_TolvaCreateInstance>(dlsym(library, "TolvaCreateInstance"));
    if (create == nullptr) {
        *error = "COMSupport.so exports no TolvaCreateInstance";
    }
    return create;
}

// The name may fill its field without a terminator, which is one of the refusals reported below.
// The search for the end is therefore bounded by the array, and such a name is taken at full
// length.
std::string EntryFile(const DllInfoEntry& entry) {
    const auto* end = std::find(std::begin(entry.szFileName), std::end(entry.szFileName), u'\0');
    return tolva::ToUtf8(
        {entry.szFileName, static_cast<size_t>(end - std::begin(entry.szFileName))});
}

// The table ends at an entry whose FourCC is 0. A null table lists nothing, and a codec of 0 is
// never found.
bool Lists(const CodecFlag* list, uint32_t codec) {
    for (; list != nullptr && list->dwFourcc != 0; ++list) {
        if (list->dwFourcc == codec) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Lives on the stack for one search and writes through a reference to the catalog, so it must not
// outlive the call that made it. It is a nested class because it uses the catalog's private
// members.
class PluginCatalog::Observer final : public PluginSearchObserver {
  public:
    explicit Observer(PluginCatalog& catalog) : m_catalog(catalog) {}

    std::u16string ConfigDirectory() override { return m_catalog.m_configDirectory; }
    std::u16string PluginRoot() override { return m_catalog.m_pluginRoot; }

    // S_FALSE is the value 1. It gets its own message for encoders alone; for a file format search
    // it reads like the other results.
    void NoDescriptionObject(PluginSearch search, HRESULT result) override {
        m_catalog.SetProblem(result == S_FALSE && search == PluginSearch::kEncoder
                                 ? "COMSupport.so answers 1 as it makes the description object, "
                                   "which the converter takes as a failure for encoders"
                                 : "COMSupport.so makes no description object");
    }
    void DescriptionPathTooLong(PluginSearch) override {
        m_catalog.SetProblem("the description file's path " + m_catalog.m_descriptionFile +
                             " is longer than " + LongestPath());
    }
    void DescriptionLoaded(PluginSearch, const char16_t*, HRESULT result) override {
        // Success codes other than S_OK count as a rejected file too.
        if (result != S_OK) {
            m_catalog.SetProblem("the description file " + m_catalog.m_descriptionFile +
                                 " is missing or was rejected (the converter's log says why)");
        }
    }
    // A refused name concerns one library, so it becomes a note and leaves m_problem alone.
    void NameRefused(PluginSearch, const DllInfoEntry& entry, PluginNameRefusal why) override {
        const std::string file = EntryFile(entry);
        switch (why) {
            case PluginNameRefusal::kUnterminated:
                m_catalog.Note(file + ": refused, the name fills its field without a terminator");
                return;
            case PluginNameRefusal::kLeavesFolder:
                m_catalog.Note(file + ": refused, its path leaves " + m_catalog.m_pluginFolder);
                return;
            case PluginNameRefusal::kPathTooLong:
                m_catalog.Note(file + ": refused, its path is longer than " + LongestPath());
                return;
        }
    }
    void Loaded(PluginSearch, const DllInfoEntry& entry, const char16_t*, void* module,
                const char* error) override {
        // This is called for libraries that did load as well; those have a module and leave no
        // note.
        if (module == nullptr) {
            m_catalog.Note(EntryFile(entry) +
                           ": cannot be loaded: " + (error != nullptr ? error : "unknown reason"));
        }
    }
    void NoTable(PluginSearch search, const DllInfoEntry& entry, void*) override {
        m_catalog.Note(EntryFile(entry) + (search == PluginSearch::kEncoder
                                               ? ": exports no GetEncoders"
                                               : ": exports no GetFileMultiStreamFormats"));
    }

  private:
    PluginCatalog& m_catalog;
};

namespace {

// The search has loaded the library and keeps it: this only finds its handle again.
void* LoadedLibrary(const std::string& pluginFolder, const std::u16string& file) {
    // pluginFolder must end in a slash, as m_pluginFolder does. The result is null when the
    // library is not in the process.
    return dlopen((pluginFolder + tolva::ToUtf8(file)).c_str(),
                  RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

}  // namespace

// The last two members are built from the first two, so the class must declare them in this order:
// members are initialised in the order of declaration, not in the order written here.
PluginCatalog::PluginCatalog(const std::string& moduleFolder)
    : m_configDirectory(Directory(&GetConfigDirectory)),
      m_pluginRoot(Directory(&GetPluginRootDirectory)),
      m_descriptionFile(tolva::ToUtf8(m_configDirectory) + "/Dll_Info_Config.xml"),
      m_pluginFolder(tolva::ToUtf8(m_pluginRoot) + "/PlugIns/") {
    // Done in the body because it writes to m_problem, which must be constructed by then. On
    // failure m_create is null and m_problem already holds the reason.
    m_create = LoadDescriptionReader(moduleFolder, &m_problem);
}

// The first problem wins. When COMSupport.so could not be loaded, the complaint about a missing
// description object that may follow does not replace that cause.
void PluginCatalog::SetProblem(std::string problem) {
    if (m_problem.empty()) {
        m_problem = std::move(problem);
    }
}

// Searches can be repeated for many codecs and meet the same bad library again, so a line that is
// already there is not added twice.
void PluginCatalog::Note(std::string line) {
    if (std::find(m_notes.begin(), m_notes.end(), line) == m_notes.end()) {
        m_notes.push_back(std::move(line));
    }
}

// Empty both when the description cannot be loaded and when no row matches; m_problem and m_notes
// may hold the reason. The row is a pointer, not a copy, and depends on its library staying
// loaded.
std::optional<PluginRow<EncoderEntry>> PluginCatalog::Encoder(uint32_t codec) {
    Observer observer(*this);
    IDllInfoConfig* config = LoadPluginDescription(m_create, PluginSearch::kEncoder, observer);
    if (config == nullptr) {
        return std::nullopt;
    }
    const PluginMatch<EncoderEntry> match = SearchEncoder(config, codec, observer);
    if (match.row == nullptr) {
        return std::nullopt;
    }
    return PluginRow<EncoderEntry>{tolva::ToUtf8(match.file), match.row,
                                   LoadedLibrary(m_pluginFolder, match.file)};
}

// The same steps as Encoder, with the file format tables. The library handle in the result can be
// null although the row is there, so test it before use.
std::optional<PluginRow<MuxFormatEntry>> PluginCatalog::Muxer(uint32_t container) {
    Observer observer(*this);
    IDllInfoConfig* config = LoadPluginDescription(m_create, PluginSearch::kFileFormat, observer);
    if (config == nullptr) {
        return std::nullopt;
    }
    const PluginMatch<MuxFormatEntry> match = SearchFileFormat(config, container, observer);
    if (match.row == nullptr) {
        return std::nullopt;
    }
    return PluginRow<MuxFormatEntry>{tolva::ToUtf8(match.file), match.row,
                                     LoadedLibrary(m_pluginFolder, match.file)};
}

// Null in three cases: no muxer for the container, no handle for its library, or no such export in
// it. The last is not noted anywhere, so a caller cannot tell them apart.
PFN_TolvaMuxerOutputResult PluginCatalog::OutputResult(uint32_t container) {
    const std::optional<PluginRow<MuxFormatEntry>> muxer = Muxer(container);
    return muxer && muxer->library != nullptr
               ? reinterpret_cast<PFN_TolvaMuxerOutputResult>(
                     dlsym(muxer->library, TOLVA_MUXER_OUTPUT_RESULT_EXPORT))
               : nullptr;
}

// False also when the container has no muxer at all. The codec may stand in either list, video or
// audio.
bool PluginCatalog::Holds(uint32_t container, uint32_t codec) {
    const std::optional<PluginRow<MuxFormatEntry>> muxer = Muxer(container);
    return muxer &&
           (Lists(muxer->row->pVideoCodecs, codec) || Lists(muxer->row->pAudioCodecs, codec));
}

}  // namespace tolva_kit
