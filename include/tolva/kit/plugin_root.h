// Tolva host kit: a host's own plug-ins beside the installed ones.
//
// The converter reads one description file and loads plug-ins from one folder. MakePluginRoot
// makes a folder that is both: "<folder>/PlugIns/" with links to the installed plug-ins and to
// the host's libraries, and "<folder>/Dll_Info_Config.xml" naming all of them.
//
//   tolva_kit::OwnPlugin gray{"/opt/app/lib/libgray_encoder.so", {GRAY}, {}};
//   if (!tolva_kit::MakePluginRoot(stateDir + "/plugins", module->Folder(), {gray}, &error))
//       ...
//   tolva_kit::UsePluginRoot(stateDir + "/plugins");   // before the first converter
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolva_kit {

struct OwnPlugin {
    std::string path;                  // the host's library (a link to it is made)
    std::vector<uint32_t> codecs;      // an encoder library: the codecs it serves
    std::vector<uint32_t> containers;  // a muxer library: the containers it writes
};

// Makes folder (created when missing; the links and the description file in it are replaced)
// a configuration folder and plug-in root for installed's plug-ins (the folder of the
// converter module, ConverterModule::Folder(): its Dll_Info_Config.xml and PlugIns/) and the
// host's own. The host's win where both serve the same FourCC: its encoders are listed after
// ours (the converter takes the last library for a codec), its muxers before ours (the first
// for a container). False with *error set: a library that is missing, a name that one of ours
// has, a FourCC that is not four characters, an installed description file that cannot be read.
bool MakePluginRoot(const std::string& folder, const std::string& installed,
                    const std::vector<OwnPlugin>& own, std::string* error);

// Points our libTolva_Log.so at folder: TOLVA_CONFIG_DIR and TOLVA_PLUGIN_ROOT. They are read
// at every search, process-wide: set them before the first converter and not while one runs.
// A host with a libTolva_Log.so of its own answers the two directories with folder instead.
void UsePluginRoot(const std::string& folder);

}  // namespace tolva_kit
