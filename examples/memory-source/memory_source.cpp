// A source of its own: the host holds its pictures in memory (planar 4:2:0, as a camera or a
// renderer might hand them over) and gives them to the converter through an IDecoderSource
// of its own, one sample object of the shared layout lending each picture in turn.
//
//   memory_source OUTPUT.mkv     two seconds of a moving gradient as H.264
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/converter_module.h"
#include "tolva/kit/job.h"
#include "tolva/kit/sample.h"
#include "tolva/kit/unknown.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kFrameRate = 25.0;
constexpr int kFrames = 50;

// One picture in memory: Y, then U and V at half size.
struct Picture {
    std::vector<uint8_t> y, u, v;
};

std::vector<Picture> MakePictures() {
    std::vector<Picture> pictures(kFrames);
    for (int n = 0; n < kFrames; ++n) {
        Picture& p = pictures[n];
        p.y.resize(kWidth * kHeight);
        for (int row = 0; row < kHeight; ++row) {
            for (int col = 0; col < kWidth; ++col) {
                p.y[row * kWidth + col] = static_cast<uint8_t>(16 + (col + 4 * n) % 220);
            }
        }
        p.u.assign((kWidth / 2) * (kHeight / 2), static_cast<uint8_t>(128 + n));
        p.v.assign((kWidth / 2) * (kHeight / 2), 128);
    }
    return pictures;
}

// The source: IMediaStream on the reference-counted base, its own controlling unknown.
class MemorySource : public scombase::CUnknown,
                     public scombase::DelegatingUnknown<MemorySource, IMediaStream> {
  public:
    explicit MemorySource(std::vector<Picture> pictures)
        : CUnknown(nullptr),
          m_pictures(std::move(pictures)),
          m_pSample(new CTolvaSample(FRAME_MEDIA_VIDEO, 1)) {
        m_pSample->NonDelegatingAddRef();
    }
    ~MemorySource() override {
        m_pSample->SetFrame(nullptr);  // the record is ours: take it back before the sample goes
        m_pSample->NonDelegatingRelease();
    }

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (object != nullptr && IsEqualGUID(iid, IID_IMediaStream)) {
            return scombase::GetInterface(static_cast<IMediaStream*>(this), object);
        }
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }

    // The next picture, lent to the sample; valid until the next call, as the contract asks.
    void* GetSample() override {
        if (m_next >= m_pictures.size()) {
            return nullptr;
        }
        Picture& picture = m_pictures[m_next];
        m_record = Frame{};
        m_record.nMediaType = FRAME_MEDIA_VIDEO;
        m_record.nDataClass = 1;
        m_record.video.nKind = FRAME_SYSMEM;
        VideoPlanes& planes = m_record.video.planes;
        planes.nPixelFormat = PIXEL_FORMAT_YUV420P;
        planes.pPlane[0] = picture.y.data();
        planes.pPlane[1] = picture.u.data();
        planes.pPlane[2] = picture.v.data();
        planes.nWidth = kWidth;
        planes.nHeight = kHeight;
        planes.nPitch[0] = kWidth;
        planes.nPitch[1] = planes.nPitch[2] = kWidth / 2;
        m_record.llPts = m_record.llDts = static_cast<int64_t>(m_next * 1e7 / kFrameRate);
        ++m_next;
        m_pSample->SetFrame(&m_record);
        m_pSample->SyncFromFrame();  // the sample's cached times follow the record
        return static_cast<scombase::CUnknown*>(m_pSample);  // the primary pointer
    }
    int32_t HasMoreData() override { return m_next < m_pictures.size() ? 1 : 0; }
    double Seek(double seconds, int32_t /*flag*/) override {
        const double frame = seconds * kFrameRate;
        m_next = frame <= 0 ? 0 : static_cast<size_t>(frame);
        return seconds;
    }

    // Slots this source gives no meaning.
    int32_t PassThrough3(void*, uint64_t, uint64_t) override { return E_NOTIMPL; }
    int32_t PassThrough4(uint32_t) override { return 0; }
    uint64_t PassThrough7(uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough9(int32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough10(uint64_t, uint64_t, uint64_t) override { return 0; }

  private:
    std::vector<Picture> m_pictures;
    CTolvaSample* m_pSample;  // one reference
    Frame m_record{};
    size_t m_next = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: memory_source OUTPUT.mkv\n");
        return 2;
    }
    std::string error;
    auto module = tolva_kit::ConverterModule::Load(TOLVA_MODULE, &error);
    if (!module) {
        std::fprintf(stderr, "memory_source: %s\n", error.c_str());
        return 1;
    }
    auto block = std::make_unique<EncodeParam>();
    block->video.dwVideoFourcc = CODEC_H264;
    block->video.nWeight = kWidth;
    block->video.nHeight = kHeight;
    block->video.dFramerate = kFrameRate;
    IMediaStream* source = new MemorySource(MakePictures());
    source->AddRef();  // our reference; the object deletes itself at the last Release
    tolva_kit::HostJob job;
    job.container = CONTAINER_MKV;
    job.outputPath = argv[1];
    job.overwrite = true;  // a file of that name is replaced, once the new one is whole
    job.streams.push_back({ST_VIDEO, source, block.get()});
    job.sourceDuration = kFrames / kFrameRate;  // no clip: all of it
    auto run = tolva_kit::StartJob(*module, job, &error);
    source->Release();  // the job holds its own
    if (run == nullptr) {
        std::fprintf(stderr, "memory_source: %s\n", error.c_str());
        return 1;
    }
    while (run->Completion() < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Whole: every picture reached the file (a source that gave up early would say so here).
    const tolva_kit::JobResult result = run->Result();
    std::printf("memory_source: %s\n",
                result.Whole() ? "done" : ("failed: " + result.message).c_str());
    return result.Whole() ? 0 : 1;
}
