// CEncoderMediaStream: one input stream of a job joined to its encoder.
//
// It holds one reference on the host's source, reads decoded frames from it for the
// conversion loop and owns the encoder that discovery finds for the stream's codec: an
// encoder plug-in, or an inline encoder, for which the frame itself is the packet and the
// muxer encodes. It keeps the codec header in the form the muxer receives: parts of a signed
// 32-bit little-endian length followed by that many bytes.
//
// Threads: everything runs on the conversion worker thread, except IMediaStream, which a
// consumer may call from its own; GetSample, HasMoreData and PassThrough4 take m_csLock
// around their source calls. The worker destroys the stream with delete (not Release).
#pragma once

#include <cstdint>

#include "platform/sync.h"
#include "tolva/kit/sample.h"
#include "tolva/kit/unknown.h"
#include "tolva/media.h"
#include "tolva/plugin.h"
#include "tolva/records.h"

class CEncoderMediaStream : public scombase::CUnknown,
                            public scombase::DelegatingUnknown<CEncoderMediaStream, IMediaStream> {
  public:
    CEncoderMediaStream();
    // Releases the source, frees the header, closes the encoder and deletes the sample
    // (after taking the source's record back from it).
    ~CEncoderMediaStream() override;

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // Primary operations, slots 5 to 9 after the base's query, counts and destructor pair.
    // They stay declared ahead of the IMediaStream overriders, which the Itanium ABI also
    // lists in the primary table, after them.
    // Attaches the source and adds one reference (none for null). Called once.
    virtual HRESULT SetSource(IDecoderSource* source);
    // The object's IMediaStream, with a reference added.
    virtual HRESULT GetMediaStream(void** stream);
    // The frame of the source's next sample, or null (no source, no sample). The frame stays
    // the source's.
    virtual Frame* ReadFrame();
    virtual HRESULT SetStreamId(int32_t id);
    virtual int32_t GetStreamId();

    // Keeps a copy of param (which must point to a whole block) and makes the encoder for the
    // stream's codec; param itself goes to the plug-in, for the call only. 1 when an encoder
    // was made, else 0 with log lines. Called once.
    int32_t SetEncodeParam(int32_t streamType, EncodeParam* param, uint32_t reserved);
    // Finds the encoder row for codec. 1 or 0, with a log line either way.
    int32_t CreateEncoderPlugin(uint32_t codec);
    // 1 when a packet came back; 0 also for a row without fnEncode. Inline: the packet is
    // frame itself and *size is not written.
    // Otherwise the plug-in's packet, which stays the plug-in's; the caller presets both
    // outputs to null and 0.
    int32_t EncodeFrame(Frame* frame, Frame** packet, int64_t* size);
    // 1 with the stream's header blob (owned by the stream, valid until the next call or the
    // stream's end), or 0 without writing the outputs when there is no header.
    int32_t GetCodecHeader(uint8_t** bytes, int32_t* length);

    // IMediaStream. Without a source: PassThrough3 E_FAIL, PassThrough4 1, GetSample null,
    // HasMoreData 0, Seek -1.0, PassThrough7/9/10 0.
    int32_t PassThrough3(void* p, uint64_t a, uint64_t b) override;
    int32_t PassThrough4(uint32_t a) override;
    // The stream's own sample lending the next frame (nDataClass set to 1), no reference
    // added; valid until the next GetSample. Null when there is no frame.
    void* GetSample() override;
    int32_t HasMoreData() override;
    uint64_t PassThrough7(uint64_t a, uint64_t b, uint64_t c) override;
    double Seek(double seconds, int32_t flag) override;
    // b reaches the source increased by 1 when a is 1.
    uint64_t PassThrough9(int32_t a, uint64_t b, uint64_t c, uint64_t d) override;
    uint64_t PassThrough10(uint64_t a, uint64_t b, uint64_t c) override;

  private:
    void TakeVideoHeader();
    void TakeAudioHeader();
    void TakeSubtitleHeader();
    // Replaces the blob with the parts given (null bytes or a negative length: part left out);
    // keeps the old blob when memory runs out.
    void StoreHeaderParts(const uint8_t* bytes1, int32_t length1, const uint8_t* bytes2,
                          int32_t length2);

    CTolvaSample* m_pSample = nullptr;  // lends the source's frames; owned
    plat::CCriticalSection m_csLock;    // guards the source calls of the IMediaStream reads
    int32_t m_nStreamId = -1;
    IDecoderSource* m_pSource = nullptr;      // one reference held
    EncoderEntry* m_pEncoderEntry = nullptr;  // the plug-in's row
    void* m_hEncoder = nullptr;               // made by fnInit, closed by the destructor
    int32_t m_nStreamType = 0;
    EncodeParam m_EncodeParam{};
    uint32_t m_nReserved = 0;  // kept, not used
    int32_t m_bInline = 0;
    uint8_t* m_pHeaderBlob = nullptr;  // owned (malloc)
    int32_t m_nHeaderBlobLength = 0;
};
