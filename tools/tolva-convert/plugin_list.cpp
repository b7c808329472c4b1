/*
 * Prints two tables, codecs with their encoder plug-ins and containers with their muxers, followed
 * by where the catalog looked and what it has to say. NamesByFourcc first folds the name tables to
 * one row per FourCC, and PrintPluginTable asks the catalog once for each row. A dash stands where
 * no plug-in was found. HeldCodecs fills the last column from the lists in the muxer's own row.
 */
#include "plugin_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/text.h"

namespace tolva_convert {

namespace {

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

// Rows keep the order in which each FourCC first appears in the table. Further names of the same
// code are added to its row, so entries "a" and "b" with one code give "a, b".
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

// The codecs of tolva/ffmpeg/codecs.h that a muxer row lists, as FourCC text.
std::string HeldCodecs(const MuxFormatEntry& row) {
    std::string held;
    // The outer loop runs over the named codecs, so the text follows that table's order and a
    // listed codec without a name there is left out.
    for (const auto& [codec, names] : NamesByFourcc(kCodecNames)) {
        for (const CodecFlag* list : {row.pVideoCodecs, row.pAudioCodecs}) {
            // Either list may be null, and an entry with a zero FourCC ends it.
            for (; list != nullptr && list->dwFourcc != 0; ++list) {
                if (list->dwFourcc == codec) {
                    held += (held.empty() ? "" : " ") + FourccString(codec) +
                            (list->bInline != 0 ? "(inline)" : "");
                    // Leaves this list only; the next one is still searched.
                    break;
                }
            }
        }
    }
    return held;
}

}  // namespace

std::string FourccString(uint32_t fourcc) {
    std::string text = tolva::ToUtf8(FormatFourcc(fourcc).c_str());
    // For text that is all spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // everything is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

void PrintPluginTable(tolva_kit::PluginCatalog& catalog, std::FILE* out) {
    std::fprintf(out, "%-9s %-6s %-40s %s\n", "codec", "FourCC", "names", "encoder plug-in");
    for (const auto& [fourcc, names] : NamesByFourcc(kCodecNames)) {
        const auto encoder = catalog.Encoder(fourcc);
        std::fprintf(out, "%-9s %-6s %-40s %s\n", MediaName(CodecMediaOf(fourcc)),
                     FourccString(fourcc).c_str(), names.c_str(),
                     encoder ? encoder->file.c_str() : "-");
    }
    std::fprintf(out, "\n%-16s %-24s %-28s %s\n", "container FourCC", "names", "muxer plug-in",
                 "codecs it takes");
    for (const auto& [fourcc, names] : NamesByFourcc(kContainerNames)) {
        const auto muxer = catalog.Muxer(fourcc);
        std::fprintf(out, "%-16s %-24s %-28s %s\n", FourccString(fourcc).c_str(), names.c_str(),
                     muxer ? muxer->file.c_str() : "-",
                     muxer ? HeldCodecs(*muxer->row).c_str() : "-");
    }
    std::fprintf(out, "\ndescription file: %s\nplug-in folder: %s\n",
                 catalog.DescriptionFile().c_str(), catalog.PluginFolder().c_str());
    if (!catalog.Problem().empty()) {
        std::fprintf(out, "problem: %s\n", catalog.Problem().c_str());
    }
    for (const std::string& note : catalog.Notes()) {
        std::fprintf(out, "note: %s\n", note.c_str());
    }
}

}  // namespace tolva_convert
