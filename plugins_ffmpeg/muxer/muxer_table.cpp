// The library's exports: one format row per container, all served by one muxer, and the
// result of each output file.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/av_util.h"
#include "muxer/container_formats.h"
#include "muxer/ffmpeg_muxer.h"
#include "muxer/output_results.h"
#include "tolva/plugin.h"

namespace ffplug {
namespace {

FfmpegMuxer* AsMuxer(void* handle) {
    return static_cast<FfmpegMuxer*>(handle);
}

// Nothing may unwind into the converter: a failure is a null handle or a zero answer.
void* Create() {
    try {
        return new FfmpegMuxer();
    } catch (...) {
        return nullptr;
    }
}

void AddStream(void* handle, int32_t type, uint32_t /*tag*/, uint32_t /*index*/, uint32_t id,
               EncodeParam* param) {
    // The function has no return value, so an argument that cannot be used is dropped without a
    // report. The tag and the index of the host's call are not passed on: the muxer knows a stream
    // by its id alone.
    if (handle == nullptr || param == nullptr) {
        return;
    }
    try {
        AsMuxer(handle)->AddStream(type, id, *param);
    } catch (...) {
    }
}

int32_t Open(void* handle, uint32_t fourcc, const char16_t* path) {
    FollowHostLogSettings();
    try {
        // The null test comes first, so AsMuxer is not followed for a null handle, and such a call
        // answers 0 like a failed open.
        return handle != nullptr && AsMuxer(handle)->Open(fourcc, path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t WritePacket(void* handle, uint32_t id, void* packet, int64_t /*size*/) {
    if (handle == nullptr || packet == nullptr) {
        return 0;
    }
    try {
        // The host's void pointer is read as a Frame. The separate size argument is not used.
        return AsMuxer(handle)->WritePacket(id, *static_cast<const Frame*>(packet)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void Close(void* handle) {
    if (handle == nullptr) {
        return;
    }
    try {
        AsMuxer(handle)->Close();
    } catch (...) {
    }
    // Outside the try block, so the muxer is freed even when its Close throws. The handle is dead
    // afterwards.
    delete AsMuxer(handle);
}

void WriteHeader(void* handle, uint32_t id, const uint8_t* bytes, int32_t length) {
    if (handle == nullptr) {
        return;
    }
    try {
        AsMuxer(handle)->WriteHeader(id, bytes, length);
    } catch (...) {
    }
}

std::vector<MuxFormatEntry> MakeRows() {
    std::vector<MuxFormatEntry> rows;
    for (const ContainerFormat& format : Containers()) {
        MuxFormatEntry row{};
        row.dwFourcc = format.dwFourcc;
        row.pVideoCodecs = format.pVideoCodecs;
        row.pAudioCodecs = format.pAudioCodecs;
        row.fnCreate = Create;
        row.fnAddStream = AddStream;
        row.fnOpen = Open;
        row.fnWritePacket = WritePacket;
        row.fnClose = Close;
        row.fnWriteHeader = WriteHeader;
        rows.push_back(row);
    }
    rows.push_back(MuxFormatEntry{});  // ends the table
    return rows;
}

}  // namespace
}  // namespace ffplug

extern "C" __attribute__((visibility("default"))) MuxFormatEntry* GetFileMultiStreamFormats() {
    try {
        // Built once, under the language's lock for local statics, and not changed afterwards, so
        // the pointer from data() stays valid for later callers, who must not free it.
        static std::vector<MuxFormatEntry> rows = ffplug::MakeRows();  // tried again next call
        return rows.data();
    } catch (...) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) int32_t TolvaMuxerOutputResult(
    const char16_t* path, char* message, int32_t capacity) {
    // Breaks the build if this signature drifts from the pointer type through which hosts call the
    // export.
    static_assert(std::is_same_v<decltype(&TolvaMuxerOutputResult), PFN_TolvaMuxerOutputResult>);
    if (message != nullptr && capacity > 0) {
        // Cleared before the lookup, so the early return and the catch also leave a terminated
        // string.
        message[0] = '\0';
    }
    if (path == nullptr) {
        return TOLVA_OUTPUT_UNKNOWN;
    }
    try {
        std::string line;
        const TolvaOutputResult result = ffplug::TakeOutputResult(path, &line);
        if (message != nullptr && capacity > 0) {
            // One byte is kept for the terminator: with capacity 8 a line of 20 bytes is cut to 7
            // and message[7] ends it. Capacity 1 leaves just the terminator.
            const size_t length = std::min(line.size(), static_cast<size_t>(capacity) - 1);
            std::memcpy(message, line.data(), length);
            message[length] = '\0';
        }
        return result;
    } catch (...) {
        return TOLVA_OUTPUT_UNKNOWN;
    }
}
