// --list-plugins: the codec and container table of tolva/ffmpeg/codecs.h, and which of them the
// plug-ins in the plug-in folder provide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace tolva_convert {

struct PluginInventory {
    std::string folder;
    int libraries = 0;                         // plug-in files that loaded
    std::map<uint32_t, std::string> encoders;  // codec FourCC -> file that encodes it
    std::map<uint32_t, std::string> muxers;    // container FourCC -> file that writes it
    // container FourCC -> the codecs its muxer row lists (video, subtitle and audio)
    std::map<uint32_t, std::set<uint32_t>> containerCodecs;

    // What the muxer plug-in for the container lists; without one, ContainerHolds.
    bool Holds(uint32_t container, uint32_t codec) const;
};

// Loads every .so in folder and reads its encoder and muxer tables.
PluginInventory ScanPlugins(const std::string& folder);
// <plug-in root>/PlugIns, as the converter finds it.
std::string PluginFolder();

void PrintPluginTable(const PluginInventory& inventory, std::FILE* out);

}  // namespace tolva_convert
