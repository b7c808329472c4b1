/*
 * Resolves the exports of the two plug-in libraries and searches the tables they return. The
 * getters keep their results in statics, so each export is looked up once, and the pointers stay
 * valid because the libraries remain loaded. A missing library or export throws, while a missing
 * row gives null or false.
 */
#include "support/plugins.h"

#include <dlfcn.h>

#include <stdexcept>

namespace fftest {
namespace {

void* Symbol(const char* file, const char* name) {
    // Loaded once and never closed, as the converter keeps its plug-ins.
    void* library = dlopen(PluginPath(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes an unresolved symbol fail here, with its text in dlerror, rather than at a
    // first call later.
    if (library == nullptr) {
        throw std::runtime_error(dlerror());
    }
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("no ") + name + " in " + file);
    }
    return symbol;
}

}  // namespace

std::string PluginPath(const char* file) {
    return std::string(TOLVA_TEST_PLUGIN_DIR "/") + file;
}

const EncoderEntry* EncoderTable() {
    // When Symbol throws, the static stays unset and the next call repeats the lookup.
    static const EncoderEntry* table =
        reinterpret_cast<PFN_GetEncoders>(Symbol("libtolva_ffmpeg_encoder.so", "GetEncoders"))();
    return table;
}

const MuxFormatEntry* MuxerTable() {
    static const MuxFormatEntry* table = reinterpret_cast<PFN_GetFileMultiStreamFormats>(
        Symbol("libtolva_ffmpeg_muxer.so", "GetFileMultiStreamFormats"))();
    return table;
}

PFN_TolvaMuxerOutputResult MuxerOutputResult() {
    static const auto function = reinterpret_cast<PFN_TolvaMuxerOutputResult>(
        Symbol("libtolva_ffmpeg_muxer.so", TOLVA_MUXER_OUTPUT_RESULT_EXPORT));
    return function;
}

const EncoderEntry* EncoderRow(uint32_t codec) {
    // A zero FourCC ends the table, so looking for codec 0 gives null.
    for (const EncoderEntry* row = EncoderTable(); row->dwFourcc != 0; ++row) {
        if (row->dwFourcc == codec) {
            return row;
        }
    }
    return nullptr;
}

const MuxFormatEntry* MuxerRow(uint32_t container) {
    for (const MuxFormatEntry* row = MuxerTable(); row->dwFourcc != 0; ++row) {
        if (row->dwFourcc == container) {
            return row;
        }
    }
    return nullptr;
}

bool IsInline(uint32_t container, uint32_t codec) {
    const MuxFormatEntry* row = MuxerRow(container);
    if (row == nullptr) {
        return false;
    }
    for (const CodecFlag* list : {row->pVideoCodecs, row->pAudioCodecs}) {
        // A null list is passed over. A match with bInline 0 does not end the search, so a later
        // entry can still answer true.
        for (; list != nullptr && list->dwFourcc != 0; ++list) {
            if (list->dwFourcc == codec && list->bInline != 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace fftest
