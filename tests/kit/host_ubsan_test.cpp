// A host's own source on the kit's reference-counted base and sample object, built with
// UndefinedBehaviorSanitizer (vptr check included) and run through a conversion: the base's
// forwarders and the sample must not make a call through a type the object does not have.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "tolva/kit/converter_module.h"
#include "tolva/kit/sample.h"
#include "tolva/kit/unknown.h"

namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 8;
constexpr int kFrames = 30;

// A source as a host writes one: IMediaStream on CUnknown, its own controlling unknown, one
// sample lending each picture in turn.
class HostSource : public scombase::CUnknown,
                   public scombase::DelegatingUnknown<HostSource, IMediaStream> {
  public:
    HostSource()
        : CUnknown(nullptr),
          m_picture(kWidth * kHeight * 3 / 2, 0x80),
          m_pSample(new CTolvaSample(FRAME_MEDIA_VIDEO, 1)) {
        m_pSample->NonDelegatingAddRef();
    }
    ~HostSource() override {
        m_pSample->SetFrame(nullptr);
        m_pSample->NonDelegatingRelease();
    }

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (object != nullptr && IsEqualGUID(iid, IID_IMediaStream)) {
            return scombase::GetInterface(static_cast<IMediaStream*>(this), object);
        }
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }

    void* GetSample() override {
        if (m_next >= kFrames) {
            return nullptr;
        }
        m_record = Frame{};
        m_record.nMediaType = FRAME_MEDIA_VIDEO;
        m_record.nDataClass = 1;
        m_record.video.nKind = FRAME_SYSMEM;
        VideoPlanes& planes = m_record.video.planes;
        planes.nPixelFormat = PIXEL_FORMAT_YUV420P;
        planes.pPlane[0] = m_picture.data();
        planes.pPlane[1] = planes.pPlane[0] + kWidth * kHeight;
        planes.pPlane[2] = planes.pPlane[1] + kWidth * kHeight / 4;
        planes.nWidth = kWidth;
        planes.nHeight = kHeight;
        planes.nPitch[0] = kWidth;
        planes.nPitch[1] = planes.nPitch[2] = kWidth / 2;
        m_record.llPts = m_record.llDts = m_next * 400000;
        ++m_next;
        m_pSample->SetFrame(&m_record);
        m_pSample->SyncFromFrame();
        return static_cast<scombase::CUnknown*>(m_pSample);
    }
    int32_t HasMoreData() override { return m_next < kFrames ? 1 : 0; }
    double Seek(double seconds, int32_t) override {
        m_next = seconds <= 0 ? 0 : static_cast<int>(seconds * 25);
        return seconds;
    }
    int32_t PassThrough3(void*, uint64_t, uint64_t) override { return E_NOTIMPL; }
    int32_t PassThrough4(uint32_t) override { return 0; }
    uint64_t PassThrough7(uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough9(int32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough10(uint64_t, uint64_t, uint64_t) override { return 0; }

  private:
    std::vector<uint8_t> m_picture;
    CTolvaSample* m_pSample;
    Frame m_record{};
    int m_next = 0;
};

struct Completion {
    std::mutex mutex;
    std::condition_variable ended;
    int64_t code = -1;
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        if (kind == MSG_COMPLETION) {
            auto* self = static_cast<Completion*>(user);
            std::lock_guard lock(self->mutex);
            self->code = static_cast<int64_t>(value);
            self->ended.notify_all();
        }
        return 0;
    }
};

TEST(HostUbsan, TheInterfacesOfAHostSourceAndItsSampleCountThroughTheBase) {
    IMediaStream* source = new HostSource();
    EXPECT_EQ(source->AddRef(), 1u);
    void* again = nullptr;
    ASSERT_EQ(source->QueryInterface(IID_IMediaStream, &again), S_OK);
    EXPECT_EQ(again, source);
    EXPECT_EQ(source->Release(), 1u);

    auto* sample = new CTolvaSample(FRAME_MEDIA_AUDIO, 1);
    ITolvaSample* part = TolvaSampleOf(static_cast<scombase::CUnknown*>(sample));
    EXPECT_EQ(part->AddRef(), 1u);
    EXPECT_EQ(part->AddRef(), 2u);
    EXPECT_EQ(part->GetMediaType(), FRAME_MEDIA_AUDIO);
    EXPECT_EQ(part->Release(), 1u);
    EXPECT_EQ(part->Release(), 0u);
    EXPECT_EQ(source->Release(), 0u);
}

TEST(HostUbsan, AConversionOverAHostSourceRunsClean) {
    setenv("TOLVA_LOG_QUIET", "1", 1);
    PluginEnv env;
    std::string error;
    auto module = tolva_kit::ConverterModule::Load(TOLVA_MODULE_PATH, &error);
    ASSERT_NE(module, nullptr) << error;
    tolva_kit::Converter converter;
    ASSERT_TRUE(module->Create(&converter, &error)) << error;

    EncodeParam param{};
    param.video.dwVideoFourcc = kFourccH264;
    param.video.nWeight = kWidth;
    param.video.nHeight = kHeight;
    param.video.dFramerate = 25.0;
    IMediaStream* source = new HostSource();
    source->AddRef();
    converter.param->AddStreamEncodeParam(ST_VIDEO, source, &param, 0);
    source->Release();
    converter.param->SetOutputFileFoucc(kFourccMKV);
    const std::string path =
        (std::filesystem::temp_directory_path() / "tolva-host-ubsan.mkv").string();
    converter.param->SetOutputPath(std::u16string(path.begin(), path.end()).c_str());
    converter.param->SetClipTime(0.0, kFrames / 25.0);
    converter.param->SetSourceDuration(kFrames / 25.0);
    Completion completion;
    converter.control->SetProgressCallback(&Completion::Callback, &completion);
    ASSERT_EQ(converter.control->Start(), S_OK);
    std::unique_lock lock(completion.mutex);
    ASSERT_TRUE(completion.ended.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return completion.code >= 0; }));
    EXPECT_EQ(completion.code, END_COMPLETED);
    lock.unlock();
    converter = {};  // the converter releases the source: its last reference
    std::filesystem::remove(path);
}

}  // namespace
