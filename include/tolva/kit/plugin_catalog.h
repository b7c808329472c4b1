// Tolva host kit: the plug-ins a job would get, found the way the converter module finds
// them, so that what a host shows its user is what a conversion uses.
//
// The description file "Dll_Info_Config.xml" in the host utility library's configuration
// directory (GetConfigDirectory) is read by COMSupport.so, taken from the library search path
// or else from beside the converter module. The libraries it names are loaded from
// "<plug-in root>/PlugIns/" (GetPluginRootDirectory), only by a name inside it, and stay
// loaded, as the converter keeps them. For a codec the converter takes the row of the last
// listed library that offers it; for a container, the first row of the one library named.
//
// One thread at a time uses a catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolva/dllinfo.h"
#include "tolva/kit/com_ref.h"
#include "tolva/plugin.h"

namespace tolva_kit {

// A row of a plug-in's table and the library it came from.
template <typename Row>
struct PluginRow {
    std::string file;  // as the description file names it
    const Row* row = nullptr;
};

class PluginCatalog {
  public:
    // moduleFolder: where the converter module is (ConverterModule::Folder()); may be empty.
    explicit PluginCatalog(const std::string& moduleFolder);

    // Empty when the description file was read; otherwise why not (every look-up then finds
    // nothing, as every search of the converter fails).
    const std::string& Problem() const { return m_problem; }
    const std::string& DescriptionFile() const { return m_descriptionFile; }
    const std::string& PluginFolder() const { return m_pluginFolder; }

    std::optional<PluginRow<EncoderEntry>> Encoder(uint32_t codec);
    std::optional<PluginRow<MuxFormatEntry>> Muxer(uint32_t container);
    // Whether the container's muxer row lists codec, in its video or its audio list. This is
    // all a host needs to know of what a container takes: false without a muxer.
    bool Holds(uint32_t container, uint32_t codec);

    // What the look-ups so far passed over, one line each: libraries that did not load, lack
    // their table, or carry a name the converter refuses.
    const std::vector<std::string>& Notes() const { return m_notes; }

  private:
    // The library a description entry names, loaded; null (with a note) when it is refused
    // or does not load.
    void* LoadPlugin(const DllInfoEntry& entry, std::string* file);
    void Note(std::string line);

    ComRef<IDllInfoConfig> m_config;
    std::string m_problem;
    std::string m_descriptionFile;
    std::string m_pluginFolder;  // with its trailing '/'
    std::vector<std::string> m_notes;
};

}  // namespace tolva_kit
