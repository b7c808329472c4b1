// No-op plug-ins for the engine benchmarks, built into <build>/bench-plugins/PlugIns/:
// libbench_encoder.so, whose encoders return one fixed 16-byte packet per frame, and
// libbench_muxer.so, which discards every packet. Neither allocates per frame, so what the
// benchmarks measure is the conversion loop itself.
//
// Encoders: H264, AAC and SUBT, each with a small codec header.
// Containers: BNCH takes the three codecs from the encoder library; BNCI declares all three
// inline (the muxer gets the frames unencoded and no encoder plug-in runs).
#pragma once

#include <cstdint>

#include "tolva/plugin.h"

inline constexpr const char* kBenchEncoderLibrary = "libbench_encoder.so";
inline constexpr const char* kBenchMuxerLibrary = "libbench_muxer.so";
inline constexpr uint32_t kFourccBNCH = MakeFourcc('B', 'N', 'C', 'H');
inline constexpr uint32_t kFourccBNCI = MakeFourcc('B', 'N', 'C', 'I');

extern "C" {
// The muxer's view of the latest output, for timing: packets written so far and the steady
// clock (nanoseconds) at its first packet and at its close (0 until they happen). Written by
// the worker thread, read by any.
void BenchMuxerReset(void);
int64_t BenchMuxerPackets(void);
int64_t BenchMuxerFirstPacketNs(void);
int64_t BenchMuxerCloseNs(void);
}
