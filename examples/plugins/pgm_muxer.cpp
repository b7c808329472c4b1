// A muxer plug-in of its own: container "PGMS" writes the "GRAY" packets of one video stream
// one after another, which is the byte stream FFmpeg reads as pgm_pipe
// (ffprobe -f pgm_pipe FILE). Other streams are left out. The converter does not read
// fnWritePacket's answer, so a failed write is the muxer's to keep: it writes nothing more and
// removes the file at the end, rather than leave a cut sequence that looks whole.
#include <cstdio>
#include <string>

#include "tolva/plugin.h"
#include "tolva/text.h"

namespace {

constexpr uint32_t kPgmSequence = MakeFourcc('P', 'G', 'M', 'S');
constexpr uint32_t kGray = MakeFourcc('G', 'R', 'A', 'Y');

struct PgmMuxer {
    std::FILE* file = nullptr;
    std::string path;
    bool failed = false;
    uint32_t videoId = 0;
    bool hasVideo = false;
};

void* Create() {
    return new PgmMuxer;
}

void AddStream(void* handle, int32_t type, uint32_t, uint32_t, uint32_t id, EncodeParam* param) {
    auto* muxer = static_cast<PgmMuxer*>(handle);
    if (type == ST_VIDEO && param->video.dwVideoFourcc == kGray && !muxer->hasVideo) {
        muxer->videoId = id;
        muxer->hasVideo = true;
    }
}

int32_t Open(void* handle, uint32_t, const char16_t* path) {
    auto* muxer = static_cast<PgmMuxer*>(handle);
    if (!muxer->hasVideo) {
        return 0;  // nothing this container can hold
    }
    muxer->path = tolva::ToUtf8(path);
    muxer->file = std::fopen(muxer->path.c_str(), "wb");
    return muxer->file != nullptr ? 1 : 0;
}

int32_t WritePacket(void* handle, uint32_t id, void* packet, int64_t size) {
    auto* muxer = static_cast<PgmMuxer*>(handle);
    if (muxer->file == nullptr || muxer->failed || id != muxer->videoId || size <= 0) {
        return 0;
    }
    const Frame& record = *static_cast<const Frame*>(packet);
    const size_t bytes = static_cast<size_t>(record.video.buffer.nBufferLength);
    muxer->failed = std::fwrite(record.video.buffer.pBuffer, 1, bytes, muxer->file) != bytes;
    return muxer->failed ? 0 : 1;
}

void WriteHeader(void*, uint32_t, const uint8_t*, int32_t) {}  // GRAY has no header

void Close(void* handle) {
    auto* muxer = static_cast<PgmMuxer*>(handle);
    if (muxer->file != nullptr && (std::fclose(muxer->file) != 0 || muxer->failed)) {
        std::remove(muxer->path.c_str());
    }
    delete muxer;
}

CodecFlag kVideoCodecs[] = {{kGray, 0}, {0, 0}};

MuxFormatEntry MakeRow() {
    MuxFormatEntry row{};
    row.dwFourcc = kPgmSequence;
    row.pVideoCodecs = kVideoCodecs;
    row.fnCreate = &Create;
    row.fnAddStream = &AddStream;
    row.fnOpen = &Open;
    row.fnWritePacket = &WritePacket;
    row.fnClose = &Close;
    row.fnWriteHeader = &WriteHeader;
    return row;
}

MuxFormatEntry kRows[] = {MakeRow(), MuxFormatEntry{}};

}  // namespace

extern "C" __attribute__((visibility("default"))) MuxFormatEntry* GetFileMultiStreamFormats() {
    return kRows;
}
