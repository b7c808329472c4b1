// Tolva public headers: what an encoder or muxer plug-in library exports.
//
// A plug-in is a shared object in <plug-in root>/PlugIns/, named by the description file
// (see dllinfo.h). Encoder libraries export "GetEncoders", muxer libraries
// "GetFileMultiStreamFormats"; both return tables that stay valid for the life of the
// process (the converter never unloads a plug-in that it uses). Every call below comes from
// the converter's worker thread, one conversion at a time per handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolva/records.h"

extern "C" {

// ---- Encoders -------------------------------------------------------------------------------
// Makes an encoder for `fourcc`; param is valid only during the call. Null means failure.
using PFN_EncoderInit = void* (*)(uint32_t fourcc, EncodeParam* param);
// Encodes one frame (owned by the caller, read during the call only). The encoder sets
// *packet to a record it owns (valid until its next call) and *size, or leaves *packet null
// when it has nothing to give yet. Frames with nFrameMark FRAME_MARK_FLUSH are blank records
// that drain delayed output: an encoder returns one delayed packet per such frame.
using PFN_EncoderEncode = void (*)(void* encoder, Frame* frame, Frame** packet, int64_t* size);
using PFN_EncoderClose = void (*)(void* encoder);
// Codec header (extradata). The bytes stay the encoder's.
using PFN_EncoderGetAudioHeader = void (*)(void* encoder, uint8_t** bytes, int32_t* length);
// Video: two parts (the converter writes the second one first). Subtitles: bytes2 and
// length2 are null.
using PFN_EncoderGetHeader = void (*)(void* encoder, uint8_t** bytes1, int32_t* length1,
                                      uint8_t** bytes2, int32_t* length2);
using PFN_EncoderAudioSetup = void (*)(void* encoder, EncodeParam* param);
// Given the address of the audio plug-in block at offset 6296 of the caller's EncodeParam.
using PFN_EncoderAudioBlock = void (*)(void* audioBlock);

struct EncoderEntry {
    uint32_t dwFourcc;                           // 0    0 ends the table
    uint8_t pluginBytes0[392 - 4];               // 4
    PFN_EncoderInit fnInit;                      // 392
    PFN_EncoderEncode fnEncode;                  // 400
    uint8_t pluginBytes1[8];                     // 408
    PFN_EncoderClose fnClose;                    // 416
    PFN_EncoderGetAudioHeader fnGetAudioHeader;  // 424 may be null
    PFN_EncoderGetHeader fnGetHeader;            // 432 may be null
    uint8_t pluginBytes2[16];                    // 440
    PFN_EncoderAudioSetup fnAudioSetup;          // 456 audio only; may be null
    PFN_EncoderAudioBlock fnAudioBlock;          // 464 audio only; may be null
    uint8_t pluginBytes3[8];                     // 472
};
static_assert(sizeof(EncoderEntry) == 480);
static_assert(offsetof(EncoderEntry, fnInit) == 392);
static_assert(offsetof(EncoderEntry, fnEncode) == 400);
static_assert(offsetof(EncoderEntry, fnClose) == 416);
static_assert(offsetof(EncoderEntry, fnGetAudioHeader) == 424);
static_assert(offsetof(EncoderEntry, fnGetHeader) == 432);
static_assert(offsetof(EncoderEntry, fnAudioSetup) == 456);
static_assert(offsetof(EncoderEntry, fnAudioBlock) == 464);

using PFN_GetEncoders = EncoderEntry* (*)();

// ---- Muxers ---------------------------------------------------------------------------------
struct CodecFlag {
    uint32_t dwFourcc;  // 0 ends a list
    uint32_t bInline;   // nonzero: the muxer encodes this codec itself and receives raw frames
};
static_assert(sizeof(CodecFlag) == 8);

using PFN_MuxerCreate = void* (*)();
// Called once per stream, in job order, before fnOpen. param stays valid until fnClose.
using PFN_MuxerAddStream = void (*)(void* muxer, int32_t type, uint32_t tag, uint32_t index,
                                    uint32_t id, EncodeParam* param);
// Nonzero on success. path is UTF-16.
using PFN_MuxerOpen = int32_t (*)(void* muxer, uint32_t fourcc, const char16_t* path);
// packet is the encoder's packet record, or for an inline codec the raw frame with size 0.
using PFN_MuxerWritePacket = int32_t (*)(void* muxer, uint32_t id, void* packet, int64_t size);
using PFN_MuxerClose = void (*)(void* muxer);
// A length-prefixed header blob (see the converter's README); also called with null and 0
// before fnOpen for a stream whose encoder had no header yet, and again at the end.
using PFN_MuxerWriteHeader = void (*)(void* muxer, uint32_t id, const uint8_t* bytes,
                                      int32_t length);

struct MuxFormatEntry {
    uint32_t dwFourcc;                   // 0    container FourCC; 0 ends the table
    uint8_t pluginBytes0[408 - 4];       // 4
    CodecFlag* pAudioCodecs;             // 408  or null
    CodecFlag* pVideoCodecs;             // 416  or null
    uint8_t pluginBytes1[8];             // 424
    PFN_MuxerCreate fnCreate;            // 432
    PFN_MuxerAddStream fnAddStream;      // 440
    PFN_MuxerOpen fnOpen;                // 448
    PFN_MuxerWritePacket fnWritePacket;  // 456
    PFN_MuxerClose fnClose;              // 464
    PFN_MuxerWriteHeader fnWriteHeader;  // 472
    uint8_t pluginBytes2[8];             // 480
};
static_assert(sizeof(MuxFormatEntry) == 488);
static_assert(offsetof(MuxFormatEntry, pAudioCodecs) == 408);
static_assert(offsetof(MuxFormatEntry, pVideoCodecs) == 416);
static_assert(offsetof(MuxFormatEntry, fnCreate) == 432);
static_assert(offsetof(MuxFormatEntry, fnAddStream) == 440);
static_assert(offsetof(MuxFormatEntry, fnOpen) == 448);
static_assert(offsetof(MuxFormatEntry, fnWritePacket) == 456);
static_assert(offsetof(MuxFormatEntry, fnClose) == 464);
static_assert(offsetof(MuxFormatEntry, fnWriteHeader) == 472);

using PFN_GetFileMultiStreamFormats = MuxFormatEntry* (*)();

}  // extern "C"
