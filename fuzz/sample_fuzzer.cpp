// Sample copies with arbitrary frame records whose pointers point to buffers of exactly the
// size the record claims: CopyFromFrame, CopyFromSample, SyncFromFrame (on the own record and
// on a lent one) and EnsureCapacity, in any order. After every step the sample's buffer must
// hold the capacity it reports (written in full, so ASan sees a lie).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tolva/kit/sample.h"

namespace {

constexpr int32_t kMaxSide = 96;  // keeps every claimed buffer small
constexpr int32_t kMaxBytes = 1 << 16;

// A frame record and the buffers its pointers point to.
struct HonestFrame {
    Frame frame{};
    std::vector<std::unique_ptr<uint8_t[]>> buffers;

    uint8_t* Buffer(FuzzedDataProvider& data, int64_t bytes) {
        if (bytes < 0 || data.ConsumeIntegralInRange(0, 15) == 0) {
            return nullptr;
        }
        auto& buffer = buffers.emplace_back(new uint8_t[static_cast<size_t>(bytes) + 1]);
        std::memset(buffer.get(), data.ConsumeIntegral<uint8_t>(), static_cast<size_t>(bytes));
        return buffer.get();
    }
};

std::unique_ptr<HonestFrame> MakeFrame(FuzzedDataProvider& data) {
    auto made = std::make_unique<HonestFrame>();
    Frame& f = made->frame;
    f.nMediaType = data.ConsumeIntegralInRange(1, 4);
    f.nDataClass = data.ConsumeIntegralInRange(0, 2);
    f.llPts = data.ConsumeIntegral<int64_t>();
    f.llDts = data.ConsumeIntegral<int64_t>();
    f.nFrameMark = data.ConsumeIntegral<int32_t>();
    if (f.nMediaType == FRAME_MEDIA_AUDIO) {
        f.audio.nSampleRate = data.ConsumeIntegral<int32_t>();
        f.audio.nChannels = data.ConsumeIntegral<int32_t>();
        f.audio.nBitsPerSample = data.ConsumeIntegral<int32_t>();
        f.audio.nDataLength = data.ConsumeIntegralInRange(-2, kMaxBytes);
        f.audio.nBufferSize = data.ConsumeIntegralInRange(-2, kMaxBytes);
        f.audio.pData = made->Buffer(data, std::max(f.audio.nDataLength, f.audio.nBufferSize));
        return made;
    }
    VideoPart& v = f.video;
    v.nKind = data.ConsumeIntegralInRange(-1, 8);
    v.bSyncPoint = data.ConsumeIntegral<int32_t>();
    switch (v.nKind) {
        case FRAME_SYSMEM: {
            VideoPlanes& p = v.planes;
            p.nPixelFormat = data.ConsumeIntegralInRange(0, 3);
            p.nWidth = data.ConsumeIntegralInRange(-2, kMaxSide);
            p.nHeight = data.ConsumeIntegralInRange(-2, kMaxSide);
            const int64_t y = int64_t{p.nWidth} * p.nHeight;
            const int64_t c = int64_t{(p.nWidth + 1) / 2} * ((p.nHeight + 1) / 2);
            p.pPlane[0] = made->Buffer(data, y);
            p.pPlane[1] = made->Buffer(data, c);
            p.pPlane[2] = made->Buffer(data, c);
            p.pPlane[3] = made->Buffer(data, y);
            for (int32_t& pitch : p.nPitch) {
                pitch = data.ConsumeIntegral<int32_t>();
            }
            break;
        }
        case FRAME_BITMAP:
            v.bitmap.bmiHeader.biSizeImage = data.ConsumeIntegralInRange<uint32_t>(0, kMaxBytes);
            v.bitmap.bmiHeader.biWidth = data.ConsumeIntegral<int32_t>();
            v.bitmap.bmiHeader.biHeight = data.ConsumeIntegral<int32_t>();
            v.bitmap.pBits = made->Buffer(data, v.bitmap.bmiHeader.biSizeImage);
            break;
        case FRAME_BUFFER:
            v.buffer.nBufferLength = data.ConsumeIntegralInRange(-2, kMaxBytes);
            v.buffer.nBufferCapacity = data.ConsumeIntegralInRange(-2, kMaxBytes);
            v.buffer.pBuffer =
                made->Buffer(data, std::max(v.buffer.nBufferLength, v.buffer.nBufferCapacity));
            break;
        default:  // other kinds carry no buffer the sample may read
            break;
    }
    return made;
}

// The buffer behind the sample's own record, by the record's kind.
uint8_t* OwnBuffer(const Frame& f) {
    if (f.nMediaType == FRAME_MEDIA_AUDIO) {
        return f.audio.pData;
    }
    switch (f.video.nKind) {
        case FRAME_BITMAP:
            return f.video.bitmap.pBits;
        case FRAME_SYSMEM:
            return f.video.planes.pPlane[0];
        case FRAME_BUFFER:
            return f.video.buffer.pBuffer;
        default:
            return nullptr;
    }
}

void ExpectCapacityHeld(CTolvaSample& sample) {
    Frame* own = sample.GetFrame();
    if (own == nullptr) {
        return;
    }
    uint8_t* buffer = OwnBuffer(*own);
    if (buffer != nullptr) {
        std::memset(buffer, 0xEE, sample.GetCapacity());
    }
}

struct SampleRelease {
    void operator()(CTolvaSample* sample) const { sample->NonDelegatingRelease(); }
};
using SamplePtr = std::unique_ptr<CTolvaSample, SampleRelease>;

SamplePtr MakeSample(FuzzedDataProvider& data) {
    SamplePtr sample(
        new CTolvaSample(data.ConsumeIntegralInRange(2, 3), data.ConsumeIntegralInRange(0, 2)));
    sample->NonDelegatingAddRef();
    return sample;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    SamplePtr samples[2] = {MakeSample(data), MakeSample(data)};
    for (int step = 0; step < 16 && data.remaining_bytes() > 0; ++step) {
        CTolvaSample& sample = *samples[data.ConsumeBool() ? 1 : 0];
        switch (data.ConsumeIntegralInRange(0, 4)) {
            case 0: {
                auto frame = MakeFrame(data);
                sample.CopyFromFrame(&frame->frame);
                break;
            }
            case 1:
                sample.CopyFromSample(&sample == samples[0].get() ? samples[1].get()
                                                                  : samples[0].get());
                break;
            case 2:
                sample.SyncFromFrame();
                break;
            case 3:
                sample.EnsureCapacity(data.ConsumeIntegralInRange<uint32_t>(0, kMaxBytes));
                break;
            default: {
                // A lent record: synced, held to its capacity, then handed back. (A lent
                // planar record may keep its planes apart, so its capacity spans no one
                // buffer: only the single-buffer kinds are held to it.)
                auto frame = MakeFrame(data);
                if (frame->frame.nMediaType != sample.GetMediaType()) {
                    break;  // a lent record is read as the sample's media type
                }
                Frame* own = sample.GetFrame();
                sample.SetFrame(&frame->frame);
                const bool planar = frame->frame.nMediaType == FRAME_MEDIA_VIDEO &&
                                    frame->frame.video.nKind == FRAME_SYSMEM;
                if (sample.SyncFromFrame() == 0 && !planar) {
                    ExpectCapacityHeld(sample);
                }
                sample.SetFrame(own);
                sample.SyncFromFrame();
                break;
            }
        }
        ExpectCapacityHeld(sample);
    }
    return 0;
}
