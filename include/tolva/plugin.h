// Tolva public headers: the contract between the converter and its encoder and muxer plug-ins.
//
// A plug-in is a shared object in <plug-in root>/PlugIns/, named by the description file
// (dllinfo.h). An encoder library exports "GetEncoders", a muxer library
// "GetFileMultiStreamFormats"; each answers a table of rows that ends with a row whose FourCC
// is 0. The converter calls these exports on every search (once per stream and conversion,
// and more for muxers), possibly from the worker threads of several converters at once: they
// must answer the same table every time, valid for the life of the process. A library that
// the converter has used is never unloaded (an encoder library without "GetEncoders" is
// unloaded at once). The converter reads only the named fields of a row; the pluginBytes are
// the plug-in's own. Encoder rows are used in place, the muxer row is copied at creation.
//
// Which row serves a FourCC: for a codec, the converter loads every library that the
// description file names for it, in order, and takes the first row of that FourCC in the last
// library that has one; for a container, the first row of that FourCC in the one library
// named for it.
//
// One conversion, in the order of the calls. Every call comes from the converter's worker
// thread; the calls on one encoder or muxer handle never overlap, while calls on different
// handles may come from different converters at the same time.
//  1. Per stream, in job order: fnInit; for audio then fnAudioSetup and fnAudioBlock; then the
//     stream's header function (fnGetHeader, or fnGetAudioHeader for audio). When a stream
//     gets no encoder the others are still made, then all of them are closed and the
//     conversion fails before any muxer call.
//  2. The muxer row's fnCreate (no row for the container fails the conversion); per stream,
//     in job order, fnAddStream and then fnWriteHeader with the header of step 1 (null and 0
//     when there was none); then fnOpen.
//  3. One frame at a time, the earliest pending frame of all streams: the stream's fnEncode;
//     when it gave a packet, first, for a stream that has no header yet, the header function
//     and fnWriteHeader when it now reports one, then fnWritePacket.
//  4. Only when every stream has run out of frames (not after a stop, nor when the job's
//     length is reached): the video drain. Each video encoder gets one FRAME_MARK_FLUSH
//     frame, and more while it has given fewer packets than it was sent frames, at most 1001
//     in all; every packet goes to fnWritePacket. Audio and subtitle encoders are not drained.
//  5. Per stream the header function again, and fnWriteHeader when there is a header (also
//     after a stop), so a header that grew during the conversion reaches the muxer.
//  6. fnClose on every encoder, in job order, then fnClose on the muxer: the same close step
//     runs after a failed fnOpen. The converter takes no packet from an encoder after its
//     last fnEncode; an encoder that still holds packets then must hand them to the muxer a
//     way of its own (our FFmpeg plug-ins use the tail of tolva/ffmpeg/codecs.h).
// Plug-ins cannot fail a running conversion: the results that the converter does not examine
// are named below, and hosts and plug-ins rely on that.
//
// Inline codecs: a muxer row may flag a codec as one that the muxer encodes itself (CodecFlag).
// Such a stream still needs an encoder row (fnInit, the header function and fnClose are
// called as above), but fnEncode is not: the muxer receives each raw frame record as the
// packet, with size 0, and for video also the drain's flush frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolva/records.h"

