// One encoder instance behind an encoder row: the handle that fnInit returns.
#pragma once

#include <cstdint>
#include <memory>

#include "tolva/records.h"

namespace ffplug {

struct HeaderParts {
    const uint8_t* bytes1 = nullptr;
    int32_t length1 = 0;
    const uint8_t* bytes2 = nullptr;
    int32_t length2 = 0;
};

class Encoder {
  public:
    virtual ~Encoder() = default;
    // fnEncode. *packet and *size are set to the packets handed out (or null and 0); they stay
    // the encoder's until its next call.
    virtual void Encode(const Frame& frame, Frame** packet, int64_t* size) = 0;
    // The codec header as the header functions give it; the bytes stay the encoder's.
    virtual HeaderParts Header() const = 0;
    // fnClose, before the destructor: what the codec still holds goes to the stream's tail
    // when a muxer holds it.
    virtual void Finish() = 0;
};

// Each null when the codec cannot be opened with these parameters (the reason is logged).
std::unique_ptr<Encoder> CreateVideoEncoder(uint32_t fourcc, const EncodeParam& param);
std::unique_ptr<Encoder> CreateAudioEncoder(uint32_t fourcc, const EncodeParam& param);
std::unique_ptr<Encoder> CreateSubtitleEncoder(uint32_t fourcc, const EncodeParam& param);
// CODEC_COPY: from the input's codec header in the audio plug-in block.
std::unique_ptr<Encoder> CreateCopyEncoder(const EncodeParam& param);

}  // namespace ffplug
