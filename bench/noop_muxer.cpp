// libbench_muxer.so (see noop_plugins.h).
#include <atomic>
#include <chrono>

#include "noop_plugins.h"

namespace {

// Written by the worker thread only; a relaxed load and store keep the per-packet cost at a
// plain increment.
std::atomic<int64_t> g_packets{0};
// Steady-clock times, so the benchmark can subtract its own steady-clock start from them.
std::atomic<int64_t> g_firstPacketNs{0};
std::atomic<int64_t> g_closeNs{0};
// Only the address is used, as a non-null handle. The counters are global rather than per handle,
// so they describe one output at a time.
int g_handle = 0;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void* Create() {
    return &g_handle;
}

void AddStream(void*, int32_t, uint32_t, uint32_t, uint32_t, EncodeParam*) {}

int32_t Open(void*, uint32_t, const char16_t*) {
    return 1;
}

// The time is stored before the count is released, so a reader that sees a non-zero count through
// BenchMuxerPackets also sees the first packet's time. Swapped, BM_StartToFirstFrame could read 0.
int32_t WritePacket(void*, uint32_t, void*, int64_t) {
    const int64_t packets = g_packets.load(std::memory_order_relaxed);
    if (packets == 0) {
        g_firstPacketNs.store(NowNs(), std::memory_order_relaxed);
    }
    g_packets.store(packets + 1, std::memory_order_release);
    return 1;
}

void Close(void*) {
    g_closeNs.store(NowNs(), std::memory_order_release);
}

void WriteHeader(void*, uint32_t, const uint8_t*, int32_t) {}

CodecFlag g_encoded[] = {{MakeFourcc('H', '2', '6', '4'), 0},
                         {MakeFourcc('A', 'A', 'C', ' '), 0},
                         {MakeFourcc('S', 'U', 'B', 'T'), 0},
                         {0, 0}};
CodecFlag g_inline[] = {{MakeFourcc('H', '2', '6', '4'), 1},
                        {MakeFourcc('A', 'A', 'C', ' '), 1},
                        {MakeFourcc('S', 'U', 'B', 'T'), 1},
                        {0, 0}};

// The same codec table serves as the audio and the video list, so the two containers differ only
// in their FourCC and the flag in that table.
MuxFormatEntry MakeRow(uint32_t fourcc, CodecFlag* codecs) {
    MuxFormatEntry row{};
    row.dwFourcc = fourcc;
    row.pAudioCodecs = codecs;
    row.pVideoCodecs = codecs;
    row.fnCreate = &Create;
    row.fnAddStream = &AddStream;
    row.fnOpen = &Open;
    row.fnWritePacket = &WritePacket;
    row.fnClose = &Close;
    row.fnWriteHeader = &WriteHeader;
    return row;
}

MuxFormatEntry g_formats[] = {MakeRow(kFourccBNCH, g_encoded), MakeRow(kFourccBNCI, g_inline), {}};

}  // namespace

extern "C" {

MuxFormatEntry* GetFileMultiStreamFormats(void) {
    return g_formats;
}

// Call it only while no job writes: WritePacket loads and then stores, so a packet in flight could
// put the old count plus one back over the zero.
void BenchMuxerReset(void) {
    g_packets = 0;
    g_firstPacketNs = 0;
    g_closeNs = 0;
}

int64_t BenchMuxerPackets(void) {
    return g_packets.load(std::memory_order_acquire);
}

int64_t BenchMuxerFirstPacketNs(void) {
    return g_firstPacketNs.load(std::memory_order_relaxed);
}

int64_t BenchMuxerCloseNs(void) {
    return g_closeNs.load(std::memory_order_acquire);
}

}  // extern "C"
