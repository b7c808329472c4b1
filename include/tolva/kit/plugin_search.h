// Tolva host kit: the plug-in search of the converter module, shared with the host kit's
// catalogue (tolva/kit/plugin_catalog.h), so that both find the same plug-in for a FourCC.
//
// A search makes a description object with the description-file reader's creation function
// (TolvaCreateInstance of COMSupport.so), loads "<config dir>/Dll_Info_Config.xml" into it,
// asks it which libraries serve the FourCC, loads them from "<plug-in root>/PlugIns/" and
// walks their tables; it releases the object on every path before it returns.
// The user of a search supplies the two directories and learns what happened through a
// PluginSearchObserver: the converter writes its log lines from it, the catalogue its notes.
//
// Libraries stay loaded, except an encoder library without "GetEncoders", which is unloaded at
// once. The rows returned are the plug-in's own and valid for the life of the process.
// No shared state: searches may run on several threads at once, each with its own observer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tolva/dllinfo.h"
#include "tolva/plugin.h"

namespace tolva_kit {

// Which search is running, so that an observer can tell its lines apart.
enum class PluginSearch {
    kEncoder,     // the encoder row of a codec (description load mode 2)
    kInline,      // whether a container's muxer encodes a codec itself (mode 3)
    kFileFormat,  // the format row of a container (mode 3)
};

// Why a name from the description object is not loaded.
enum class PluginNameRefusal {
    kUnterminated,  // it fills its 260-character field without a terminator
    kLeavesFolder,  // a ".." of it climbs out of the plug-in folder (IsPluginNameInsideFolder)
    kPathTooLong,   // "<plug-in root>/PlugIns/<name>" does not fit in kPathChars
};

// What a search asks and reports while it runs, on the searching thread. The two directories
// must be given; every report has a default that does nothing.
class PluginSearchObserver {
  public:
    // The directories, each asked at most once per search: the folder of the description file
    // and the plug-in root, without a trailing separator.
    virtual std::u16string ConfigDirectory() = 0;
    virtual std::u16string PluginRoot() = 0;

    // No description object: the reader made none (result is its answer), or an encoder
    // search got a result of 1.
    virtual void NoDescriptionObject(PluginSearch, HRESULT /*result*/) {}
    // The description file's path does not fit in kPathChars; the search finds nothing.
    virtual void DescriptionPathTooLong(PluginSearch) {}
    // LoadConfig answered result (which the search does not examine further).
    virtual void DescriptionLoaded(PluginSearch, const char16_t* /*path*/, HRESULT /*result*/) {}
    // The description names no muxer library for container.
    virtual void NoMuxerLibrary(PluginSearch, uint32_t /*container*/) {}
    // entry's library is passed over without being loaded.
    virtual void NameRefused(PluginSearch, const DllInfoEntry& /*entry*/, PluginNameRefusal) {}
    // Around the load of entry's library from path; module is null and error says why when
    // it did not load.
    virtual void Loading(PluginSearch, const char16_t* /*path*/) {}
    virtual void Loaded(PluginSearch, const DllInfoEntry& /*entry*/, const char16_t* /*path*/,
                        void* /*module*/, const char* /*error*/) {}
    // The library of entry loaded but lacks its table export ("GetEncoders" for the encoder
    // search, "GetFileMultiStreamFormats" otherwise).
    virtual void NoTable(PluginSearch, const DllInfoEntry& /*entry*/, void* /*module*/) {}

  protected:
    ~PluginSearchObserver() = default;
};

// A row and the library it came from.
template <typename Row>
struct PluginMatch {
    Row* row = nullptr;
    std::u16string file;  // the name the description object gave
};

// Whether "<plug-in root>/PlugIns/<name>" stays inside the plug-in folder, read one part at a
// time: an empty part (a leading or doubled '/') and "." stay where they are, ".." goes up one
// folder, and going up from the plug-in folder leaves it, even to come back
// ("../PlugIns/x.so"). An empty name is the folder itself, which no library can be.
bool IsPluginNameInsideFolder(std::u16string_view name);

// A loaded description object, one reference for the caller. Null when create is null (the
// reader is missing; nothing is observed), makes no object, answers 1 to an encoder search,
// or when the description file's path does not fit.
IDllInfoConfig* LoadPluginDescription(PFN_TolvaCreateInstance create, PluginSearch search,
                                      PluginSearchObserver& observer);

// The searches over a loaded description object. Each takes over the caller's reference on
// config (not null).
//
// Every library named for codec, in order; the first row of codec in the last one that has
// such a row wins. A count of 0 with a list is taken as 1. A table export that answers null
// ends the search with nothing.
PluginMatch<EncoderEntry> SearchEncoder(IDllInfoConfig* config, uint32_t codec,
                                        PluginSearchObserver& observer);
// True when the muxer library of container flags codec as its own (inline) in the video or
// the audio list of a row of container; a row whose audio list does not name codec is passed
// over.
bool SearchInline(IDllInfoConfig* config, uint32_t container, uint32_t codec,
                  PluginSearchObserver& observer);
// The first row of container in its muxer library.
PluginMatch<MuxFormatEntry> SearchFileFormat(IDllInfoConfig* config, uint32_t container,
                                             PluginSearchObserver& observer);

}  // namespace tolva_kit
