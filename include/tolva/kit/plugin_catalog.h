// Tolva host kit: the plug-ins a job would get, found by the converter module's own search
// (tolva/kit/plugin_search.h), so that what a host shows its user is what a conversion uses.
//
// The description file "Dll_Info_Config.xml" in the host utility library's configuration
// directory (GetConfigDirectory) is read by COMSupport.so, taken from the library search path
// or else from beside the converter module. The libraries it names are loaded from
// "<plug-in root>/PlugIns/" (GetPluginRootDirectory) and stay loaded, as the converter keeps
// them. For a codec the converter takes the row of the last listed library that offers it; for
// a container, the first row of the one library named. Both directories are asked once, when
// the catalogue is made; every look-up makes and releases a description object of its own, as
// every search of the converter does.
//
// One thread at a time uses a catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolva/dllinfo.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/plugin.h"

namespace tolva_kit {

// A row of a plug-in's table and the library it came from.
template <typename Row>
struct PluginRow {
    std::string file;  // as the description file names it
    const Row* row = nullptr;
    void* library = nullptr;  // its dlopen handle, for dlsym (the catalogue keeps it loaded)
};

class PluginCatalog {
  public:
    // moduleFolder: where the converter module is (ConverterModule::Folder()); may be empty.
    explicit PluginCatalog(const std::string& moduleFolder);

    // Empty while the description file could be read for every look-up so far; otherwise why
    // not, the first time it could not (a look-up then finds nothing, as the converter's
    // search does). Without COMSupport.so this is set from the start.
    const std::string& Problem() const { return m_problem; }
    const std::string& DescriptionFile() const { return m_descriptionFile; }
    const std::string& PluginFolder() const { return m_pluginFolder; }

    std::optional<PluginRow<EncoderEntry>> Encoder(uint32_t codec);
    std::optional<PluginRow<MuxFormatEntry>> Muxer(uint32_t container);
    // Whether the container's muxer row lists codec, in its video or its audio list. This is
    // all a host needs to know of what a container takes: false without a muxer.
    bool Holds(uint32_t container, uint32_t codec);
    // The container's muxer library's TolvaMuxerOutputResult (tolva/ffmpeg/codecs.h: ours
    // export it), for SegmentedJob::outputResult; null without a muxer or the export.
    PFN_TolvaMuxerOutputResult OutputResult(uint32_t container);

    // What the look-ups so far passed over, one line each: libraries that did not load, lack
    // their table, or carry a name the converter refuses.
    const std::vector<std::string>& Notes() const { return m_notes; }

  private:
    class Observer;  // turns what a search reports into problems and notes

    void SetProblem(std::string problem);
    void Note(std::string line);

    PFN_TolvaCreateInstance m_create = nullptr;  // of COMSupport.so, never unloaded
    std::u16string m_configDirectory;
    std::u16string m_pluginRoot;
    std::string m_problem;
    std::string m_descriptionFile;
    std::string m_pluginFolder;  // with its trailing '/'
    std::vector<std::string> m_notes;
};

}  // namespace tolva_kit
