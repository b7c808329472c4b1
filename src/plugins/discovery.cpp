/*
 * Answers three questions about plug-ins: which row encodes a codec, whether a container's muxer
 * library encodes a codec itself, and which row describes a container. The kit's search functions
 * do the work, while LogObserver tells them the host's directories and turns their events into log
 * lines. The global functions first load a description object and then search it; the variants
 * ending in "In" start from one the caller has loaded. Each call builds its own observer, so
 * nothing is shared between calls.
 */
#include "plugins/discovery.h"

#include <iterator>

#include "host_utility/host.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "tolva/kit/plugin_search.h"

namespace plugins {

namespace {

using tolva_kit::PluginNameRefusal;
using tolva_kit::PluginSearch;

// The name each search goes by in its log lines.
const char16_t* Caller(PluginSearch search) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a search is added.
    switch (search) {
        case PluginSearch::kEncoder:
            return u"FindEncoderInfo";
        case PluginSearch::kInline:
            return u"CEncoderMediaStream::IsInlineEncoder";
        case PluginSearch::kFileFormat:
            return u"FindFileFormat";
    }
    return u"";  // not reached: every search is named above
}

// The converter's log lines about a search.
class LogObserver final : public tolva_kit::PluginSearchObserver {
  public:
    // The search takes both directories from its observer, so these two overrides decide where the
    // description file and the plug-in libraries are looked for.
    std::u16string ConfigDirectory() override { return host::ConfigDirectory(); }
    std::u16string PluginRoot() override { return host::PluginRootDirectory(); }

    void DescriptionPathTooLong(PluginSearch search) override {
        WriteLog(
            u"Tolva_MultiStreamConverter:: %ls description file path does not fit in %d "
            u"characters \n",
            Caller(search), static_cast<int32_t>(kPathChars));
    }

    void NoMuxerLibrary(PluginSearch search, uint32_t container) override {
        // The temporary string from FormatFourcc lives until the end of this full statement, so
        // its c_str() stays valid during the WriteLog call.
        WriteLog(search == PluginSearch::kInline
                     ? u"Tolva_MultiStreamConverter:: CEncoderMediaStream::IsInlineEncoder "
                       u"Failed:%ls"
                     : u"Tolva_MultiStreamConverter:: FindFileFormat GetFileMuxDllNames "
                       u"failed:%ls",
                 FormatFourcc(container).c_str());
    }

    void NameRefused(PluginSearch search, const DllInfoEntry& entry,
                     PluginNameRefusal why) override {
        // An unterminated name is reported by its field size alone, because printing it with %ls
        // would read past the end of the field. The other two refusals print the name and so rely
        // on its terminator.
        switch (why) {
            case PluginNameRefusal::kUnterminated:
                WriteLog(
                    u"Tolva_MultiStreamConverter:: %ls refused a plug-in file name that fills "
                    u"its %d characters without a terminator \n",
                    Caller(search), static_cast<int32_t>(std::size(entry.szFileName)));
                return;
            case PluginNameRefusal::kLeavesFolder:
                WriteLog(
                    u"Tolva_MultiStreamConverter:: %ls refused plug-in file name [%ls]: its path "
                    u"leaves the plug-in directory \n",
                    Caller(search), entry.szFileName);
                return;
            case PluginNameRefusal::kPathTooLong:
                WriteLog(
                    u"Tolva_MultiStreamConverter:: %ls plug-in path for [%ls] does not fit in %d "
                    u"characters \n",
                    Caller(search), entry.szFileName, static_cast<int32_t>(kPathChars));
                return;
        }
    }