extern "C" {

// ---- Encoders -------------------------------------------------------------------------------
// Makes an encoder for one stream: fourcc is the stream's codec (dwVideoFourcc, dwAudioFourcc
// or dwSubpicFourcc of the block). param points at a copy of the stream's block that lives
// for this call and the fnAudioSetup and fnAudioBlock calls that follow it only: copy what
// you keep. Null means that this stream cannot be encoded, and the conversion fails; a null
// fnInit acts the same.
using PFN_EncoderInit = void* (*)(uint32_t fourcc, EncodeParam* param);
// Encodes one frame. The record is the source's (for a video drain the converter's), read
// during the call only; the converter has set its llPts and llDts to its time from the start
// of the job (100 ns). On entry *packet is null and *size 0. Set *packet to a packet record
// of yours (at least the 136-byte frame layout; the converter reads only its llPts, for a log
// line) that stays valid until your next call on this encoder, and *size, which reaches
// fnWritePacket unchanged; leave *packet null when nothing is ready, which is not an error.
// A video encoder is counted one packet per call against the frames it was sent: after the
// last frame it gets one FRAME_MARK_FLUSH record (a blank picture of the stream's size, timed
// one frame duration after the last frame) and more, one frame duration apart, for as long as
// it is short; it hands out one delayed packet per such record, and none when it holds none
// (a flush record is no picture to encode).
using PFN_EncoderEncode = void (*)(void* encoder, Frame* frame, Frame** packet, int64_t* size);
// Ends the encoder: its packets and headers are gone. Called once for every handle fnInit
// gave, also when the conversion fails or stops, always before the muxer's fnClose. May be
// null.
using PFN_EncoderClose = void (*)(void* encoder);
// The audio codec header. On entry *bytes is null and *length 0; set them to bytes of yours
// that stay valid until your next call on this encoder (the converter copies them). Asked
// after fnInit, before the stream's first packet while the converter holds no header yet,
// and after the last packet; a header is taken only when it is longer than the one held.
// May be null: the stream has no header.
using PFN_EncoderGetAudioHeader = void (*)(void* encoder, uint8_t** bytes, int32_t* length);
// The video or subtitle codec header, asked and owned as fnGetAudioHeader. Video: two parts,
// each left null when absent, taken when together they are longer than the header held; the
// converter puts part 2 first (see fnWriteHeader). Subtitles: bytes2 and length2 are null, and
// the first header reported is kept for the whole conversion. May be null: no header.
using PFN_EncoderGetHeader = void (*)(void* encoder, uint8_t** bytes1, int32_t* length1,
                                      uint8_t** bytes2, int32_t* length2);
// Audio only: right after a successful fnInit, with the same block copy. May be null.
using PFN_EncoderAudioSetup = void (*)(void* encoder, EncodeParam* param);
// Audio only: after fnAudioSetup, with the address of the audio plug-in block (offset 6296)
// of the same block copy. May be null.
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
// A muxer row's codec lists. The converter reads them only to learn whether a codec is
// inline: a codec is inline when either list of the container's row names it with bInline
// nonzero. A codec that no list names is not refused by the converter (fnOpen may refuse it).
struct CodecFlag {
    uint32_t dwFourcc;  // 0 ends a list
    uint32_t bInline;   // nonzero: the muxer encodes this codec itself and receives raw frames
};
static_assert(sizeof(CodecFlag) == 8);

// One muxer per conversion, made once every stream has its encoder. Null: no further call
// on it, and the conversion fails as if fnOpen had refused; a null fnCreate acts the same.
using PFN_MuxerCreate = void* (*)();
// Once per stream, in job order, before fnOpen. type is the StreamType (ST_VIDEO ...), tag is
// 0, index and id are the stream's number in the order the host added its streams (streams
// left out at the start leave gaps); id names the stream in every later call.
// param is the converter's copy of the stream's block, to be read during the call: the
// converter frees it before fnClose. Nothing is answered.
using PFN_MuxerAddStream = void (*)(void* muxer, int32_t type, uint32_t tag, uint32_t index,
                                    uint32_t id, EncodeParam* param);
// Once, after every stream was added and given its header of the set-up. fourcc is the job's
// container, path the output file in UTF-16, NUL-terminated (empty when the host set none).
// Nonzero: the file is open. 0 fails the conversion; fnClose follows.
using PFN_MuxerOpen = int32_t (*)(void* muxer, uint32_t fourcc, const char16_t* path);
// One packet of stream id, valid during the call only: the encoder's packet record with the
// size that it gave, or for an inline codec the source's raw frame record with size 0 (for
// video also the drain's FRAME_MARK_FLUSH records, which are no pictures). Packets come in
// the order the frames were encoded, and frames go to the encoders in time order across the
// streams. The converter does not examine the answer: a muxer that cannot write keeps its
// failure itself.
using PFN_MuxerWritePacket = int32_t (*)(void* muxer, uint32_t id, void* packet, int64_t size);
// The last call on the muxer, once for every handle fnCreate gave: after every encoder's
// fnClose, also after a stop or a failed fnOpen. May be null.
using PFN_MuxerClose = void (*)(void* muxer);
// The codec header of stream id: a blob of parts, each a signed 32-bit little-endian length
// and that many bytes; video part 2 of fnGetHeader then part 1, audio and subtitles one part.
// Called once per stream right after its fnAddStream (null and 0 when its encoder had no
// header yet); before a stream's first packet when it had none then and has one now; and
// once more per stream with a header after its last packet, before the encoders close, also
// when the header has not changed. The bytes are valid during the call only. Nothing is
// answered.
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
