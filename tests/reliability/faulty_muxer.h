// libfaulty_muxer.so: a muxer plug-in that plays the faults the fixture muxer cannot, built
// into <build>/test-plugins/PlugIns/ beside the fixtures. It counts calls and writes nothing.
//
// Containers: FLTY has every function; FLTN has only fnCreate, fnOpen and fnClose (no
// fnAddStream, fnWriteHeader or fnWritePacket). Both take H264, HEVC and SUBT as video and
// AAC and MP3 as audio, none inline.
#pragma once

#include <cstdint>

#include "tolva/plugin.h"

inline constexpr const char* kFaultyMuxerLibrary = "libfaulty_muxer.so";
inline constexpr uint32_t kFourccFLTY = MakeFourcc('F', 'L', 'T', 'Y');
inline constexpr uint32_t kFourccFLTN = MakeFourcc('F', 'L', 'T', 'N');

struct FaultyMuxerCounts {
    int32_t creates;    // handles made (a null fnCreate result is not counted)
    int32_t closes;     // fnClose calls on a handle that was made and not yet closed
    int32_t badCloses;  // fnClose on null, on an unknown handle or a second time
    int64_t packets;    // fnWritePacket calls
};

extern "C" {
void FaultyMuxerReset(void);                     // counts and settings
void FaultyMuxerSetCreateFails(int32_t fails);   // fnCreate returns null
void FaultyMuxerSetWriteResult(int32_t result);  // what fnWritePacket returns (default 1)
void FaultyMuxerGetCounts(FaultyMuxerCounts* out);
}
