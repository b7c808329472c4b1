#include "plugin_list.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "host/host.h"
#include "job_plan.h"
#include "platform/text.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/plugin.h"

namespace tolva_convert {

namespace {

std::string FourccString(uint32_t fourcc) {
    return plat::ToUtf8(FormatFourcc(fourcc).c_str());
}

const char* MediaName(int32_t media) {
    switch (media) {
        case CODEC_MEDIA_VIDEO:
            return "video";
        case CODEC_MEDIA_AUDIO:
            return "audio";
        default:
            return "subtitle";
    }
}

template <typename Table>
std::vector<std::pair<uint32_t, std::string>> NamesByFourcc(const Table& table) {
    std::vector<std::pair<uint32_t, std::string>> rows;
    for (const auto& row : table) {
        auto found = std::find_if(rows.begin(), rows.end(),
                                  [&row](const auto& r) { return r.first == row.dwFourcc; });
        if (found == rows.end()) {
            rows.emplace_back(row.dwFourcc, std::string(row.name));
        } else {
            found->second += ", " + std::string(row.name);
        }
    }
    return rows;
}

}  // namespace

bool PluginInventory::Holds(uint32_t container, uint32_t codec) const {
    const auto found = containerCodecs.find(container);
    if (found == containerCodecs.end()) {
        return ContainerHolds(container, codec);
    }
    return found->second.contains(codec);
}

std::string PluginFolder() {
    return plat::ToUtf8(host::PluginRootDirectory()) + "/PlugIns";
}

PluginInventory ScanPlugins(const std::string& folder) {
    PluginInventory inventory;
    inventory.folder = folder;
    std::error_code error;
    std::set<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".so") {
            files.insert(entry.path());
        }
    }
    for (const std::filesystem::path& file : files) {
        // Plug-ins stay loaded, as the converter keeps them.
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            continue;
        }
        inventory.libraries += 1;
        const std::string name = file.filename().string();
        if (auto get = reinterpret_cast<PFN_GetEncoders>(dlsym(library, "GetEncoders"))) {
            for (const EncoderEntry* row = get(); row != nullptr && row->dwFourcc != 0; ++row) {
                inventory.encoders.emplace(row->dwFourcc, name);
            }
        }
        if (auto get = reinterpret_cast<PFN_GetFileMultiStreamFormats>(
                dlsym(library, "GetFileMultiStreamFormats"))) {
            for (const MuxFormatEntry* row = get(); row != nullptr && row->dwFourcc != 0; ++row) {
                if (inventory.muxers.emplace(row->dwFourcc, name).second) {
                    std::set<uint32_t>& codecs = inventory.containerCodecs[row->dwFourcc];
                    for (const CodecFlag* list : {row->pVideoCodecs, row->pAudioCodecs}) {
                        for (; list != nullptr && list->dwFourcc != 0; ++list) {
                            codecs.insert(list->dwFourcc);
                        }
                    }
                }
            }
        }
    }
    return inventory;
}

void PrintPluginTable(const PluginInventory& inventory, std::FILE* out) {
    const auto providedBy = [](const std::map<uint32_t, std::string>& found, uint32_t fourcc) {
        const auto it = found.find(fourcc);
        return it != found.end() ? it->second : std::string("-");
    };
    std::fprintf(out, "%-9s %-6s %-40s %s\n", "codec", "FourCC", "names", "encoder plug-in");
    for (const auto& [fourcc, names] : NamesByFourcc(kCodecNames)) {
        std::fprintf(out, "%-9s %-6s %-40s %s\n", MediaName(CodecMediaOf(fourcc)),
                     FourccString(fourcc).c_str(), names.c_str(),
                     providedBy(inventory.encoders, fourcc).c_str());
    }
    std::fprintf(out, "\n%-16s %-40s %s\n", "container FourCC", "names", "muxer plug-in");
    for (const auto& [fourcc, names] : NamesByFourcc(kContainerNames)) {
        std::fprintf(out, "%-16s %-40s %s\n", FourccString(fourcc).c_str(), names.c_str(),
                     providedBy(inventory.muxers, fourcc).c_str());
    }
    std::fprintf(out, "\nplug-in folder: %s (%d plug-in librar%s)\n", inventory.folder.c_str(),
                 inventory.libraries, inventory.libraries == 1 ? "y" : "ies");
}

}  // namespace tolva_convert