    void Loading(PluginSearch search, const char16_t* path) override {
        switch (search) {
            case PluginSearch::kEncoder:
                WriteLog(u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen:%ls", path);
                return;
            case PluginSearch::kInline:
                WriteLog(
                    u"Tolva_MultiStreamConverter::  CEncoderMediaStream::IsInlineEncoder "
                    u"LoadLibrary:%ls",
                    path);
                return;
            case PluginSearch::kFileFormat:
                WriteLog(u"Tolva_MultiStreamConverter:: FindFileFormat LoadLibrary:%ls", path);
                return;
        }
    }

    void Loaded(PluginSearch search, const DllInfoEntry&, const char16_t*, void* module,
                const char*) override {
        // The handle is cut to its low 32 bits to match %08x, so on a 64-bit system the logged
        // value identifies the module only in part.
        switch (search) {
            case PluginSearch::kEncoder:
                WriteLog(u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen result:0x%08x",
                         plat::HandleLow32(module));
                return;
            case PluginSearch::kInline:
                WriteLog(
                    u"Tolva_MultiStreamConverter::  CEncoderMediaStream::IsInlineEncoder "
                    u"hModule:0x%08x",
                    plat::HandleLow32(module));
                return;
            case PluginSearch::kFileFormat:
                WriteLog(u"Tolva_MultiStreamConverter:: FindFileFormat hModule:0x%08x",
                         plat::HandleLow32(module));
                return;
        }
    }

    void NoTable(PluginSearch search, const DllInfoEntry&, void* module) override {
        // Only the inline search logs a missing table here; the other two pass over it without a
        // line from this observer.
        if (search == PluginSearch::kInline) {
            WriteLog(
                u"Tolva_MultiStreamConverter::  CEncoderMediaStream::IsInlineEncoder "
                u"hModule:0x%08x Cant Find GetFileFormatsMultiStream",
                plat::HandleLow32(module));
        }
    }
};

// TolvaCreateInstance of COMSupport.so, loaded by name (never freed); null when either is
// missing.
PFN_TolvaCreateInstance DescriptionReader() {
    plat::CoInitialize();
    plat::HMODULE comSupport = plat::LoadLibraryW(u"COMSupport.dll");
    return reinterpret_cast<PFN_TolvaCreateInstance>(
        plat::GetProcAddress(comSupport, "TolvaCreateInstance"));
}

// The observer is handed on so that problems met while loading, such as a description path that is
// too long, are logged under the name of the search that asked.
IDllInfoConfig* LoadDescription(PluginSearch search, LogObserver& log) {
    return tolva_kit::LoadPluginDescription(DescriptionReader(), search, log);
}

}  // namespace

// Skips the loading step and searches the given object directly, with the same search and the same
// log lines as FindEncoderInfo.
EncoderEntry* FindEncoderInfoIn(IDllInfoConfig* config, uint32_t codec) {
    LogObserver log;
    return tolva_kit::SearchEncoder(config, codec, log).row;
}

int32_t IsInlineEncoderIn(IDllInfoConfig* config, uint32_t container, uint32_t codec) {
    LogObserver log;
    return tolva_kit::SearchInline(config, container, codec, log) ? 1 : 0;
}

MuxFormatEntry* FindFileFormatIn(IDllInfoConfig* config, uint32_t container) {
    LogObserver log;
    return tolva_kit::SearchFileFormat(config, container, log).row;
}

}  // namespace plugins

EncoderEntry* FindEncoderInfo(uint32_t codec) {
    plugins::LogObserver log;
    IDllInfoConfig* config = plugins::LoadDescription(tolva_kit::PluginSearch::kEncoder, log);
    // A null config means the description could not be loaded. The search needs an object, so it
    // is not run and the caller gets the same null as for a codec that was not found.
    return config != nullptr ? tolva_kit::SearchEncoder(config, codec, log).row : nullptr;
}

int32_t IsInlineEncoder(uint32_t container, uint32_t codec) {
    plugins::LogObserver log;
    IDllInfoConfig* config = plugins::LoadDescription(tolva_kit::PluginSearch::kInline, log);
    // The && binds tighter than the ?:, so the result is 1 only when the description was loaded
    // and the search succeeded. A failed load therefore reads as 0, the same as a codec that is
    // not inline.
    return config != nullptr && tolva_kit::SearchInline(config, container, codec, log) ? 1 : 0;
}

MuxFormatEntry* FindFileFormat(uint32_t container) {
    plugins::LogObserver log;
    IDllInfoConfig* config = plugins::LoadDescription(tolva_kit::PluginSearch::kFileFormat, log);
    // As with the encoder search, null covers both a description that did not load and a container
    // without a row; only the log can tell them apart.
    return config != nullptr ? tolva_kit::SearchFileFormat(config, container, log).row : nullptr;
}
