// A conversion driven through the plug-in tables in the converter's call order: encoders made
// and their headers collected, the muxer given every stream and header and opened, frames
// merged by time, each packet preceded once by a header that came late, the video encoders
// drained with blank frames, every header handed over again, encoders closed, muxer closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/frames.h"
#include "tolva/plugin.h"

namespace fftest {

struct JobStream {
    int32_t type = 0;
    std::unique_ptr<EncodeParam> param;
    FrameList frames;
};

struct JobResult {
    bool opened = false;
    std::vector<int64_t> inputFrames;  // per stream, as the converter counts them
    std::vector<int64_t> outputPackets;
    std::vector<int> drainAttempts;
};

struct JobOptions {
    uint32_t container = 0;
    std::string path;
    int64_t stopAfter = -1;        // frames encoded before a stop (no drain); -1 runs to the end
    bool withholdHeaders = false;  // hand the muxer no header before it opens
};

JobResult RunJob(std::vector<JobStream>& streams, const JobOptions& options);

// The converter's header blob of one stream (see the converter's GetCodecHeader).
class HeaderBlob {
  public:
    // True when a blob is held; bytes and length then describe it.
    bool Collect(int32_t type, const EncoderEntry& row, void* encoder);
    const uint8_t* bytes() const { return blob_.data(); }
    int32_t length() const { return length_; }

  private:
    void Append(const uint8_t* bytes, int32_t length);
    std::vector<uint8_t> blob_;
    int32_t length_ = 0;
};

}  // namespace fftest
