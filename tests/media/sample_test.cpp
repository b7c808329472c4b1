/*
 * Tests the reference-counted sample that wraps a Frame record: its interface layout, its
 * capacity, its copies and its record's ownership. A sample starts without a record and gets one
 * from EnsureCapacity, which allocates it, or from SetFrame, which attaches the caller's.
 * CopyFromFrame and CopyFromSample then bring content in, and SyncFromFrame rereads a record
 * changed from outside. The sample frees the record it holds when it is destroyed, so tests that
 * only lend one detach it with SetFrame(nullptr) first. Several checks compare the record's values
 * with the sample's own cached ones, which can differ.
 */
#include "tolva/kit/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tolva/kit/frames.h"

namespace {

// Reaches the fields that no interface reports, and plays a host sample that sets them.
class TestSample : public CTolvaSample {
  public:
    using CTolvaSample::CTolvaSample;
    uint32_t DataLength() const { return m_nDataLength; }
    int64_t CachedFrameMark() const { return m_llFrameMark; }
    int64_t CachedPts() const { return m_llPts; }
    int32_t SubSampleCapacity() const { return m_nSubSampleCapacity; }
    void SetStorageKind(int32_t kind) { m_nStorageKind = kind; }
    void SetTag(int32_t tag) { m_nTag = tag; }
    // Takes a reference before storing the pool, because the sample gives one back when it is
    // destroyed.
    void AttachPool(ITolvaSamplePool* pool) {
        pool->AddRef();
        m_pPool = pool;
    }
};

struct VideoFrameDeleter {
    void operator()(VideoFrame* frame) const { ReleaseVideoFrame(frame); }
};
struct AudioFrameDeleter {
    void operator()(AudioFrame* frame) const { ReleaseAudioFrame(frame); }
};
using VideoFramePtr = std::unique_ptr<VideoFrame, VideoFrameDeleter>;
using AudioFramePtr = std::unique_ptr<AudioFrame, AudioFrameDeleter>;

bool AllBytes(const uint8_t* p, size_t n, uint8_t value) {
    return std::all_of(p, p + n, [value](uint8_t b) { return b == value; });
}

// A 4 x 2 picture whose planes are told apart: Y 16, U 1, V 2.
VideoFramePtr MarkedPicture() {
    // Luma is 4 * 2 = 8 bytes and each chroma plane 2 * 1 = 2 bytes. The frame stores V ahead of U
    // and also has an alpha plane, two things that a copy into a sample does not keep.
    VideoFramePtr frame(NewCpuVideoFrame(4, 2, 1, 1));
    std::memset(frame->video.planes.pPlane[1], 1, 2);
    std::memset(frame->video.planes.pPlane[2], 2, 2);
    return frame;
}

// A FRAME_BUFFER record over caller-owned bytes.
Frame BufferRecord(uint8_t* bytes, int32_t length, int32_t dataClass) {
    // The length doubles as the capacity. The record does not own the bytes, so a sample that is
    // lent one over a local array has to give it up before it is destroyed.
    Frame frame{};
    frame.nMediaType = FRAME_MEDIA_VIDEO;
    frame.nDataClass = dataClass;
    frame.video.nKind = FRAME_BUFFER;
    frame.video.buffer.pBuffer = bytes;
    frame.video.buffer.nBufferLength = length;
    frame.video.buffer.nBufferCapacity = length;
    return frame;
}

TEST(CTolvaSampleLayout, InterfaceSitsAtByte24) {
    auto sample = std::make_unique<CTolvaSample>(2, 1);
    auto* primary = reinterpret_cast<uint8_t*>(sample.get());
    auto* iface = reinterpret_cast<uint8_t*>(static_cast<ITolvaSample*>(sample.get()));
    // The object therefore has two addresses: the primary one, shared with CUnknown, and the
    // ITolvaSample one 24 bytes further on. Mixing them up would call through the wrong function
    // table.
    EXPECT_EQ(iface - primary, 24);
    EXPECT_EQ(TolvaSampleOf(sample.get()), static_cast<ITolvaSample*>(sample.get()));
    EXPECT_EQ(static_cast<void*>(static_cast<scombase::CUnknown*>(sample.get())),
              static_cast<void*>(sample.get()));
}

TEST(CTolvaSampleQuery, HandsOutItsInterfaceAndCountsEveryReference) {
    auto* sample = new CTolvaSample(2, 1);
    // A new sample has a count of 0, so this first reference makes it 1. The two successful
    // queries and the AddRef below bring it to 4, and four releases undo them.
    EXPECT_EQ(sample->NonDelegatingAddRef(), 1u);
    ITolvaSample* iface = TolvaSampleOf(sample);

    void* object = nullptr;
    ASSERT_EQ(iface->QueryInterface(IID_ITolvaSample, &object), S_OK);
    EXPECT_EQ(object, iface);
    ASSERT_EQ(iface->QueryInterface(IID_IUnknown, &object), S_OK);
    // IUnknown is answered with the primary address, not with the interface that was asked.
    EXPECT_EQ(object, static_cast<scombase::INonDelegatingUnknown*>(sample));
    EXPECT_EQ(iface->AddRef(), 4u);

    // Starts out non-null, so the check below shows that a failed query clears the output.
    object = &object;
    EXPECT_EQ(sample->NonDelegatingQueryInterface(IID_IMediaStream, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(sample->NonDelegatingQueryInterface(IID_ITolvaSample, nullptr), E_POINTER);

    EXPECT_EQ(iface->Release(), 3u);
    EXPECT_EQ(iface->Release(), 2u);
    EXPECT_EQ(iface->Release(), 1u);
    EXPECT_EQ(iface->Release(), 0u);  // deleted; ASan reports a leak otherwise
}

TEST(CTolvaSampleState, NewSampleAnswersUnsetAndRefusesCopies) {
    for (const int32_t mediaType : {FRAME_MEDIA_VIDEO, FRAME_MEDIA_AUDIO}) {
        SCOPED_TRACE(mediaType);
        // Without a record the getters fall back to -1, 0 or null. A copy is refused even for a
        // matching frame, because copying does not create a record: EnsureCapacity or SetFrame has
        // to come first.
        CTolvaSample sample(mediaType, 1);
        EXPECT_EQ(sample.GetMediaType(), mediaType);
        EXPECT_EQ(sample.GetDataClass(), 1);
        EXPECT_EQ(sample.GetPts(), -1);
        EXPECT_EQ(sample.GetDts(), -1);
        EXPECT_EQ(sample.GetFrameMark(), -1);
        EXPECT_EQ(sample.GetFrame(), nullptr);
        EXPECT_EQ(sample.GetTag(), -1);
        EXPECT_EQ(sample.GetCapacity(), 0u);
        EXPECT_EQ(sample.GetInUse(), 0);
        EXPECT_EQ(sample.IsSyncPoint(), 0);
        EXPECT_EQ(sample.GetUserData(), nullptr);
        EXPECT_EQ(sample.GetSubSampleSizes()[0], 0);

        VideoFramePtr video(NewCpuVideoFrame(2, 2, 0, 1));
        AudioFramePtr audio(NewAudioFrame(8000, 1, 16, 64));
        EXPECT_EQ(sample.CopyFromFrame(mediaType == FRAME_MEDIA_VIDEO ? video.get() : audio.get()),
                  TOLVA_E_SAMPLE);
        EXPECT_EQ(sample.SyncFromFrame(), TOLVA_E_SAMPLE);

        EXPECT_EQ(sample.SetPts(5), S_OK);  // no record: nothing to set
        EXPECT_EQ(sample.GetPts(), -1);
    }
}

TEST(CTolvaSampleState, UserDataAndInUseAreStoredAsGiven) {
    CTolvaSample sample(2, 1);
    int client = 0;
    EXPECT_EQ(sample.SetUserData(&client), S_OK);
    EXPECT_EQ(sample.GetUserData(), &client);
    EXPECT_EQ(sample.SetInUse(7), S_OK);
    EXPECT_EQ(sample.GetInUse(), 7);
}

TEST(CTolvaSampleCapacity, GrowsButNeverShrinks) {
    TestSample sample(2, 1);
    ASSERT_EQ(sample.EnsureCapacity(100), S_OK);
    Frame* first = sample.GetFrame();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sample.GetCapacity(), 100u);
    EXPECT_EQ(sample.DataLength(), 0u);
    EXPECT_EQ(first->nMediaType, FRAME_MEDIA_VIDEO);
    EXPECT_EQ(first->nDataClass, 1);
    EXPECT_EQ(first->video.nKind, FRAME_SYSMEM);
    EXPECT_EQ(first->video.planes.nPixelFormat, PIXEL_FORMAT_YUV420P);
    // Only the first plane is set, since the picture's dimensions are unknown until a copy lays
    // out the rest.
    EXPECT_NE(first->video.planes.pPlane[0], nullptr);
    EXPECT_EQ(first->video.planes.pPlane[1], nullptr);
    EXPECT_EQ(sample.GetPts(), 0);  // a new own record starts at 0, not -1
    EXPECT_EQ(sample.GetFrameMark(), 0);

    // A request within the present capacity leaves both the record and its size alone.
    EXPECT_EQ(sample.EnsureCapacity(50), S_OK);
    EXPECT_EQ(sample.GetFrame(), first);
    EXPECT_EQ(sample.GetCapacity(), 100u);

    // Growing here can replace the record itself, not just its buffer, so the frame is fetched
    // again afterwards instead of using the earlier pointer.
    ASSERT_EQ(sample.EnsureCapacity(200), S_OK);
    EXPECT_EQ(sample.GetCapacity(), 200u);
    std::memset(sample.GetFrame()->video.planes.pPlane[0], 0xAB, 200);  // all of it is usable
}

TEST(CTolvaSampleCapacity, BufferFollowsTheStorageKind) {
    // The data class picks the default kind of a video sample: class 0 gives a plain buffer and
    // class 1 gives planes. SetStorageKind overrides that, and an audio sample uses its audio part
    // instead.
    TestSample buffer(2, 0);  // data class 0 keeps a plain buffer
    ASSERT_EQ(buffer.EnsureCapacity(64), S_OK);
    EXPECT_EQ(buffer.GetFrame()->video.nKind, FRAME_BUFFER);
    EXPECT_NE(buffer.GetFrame()->video.buffer.pBuffer, nullptr);
    EXPECT_EQ(buffer.GetFrame()->video.buffer.nBufferCapacity, 64);
    EXPECT_EQ(buffer.GetFrame()->video.buffer.nBufferLength, 0);

    TestSample bitmap(2, 1);
    bitmap.SetStorageKind(FRAME_BITMAP);
    ASSERT_EQ(bitmap.EnsureCapacity(64), S_OK);
    EXPECT_EQ(bitmap.GetFrame()->video.nKind, FRAME_BITMAP);
    EXPECT_NE(bitmap.GetFrame()->video.bitmap.pBits, nullptr);

    TestSample audio(3, 1);
    ASSERT_EQ(audio.EnsureCapacity(64), S_OK);
    EXPECT_EQ(audio.GetFrame()->nMediaType, FRAME_MEDIA_AUDIO);
    EXPECT_NE(audio.GetFrame()->audio.pData, nullptr);
    EXPECT_EQ(audio.GetFrame()->audio.nBufferSize, 64);
    EXPECT_EQ(audio.GetFrame()->audio.nDataLength, 0);
}

TEST(CTolvaSampleCapacity, RefusesWhatItCannotBuild) {
    // Another media type gets a record without a buffer, and a capacity that says so.
    CTolvaSample subpicture(ST_SUBPIC_Internal, 1);
    EXPECT_EQ(subpicture.EnsureCapacity(64), TOLVA_E_SAMPLE);
    // The call fails and yet leaves a record behind, so a non-null frame does not prove that there
    // is a buffer; the capacity of 0 does tell.
    ASSERT_NE(subpicture.GetFrame(), nullptr);
    EXPECT_EQ(subpicture.GetCapacity(), 0u);

    TestSample unknownKind(2, 1);
    unknownKind.SetStorageKind(FRAME_OPAQUE);
    EXPECT_EQ(unknownKind.EnsureCapacity(64), TOLVA_E_SAMPLE);
    EXPECT_EQ(unknownKind.GetCapacity(), 0u);

    // Record size fields are signed 32-bit: nothing larger is attempted, nothing changes.
    CTolvaSample sample(3, 1);
    ASSERT_EQ(sample.EnsureCapacity(16), S_OK);
    Frame* record = sample.GetFrame();
    // 0x80000000 is 2^31, one more than an int32_t holds. The refusal comes before the old record
    // is given up, so the sample stays usable.
    EXPECT_EQ(sample.EnsureCapacity(0x80000000u), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.GetFrame(), record);
    EXPECT_EQ(sample.GetCapacity(), 16u);
}

TEST(CTolvaSampleCopy, PlanarPictureIsPackedYuvInPlace) {
    VideoFramePtr src = MarkedPicture();
    src->llPts = 400000;
    src->llDts = 400000;
    src->video.bSyncPoint = 5;
    TestSample sample(2, 1);
    // 8 + 2 + 2 bytes: exactly what the picture needs without its alpha plane.
    ASSERT_EQ(sample.EnsureCapacity(12), S_OK);
    uint8_t* block = sample.GetFrame()->video.planes.pPlane[0];

    ASSERT_EQ(sample.CopyFromFrame(src.get()), S_OK);
    const VideoPlanes& own = sample.GetFrame()->video.planes;
    EXPECT_EQ(own.pPlane[0], block);  // 12 bytes fit: no reallocation
    // The source has V ahead of U and the copy has U ahead of V, so the planes must be copied one
    // by one; a single block copy would swap the colours.
    EXPECT_EQ(own.pPlane[1], block + 8);
    EXPECT_EQ(own.pPlane[2], block + 10);
    EXPECT_EQ(own.pPlane[3], nullptr);  // alpha is not carried over
    EXPECT_TRUE(AllBytes(block, 8, 16));
    EXPECT_TRUE(AllBytes(block + 8, 2, 1));  // U, then V
    EXPECT_TRUE(AllBytes(block + 10, 2, 2));
    EXPECT_EQ(own.nWidth, 4);
    EXPECT_EQ(own.nHeight, 2);
    EXPECT_EQ(own.nPitch[0], 4);
    EXPECT_EQ(own.nPitch[1], 2);
    EXPECT_EQ(own.nPitch[2], 2);
    EXPECT_EQ(sample.DataLength(), 12u);
    EXPECT_EQ(sample.GetCapacity(), 12u);
    EXPECT_EQ(sample.IsSyncPoint(), 5);  // as stored, not reduced to 1
    EXPECT_EQ(sample.GetPts(), 400000);
    EXPECT_EQ(sample.GetDts(), 400000);
    EXPECT_EQ(sample.CachedPts(), 400000);
}

TEST(CTolvaSampleCopy, PlanarPictureGrowsASmallBlock) {
    VideoFramePtr src = MarkedPicture();
    CTolvaSample sample(2, 1);
    ASSERT_EQ(sample.EnsureCapacity(4), S_OK);
    ASSERT_EQ(sample.CopyFromFrame(src.get()), S_OK);
    // The block grows from 4 to exactly 12 bytes, with no reserve.
    EXPECT_EQ(sample.GetCapacity(), 12u);
    const VideoPlanes& own = sample.GetFrame()->video.planes;
    EXPECT_EQ(own.pPlane[2], own.pPlane[0] + 10);
    EXPECT_TRUE(AllBytes(own.pPlane[2], 2, 2));
}

TEST(CTolvaSampleCopy, AudioLargerThanTheBufferGetsAnExactOne) {
    AudioFramePtr src(NewAudioFrame(44100, 2, 16, 4096));
    src->audio.nDataLength = 4096;
    for (int i = 0; i < 4096; ++i) {
        // Multiplying by 7 runs through 256 different values before repeating, so a shifted or
        // incomplete copy shows up in the memcmp.
        src->audio.pData[i] = static_cast<uint8_t>(i * 7);
    }
    src->llPts = 123;
    src->llDts = 123;
    src->nFrameMark = 9;
    TestSample sample(3, 1);
    ASSERT_EQ(sample.EnsureCapacity(2048), S_OK);

    ASSERT_EQ(sample.CopyFromFrame(src.get()), S_OK);
    const AudioPart& own = sample.GetFrame()->audio;
    EXPECT_EQ(sample.GetCapacity(), 4096u);
    EXPECT_EQ(own.nBufferSize, 4096);
    EXPECT_EQ(own.nDataLength, 4096);
    EXPECT_EQ(std::memcmp(own.pData, src->audio.pData, 4096), 0);
    EXPECT_EQ(own.nSampleRate, 44100);
    EXPECT_EQ(own.nChannels, 2);
    EXPECT_EQ(own.nBitsPerSample, 16);
    EXPECT_EQ(sample.DataLength(), 4096u);
    // A copied audio record gives 0 here, while a synchronised one gives 1, as the sync test
    // shows.
    EXPECT_EQ(sample.IsSyncPoint(), 0);
    EXPECT_EQ(sample.GetFrameMark(), 9);
    EXPECT_EQ(sample.CachedFrameMark(), 9);
}

TEST(CTolvaSampleCopy, BitmapAndBufferKinds) {
    uint8_t pixels[10];
    std::memset(pixels, 0x5A, sizeof pixels);
    Frame bitmapSrc{};
    bitmapSrc.nMediaType = FRAME_MEDIA_VIDEO;
    bitmapSrc.nDataClass = 1;
    bitmapSrc.video.nKind = FRAME_BITMAP;
    bitmapSrc.video.bitmap.bmiHeader.biSize = 40;
    bitmapSrc.video.bitmap.bmiHeader.biWidth = 5;
    // The height is left at 0, so the 10 bytes copied can only come from biSizeImage.
    bitmapSrc.video.bitmap.bmiHeader.biSizeImage = sizeof pixels;
    bitmapSrc.video.bitmap.pBits = pixels;
    TestSample bitmap(2, 1);
    bitmap.SetStorageKind(FRAME_BITMAP);
    ASSERT_EQ(bitmap.EnsureCapacity(4), S_OK);
    ASSERT_EQ(bitmap.CopyFromFrame(&bitmapSrc), S_OK);
    EXPECT_EQ(bitmap.GetCapacity(), 20u);  // twice the picture, for reuse
    EXPECT_EQ(bitmap.DataLength(), 10u);
    EXPECT_EQ(bitmap.GetFrame()->video.bitmap.bmiHeader.biWidth, 5);
    EXPECT_TRUE(AllBytes(bitmap.GetFrame()->video.bitmap.pBits, 10, 0x5A));

    uint8_t bytes[16];
    std::memset(bytes, 0x33, sizeof bytes);
    Frame bufferSrc = BufferRecord(bytes, sizeof bytes, 0);
    TestSample buffer(2, 0);
    ASSERT_EQ(buffer.EnsureCapacity(8), S_OK);
    ASSERT_EQ(buffer.CopyFromFrame(&bufferSrc), S_OK);
    const VideoBuffer& own = buffer.GetFrame()->video.buffer;
    // A plain buffer grows to the exact length, unlike the bitmap above, which doubles it.
    EXPECT_EQ(buffer.GetCapacity(), 16u);
    EXPECT_EQ(own.nBufferCapacity, 16);
    EXPECT_EQ(own.nBufferLength, 16);
    EXPECT_EQ(buffer.DataLength(), 16u);
    EXPECT_TRUE(AllBytes(own.pBuffer, 16, 0x33));
}

TEST(CTolvaSampleCopy, ForeignKindsCarryNoContent) {
    Frame gpu{};
    gpu.nMediaType = FRAME_MEDIA_VIDEO;
    gpu.nDataClass = 1;
    // The copy succeeds for a texture but takes over only its kind, times and sync point. The
    // sample's old 12-byte block has to go, as the record no longer describes memory of that kind.
    gpu.video.nKind = FRAME_D3D11_TEXTURE;
    gpu.video.bSyncPoint = 1;
    gpu.llPts = 77;
    TestSample sample(2, 1);
    ASSERT_EQ(sample.EnsureCapacity(12), S_OK);
    EXPECT_EQ(sample.CopyFromFrame(&gpu), S_OK);
    EXPECT_EQ(sample.GetFrame()->video.nKind, FRAME_D3D11_TEXTURE);
    EXPECT_EQ(sample.DataLength(), 0u);
    EXPECT_EQ(sample.GetFrame()->video.planes.pPlane[0], nullptr);  // old block freed
    EXPECT_EQ(sample.IsSyncPoint(), 1);
    EXPECT_EQ(sample.GetPts(), 77);
}

// A sample keeps one storage kind only as long as its sources do: a source of another
// kind rebuilds the buffer, freeing the old one by the kind it was made for.
TEST(CTolvaSampleCopy, AnotherStorageKindRebuildsTheBuffer) {
    TestSample sample(2, 1);
    ASSERT_EQ(sample.EnsureCapacity(100), S_OK);  // planes

    uint8_t bytes[16];
    std::memset(bytes, 0x44, sizeof bytes);
    Frame buffer = BufferRecord(bytes, sizeof bytes, 1);
    ASSERT_EQ(sample.CopyFromFrame(&buffer), S_OK);
    EXPECT_EQ(sample.GetFrame()->nMediaType, FRAME_MEDIA_VIDEO);
    EXPECT_EQ(sample.GetFrame()->video.nKind, FRAME_BUFFER);
    // The 100 bytes would have been enough for 16, but they were planes. The change of kind alone
    // forces a new buffer, so the capacity drops to 16.
    EXPECT_EQ(sample.GetCapacity(), 16u);
    EXPECT_EQ(sample.GetFrame()->video.buffer.nBufferCapacity, 16);
    EXPECT_TRUE(AllBytes(sample.GetFrame()->video.buffer.pBuffer, 16, 0x44));

    VideoFramePtr picture = MarkedPicture();
    ASSERT_EQ(sample.CopyFromFrame(picture.get()), S_OK);
    const VideoPlanes& planes = sample.GetFrame()->video.planes;
    EXPECT_EQ(sample.GetFrame()->video.nKind, FRAME_SYSMEM);
    // Again a rebuild into something smaller, from a 16-byte buffer to 12 bytes of planes.
    EXPECT_EQ(sample.GetCapacity(), 12u);
    EXPECT_EQ(planes.nPixelFormat, PIXEL_FORMAT_YUV420P);
    EXPECT_TRUE(AllBytes(planes.pPlane[2], 2, 2));

    // Same kind again: the block is reused.
    uint8_t* block = planes.pPlane[0];
    ASSERT_EQ(sample.CopyFromFrame(picture.get()), S_OK);
    EXPECT_EQ(sample.GetFrame()->video.planes.pPlane[0], block);
    // Destruction frees the planes as planes; ASan checks the whole chain.
}

TEST(CTolvaSampleCopy, AnOwnRecordOfAnotherMediaTypeIsLeftAsItIs) {
    VideoFramePtr picture = MarkedPicture();
    AudioFramePtr audio(NewAudioFrame(8000, 1, 16, 16));
    Frame blank{};
    // One lent record is audio and the other has media type 0, while the sample is a video one.
    for (Frame* lent : {static_cast<Frame*>(audio.get()), &blank}) {
        SCOPED_TRACE(lent->nMediaType);
        const Frame before = *lent;
        TestSample sample(FRAME_MEDIA_VIDEO, 1);
        // Matches the sample's class, so the media type is left as the reason for the refusal.
        lent->nDataClass = 1;
        sample.SetFrame(lent);
        EXPECT_EQ(sample.CopyFromFrame(picture.get()), TOLVA_E_SAMPLE);
        TestSample other(FRAME_MEDIA_VIDEO, 1);
        other.SetFrame(picture.get());
        EXPECT_EQ(sample.CopyFromSample(&other), TOLVA_E_SAMPLE);
        // Both samples only borrow: the audio and the picture belong to unique_ptrs and blank is
        // on the stack, so each is detached before the destructors run.
        other.SetFrame(nullptr);
        sample.SetFrame(nullptr);
        EXPECT_EQ(lent->nMediaType, before.nMediaType);
        EXPECT_EQ(lent->audio.pData, before.audio.pData);
        EXPECT_EQ(lent->llPts, before.llPts);
    }
}

TEST(CTolvaSampleCopy, RefusesRecordsItMayNotTake) {
    TestSample sample(2, 1);
    ASSERT_EQ(sample.EnsureCapacity(12), S_OK);
    VideoFramePtr otherClass = MarkedPicture();
    // Each record differs from the sample in one respect only: this one in its class, the audio
    // one in its media type.
    otherClass->nDataClass = 0;
    AudioFramePtr audio(NewAudioFrame(8000, 1, 16, 16));
    audio->nDataClass = 1;

    EXPECT_EQ(sample.CopyFromFrame(nullptr), TOLVA_E_SAMPLE);
    // Its own record as the source: a copy that had to grow would free what it is about to read.
    EXPECT_EQ(sample.CopyFromFrame(sample.GetFrame()), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.CopyFromFrame(otherClass.get()), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.CopyFromFrame(audio.get()), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.GetCapacity(), 12u);
}

// Sizes taken from a record are checked before anything is allocated or copied: a wrapped or
// negative size would otherwise give a short buffer and an overrun.
TEST(CTolvaSampleCopy, RefusesSizesThatDoNotFit) {
    struct Case {
        const char* name;
        int32_t mediaType;
        void (*shape)(Frame&);
    };
    // In 32 bits 65536 x 65536 wraps to 0 and 46341 x 46341 to a negative number, so neither
    // product would reveal the size needed. The bitmap size is unsigned, and 0x80000000 turns
    // negative once stored as an int32_t.
    const Case cases[] = {
        {"planes 65536x65536", 2,
         [](Frame& f) {
             f.video.nKind = FRAME_SYSMEM;
             f.video.planes.nWidth = 65536;
             f.video.planes.nHeight = 65536;
         }},
        {"planes 46341x46341", 2,
         [](Frame& f) {
             f.video.nKind = FRAME_SYSMEM;
             f.video.planes.nWidth = 46341;
             f.video.planes.nHeight = 46341;
         }},
        {"planes negative width", 2,
         [](Frame& f) {
             f.video.nKind = FRAME_SYSMEM;
             f.video.planes.nWidth = -4;
             f.video.planes.nHeight = 2;
         }},
        {"bitmap 2 GiB", 2,
         [](Frame& f) {
             f.video.nKind = FRAME_BITMAP;
             f.video.bitmap.bmiHeader.biSizeImage = 0x80000000u;
         }},
        {"buffer negative length", 2,
         [](Frame& f) {
             f.video.nKind = FRAME_BUFFER;
             f.video.buffer.nBufferLength = -1;
         }},
        {"audio negative length", 3, [](Frame& f) { f.audio.nDataLength = -16; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t bytes[64] = {};
        Frame src{};
        src.nMediaType = c.mediaType;
        src.nDataClass = 1;
        src.llPts = 55;
        src.nFrameMark = 7;
        src.video.bSyncPoint = c.mediaType == FRAME_MEDIA_VIDEO ? 1 : 0;
        c.shape(src);
        // The content pointers are set to real bytes, so that the size, and not a null pointer, is
        // what gets refused.
        if (c.mediaType == FRAME_MEDIA_AUDIO) {
            src.audio.pData = bytes;
        } else if (src.video.nKind == FRAME_SYSMEM) {
            src.video.planes.pPlane[0] = src.video.planes.pPlane[1] = bytes;
            src.video.planes.pPlane[2] = bytes;
        } else if (src.video.nKind == FRAME_BITMAP) {
            src.video.bitmap.pBits = bytes;
        } else {
            src.video.buffer.pBuffer = bytes;
        }

        TestSample sample(c.mediaType, 1);
        if (c.mediaType == FRAME_MEDIA_VIDEO) {
            // With the same kind as the source there is no buffer to rebuild, which leaves the
            // size check as the step under test.
            sample.SetStorageKind(src.video.nKind);
        }
        ASSERT_EQ(sample.EnsureCapacity(32), S_OK);
        Frame* record = sample.GetFrame();
        EXPECT_EQ(sample.CopyFromFrame(&src), TOLVA_E_SAMPLE);
        EXPECT_EQ(sample.GetFrame(), record);
        EXPECT_EQ(sample.GetCapacity(), 32u);
        // The source carries 55, so a 0 here means that the times were not copied ahead of the
        // size check.
        EXPECT_EQ(sample.GetPts(), 0);  // refused before anything was taken over

        TestSample other(c.mediaType, 1);
        other.SetFrame(&src);
        EXPECT_EQ(sample.CopyFromSample(&other), TOLVA_E_SAMPLE);
        other.SetFrame(nullptr);

        // The same record, lent and synchronised, is refused too, with nothing taken over.
        Frame* own = sample.GetFrame();
        sample.SetFrame(&src);
        EXPECT_EQ(sample.SyncFromFrame(), TOLVA_E_SAMPLE);
        EXPECT_EQ(sample.GetCapacity(), 0u);  // a lent record's buffer is unknown until synced
        // A bitmap is refused for its kind, which a sync does after taking the times.
        if (c.mediaType == FRAME_MEDIA_AUDIO || src.video.nKind != FRAME_BITMAP) {
            // The source has a time of 55 and a mark of 7, so these zeros show that the size is
            // checked before the cached values change.
            EXPECT_EQ(sample.DataLength(), 0u);
            EXPECT_EQ(sample.CachedPts(), 0);
            EXPECT_EQ(sample.CachedFrameMark(), 0);
            EXPECT_EQ(sample.IsSyncPoint(), 0);
        }
        sample.SetFrame(own);
    }
}

TEST(CTolvaSampleCopy, AHandedOverRecordIsNotTrustedWithThePreviousCapacity) {
    TestSample sample(FRAME_MEDIA_VIDEO, 1);
    sample.SetStorageKind(FRAME_BUFFER);
    ASSERT_EQ(sample.EnsureCapacity(4096), S_OK);
    TestSample keeper(FRAME_MEDIA_VIDEO, 1);  // frees the first record at the end
    // SetFrame does not free the record it replaces. Two samples share this one for a moment,
    // until the small record takes its place in the first sample.
    keeper.SetFrame(sample.GetFrame());

    // A small record handed over, allocated the way the sample frees its records.
    auto* small = static_cast<Frame*>(std::calloc(1, sizeof(Frame)));
    auto* smallBytes = static_cast<uint8_t*>(std::malloc(10));
    *small = BufferRecord(smallBytes, 10, 1);
    sample.SetFrame(small);
    // Had the 4096 been kept, the 1000-byte copy below would have run past the 10-byte buffer.
    EXPECT_EQ(sample.GetCapacity(), 0u);

    std::vector<uint8_t> bytes(1000, 0x7E);
    Frame src = BufferRecord(bytes.data(), 1000, 1);
    ASSERT_EQ(sample.CopyFromFrame(&src), S_OK);  // into a new buffer, not past the 10 bytes
    EXPECT_EQ(sample.GetCapacity(), 1000u);
    // A copy that grows replaces the buffer inside the record, so small still points to the
    // sample's record.
    EXPECT_TRUE(AllBytes(small->video.buffer.pBuffer, 1000, 0x7E));
}

TEST(CTolvaSampleCopy, ItsOwnRecordHandedBackKeepsItsCapacityUnlessItsBufferChanged) {
    CTolvaSample sample(FRAME_MEDIA_AUDIO, 1);
    ASSERT_EQ(sample.EnsureCapacity(100), S_OK);
    Frame* own = sample.GetFrame();
    std::memset(own->audio.pData, 0x3C, 100);
    // Detaches without freeing, so own stays valid. The sample still remembers which record and
    // buffer its 100 bytes belonged to.
    sample.SetFrame(nullptr);
    EXPECT_EQ(sample.GetCapacity(), 0u);
    sample.SetFrame(own);
    EXPECT_EQ(sample.GetCapacity(), 100u);
    // With a capacity of 0 this request would have built a new record and freed own; with 100
    // restored it does nothing.
    ASSERT_EQ(sample.EnsureCapacity(50), S_OK);
    ASSERT_EQ(sample.GetFrame(), own);  // neither a new record nor the old one freed
    EXPECT_TRUE(AllBytes(own->audio.pData, 100, 0x3C));

    // The client gave the record a smaller buffer while it had it: the old figure is not kept.
    sample.SetFrame(nullptr);
    // The record is detached here, so swapping its buffer is the client's right; malloc and free
    // match what the sample uses.
    std::free(own->audio.pData);
    own->audio.pData = static_cast<uint8_t*>(std::malloc(10));
    own->audio.nBufferSize = 10;
    sample.SetFrame(own);
    // The record's address is the remembered one, but its buffer is not, so the figure of 100 no
    // longer applies.
    EXPECT_EQ(sample.GetCapacity(), 0u);
    std::vector<uint8_t> bytes(80, 0x11);
    Frame src{};
    src.nMediaType = FRAME_MEDIA_AUDIO;
    src.nDataClass = 1;
    src.audio.pData = bytes.data();
    src.audio.nDataLength = 80;
    ASSERT_EQ(sample.CopyFromFrame(&src), S_OK);  // into a new buffer, not past the 10 bytes
    EXPECT_EQ(sample.GetCapacity(), 80u);
    EXPECT_TRUE(AllBytes(own->audio.pData, 80, 0x11));
}

TEST(CTolvaSampleCopy, PlanesAreLaidOutForTheNewPictureEvenWithoutItsLuma) {
    CTolvaSample sample(FRAME_MEDIA_VIDEO, 1);
    // 8192 bytes hold both pictures: 64 x 64 needs 4096 + 2 * 1024 = 6144 and the small one 12. No
    // copy reallocates, so the old plane offsets of 4096 and 5120 would survive if they were not
    // set again.
    ASSERT_EQ(sample.EnsureCapacity(64 * 64 * 2), S_OK);
    VideoFramePtr large(NewCpuVideoFrame(64, 64, 0, 1));
    ASSERT_EQ(sample.CopyFromFrame(large.get()), S_OK);
    VideoFramePtr small = MarkedPicture();  // 4 x 2: Y 8 bytes, U and V 2 each
    small->video.planes.pPlane[0] = nullptr;
    ASSERT_EQ(sample.CopyFromFrame(small.get()), S_OK);
    // V directly follows the 8 luma bytes, so 8 back from it is the start of the block.
    small->video.planes.pPlane[0] = small->video.planes.pPlane[2] - 8;  // back, for the release
    const VideoPlanes& own = sample.GetFrame()->video.planes;
    EXPECT_EQ(own.pPlane[1], own.pPlane[0] + 8);
    EXPECT_EQ(own.pPlane[2], own.pPlane[0] + 10);
    EXPECT_TRUE(AllBytes(own.pPlane[1], 2, 1));
    EXPECT_TRUE(AllBytes(own.pPlane[2], 2, 2));
}

TEST(CTolvaSampleCopy, FromSampleTakesOverItsState) {
    VideoFramePtr picture = MarkedPicture();
    picture->llPts = 1000;
    picture->llDts = 1000;
    picture->nFrameMark = FRAME_MARK_FLUSH;
    TestSample other(2, 1);
    ASSERT_EQ(other.EnsureCapacity(12), S_OK);
    ASSERT_EQ(other.CopyFromFrame(picture.get()), S_OK);
    // The tag and the in-use value belong to the sample and not to its record, so only
    // CopyFromSample can carry them over.
    other.SetTag(42);
    other.SetInUse(1);

    TestSample sample(2, 1);
    ASSERT_EQ(sample.EnsureCapacity(12), S_OK);
    ASSERT_EQ(sample.CopyFromSample(&other), S_OK);
    EXPECT_EQ(sample.GetTag(), 42);
    EXPECT_EQ(sample.GetInUse(), 1);
    EXPECT_EQ(sample.IsSyncPoint(), other.IsSyncPoint());
    EXPECT_EQ(sample.CachedPts(), 1000);
    EXPECT_EQ(sample.GetDts(), 1000);
    EXPECT_EQ(sample.GetFrameMark(), FRAME_MARK_FLUSH);  // the record's mark is copied...
    EXPECT_EQ(sample.CachedFrameMark(), 0);              // ...the cached one is not
    EXPECT_TRUE(AllBytes(sample.GetFrame()->video.planes.pPlane[1], 2, 1));
    EXPECT_EQ(sample.DataLength(), 12u);
}

TEST(CTolvaSampleCopy, FromSampleRefusals) {
    TestSample sample(2, 1);
    TestSample bare(2, 1);
    TestSample audio(3, 1);
    TestSample otherClass(2, 0);
    for (TestSample* s : {&audio, &otherClass}) {
        // Both get a record, so that the refusals below rest on the media type and the class and
        // not on a missing record.
        ASSERT_EQ(s->EnsureCapacity(12), S_OK);
    }
    EXPECT_EQ(sample.CopyFromSample(&bare), TOLVA_E_SAMPLE);  // neither has a record
    ASSERT_EQ(sample.EnsureCapacity(12), S_OK);
    EXPECT_EQ(sample.CopyFromSample(&bare), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.CopyFromSample(&sample), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.CopyFromSample(nullptr), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.CopyFromSample(&audio), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.CopyFromSample(&otherClass), TOLVA_E_SAMPLE);

    // Two samples lending one record: growing would free the source before reading it.
    AudioFramePtr shared(NewAudioFrame(8000, 1, 16, 64));
    shared->audio.nDataLength = 64;
    TestSample left(3, 1);
    TestSample right(3, 1);
    // Neither sample knows the lent buffer's size yet, so the 64 bytes would call for a larger
    // buffer.
    left.SetFrame(shared.get());
    right.SetFrame(shared.get());
    EXPECT_EQ(left.CopyFromSample(&right), TOLVA_E_SAMPLE);
    left.SetFrame(nullptr);
    right.SetFrame(nullptr);
}

TEST(CTolvaSampleSync, RefreshesFromARecordTheClientChanged) {
    AudioFramePtr audio(NewAudioFrame(48000, 2, 16, 32768));
    audio->nFrameMark = 3;
    audio->llPts = 99;
    TestSample audioSample(3, 1);
    audioSample.SetFrame(audio.get());
    // SetFrame alone leaves the capacity at 0; the sync is what reads it from the record.
    ASSERT_EQ(audioSample.SyncFromFrame(), S_OK);
    EXPECT_EQ(audioSample.GetCapacity(), 32768u);
    EXPECT_EQ(audioSample.IsSyncPoint(), 1);
    EXPECT_EQ(audioSample.DataLength(), 0u);
    EXPECT_EQ(audioSample.CachedFrameMark(), 0);  // an empty block carries no mark
    EXPECT_EQ(audioSample.CachedPts(), 99);
    // The same record, now with content: the mark of 3 that was held back while the block was
    // empty is taken over.
    audio->audio.nDataLength = 100;
    ASSERT_EQ(audioSample.SyncFromFrame(), S_OK);
    EXPECT_EQ(audioSample.CachedFrameMark(), 3);
    audioSample.SetFrame(nullptr);

    VideoFramePtr picture(NewCpuVideoFrame(5, 3, 0, 1));
    picture->video.bSyncPoint = 7;
    TestSample videoSample(2, 1);
    videoSample.SetFrame(picture.get());
    ASSERT_EQ(videoSample.SyncFromFrame(), S_OK);
    // Luma is 5 * 3 = 15 and each chroma plane 3 * 2 = 6, which makes 27.
    EXPECT_EQ(videoSample.DataLength(), 15u + 2 * 6);
    EXPECT_EQ(videoSample.GetCapacity(), 27u);  // raised to the content
    EXPECT_EQ(videoSample.IsSyncPoint(), 1);    // reduced to 0 or 1
    picture->video.nKind = FRAME_OPAQUE;
    EXPECT_EQ(videoSample.SyncFromFrame(), TOLVA_E_SAMPLE);
    // The kind has to be restored, because ReleaseVideoFrame does not free a record of another
    // kind and the frame would leak.
    picture->video.nKind = FRAME_SYSMEM;
    videoSample.SetFrame(nullptr);

    uint8_t bytes[8] = {};
    Frame buffer = BufferRecord(bytes, 6, 1);
    // Length and capacity differ, so the checks below can tell which field each value came from.
    buffer.video.buffer.nBufferCapacity = 8;
    TestSample bufferSample(2, 1);
    bufferSample.SetFrame(&buffer);
    ASSERT_EQ(bufferSample.SyncFromFrame(), S_OK);
    EXPECT_EQ(bufferSample.DataLength(), 6u);
    EXPECT_EQ(bufferSample.GetCapacity(), 8u);
    bufferSample.SetFrame(nullptr);
}

// Records made by the frame constructors may be handed over for good: the sample frees them
// with the same allocator (ASan reports a mismatch or a leak).
TEST(CTolvaSampleOwnership, FreesRecordsHandedOver) {
    {
        // The inner scope ends the sample's life within the test, so its destructor has to free
        // the record it was handed.
        CTolvaSample video(2, 1);
        video.SetFrame(NewCpuVideoFrame(16, 16, 1, 1));
        ASSERT_EQ(video.SyncFromFrame(), S_OK);
    }
    {
        CTolvaSample audio(3, 1);
        audio.SetFrame(NewAudioFrame(48000, 2, 16, 1024));
        ASSERT_EQ(audio.EnsureCapacity(4096), S_OK);  // grows: frees the handed-over record
        EXPECT_EQ(audio.GetFrame()->audio.nBufferSize, 4096);
    }
}

TEST(CTolvaSampleMarks, TimesAndMarksGoThroughTheRecord) {
    TestSample sample(2, 1);
    ASSERT_EQ(sample.EnsureCapacity(16), S_OK);
    EXPECT_EQ(sample.SetFrameMark(FRAME_MARK_FLUSH), S_OK);
    EXPECT_EQ(sample.GetFrameMark(), FRAME_MARK_FLUSH);
    EXPECT_EQ(sample.GetFrame()->nFrameMark, FRAME_MARK_FLUSH);

    // 2^32 + 5 does not fit the record's 32-bit mark and leaves 5 there. GetFrameMark reads the
    // record, so only the cached value still has the full number.
    const int64_t wide = (int64_t{1} << 32) + 5;
    EXPECT_EQ(sample.SetFrameMark(wide), S_OK);
    EXPECT_EQ(sample.GetFrame()->nFrameMark, 5);  // the record keeps the low 32 bits
    EXPECT_EQ(sample.CachedFrameMark(), wide);
    EXPECT_EQ(sample.GetFrameMark(), 5);

    EXPECT_EQ(sample.SetPts(-7), S_OK);
    EXPECT_EQ(sample.SetDts(-8), S_OK);
    EXPECT_EQ(sample.GetPts(), -7);
    EXPECT_EQ(sample.GetDts(), -8);
    EXPECT_EQ(sample.GetFrame()->llPts, -7);

    // An empty record (media type 0) is treated like none.
    Frame empty{};
    Frame* own = sample.GetFrame();
    sample.SetFrame(&empty);
    // Reports success although nothing is written, the same answer as without a record.
    EXPECT_EQ(sample.SetPts(12), S_OK);
    EXPECT_EQ(empty.llPts, 0);
    EXPECT_EQ(sample.GetPts(), -1);
    EXPECT_EQ(sample.GetFrameMark(), -1);
    // Puts the allocated record back, so that the destructor frees that one and not the local.
    sample.SetFrame(own);
}

TEST(CTolvaSampleSubSamples, ListIsCopiedGrownAndDefaulted) {
    TestSample sample(3, 1);
    // The first entry is the count and the sizes follow, so a list of 3 takes up four entries.
    const int32_t three[] = {3, 10, 20, 30};
    EXPECT_EQ(sample.SetSubSampleSizes(three), S_OK);
    const int32_t* list = sample.GetSubSampleSizes();
    EXPECT_TRUE(std::equal(three, three + 4, list));
    // A short list still gets room for 10 entries.
    EXPECT_EQ(sample.SubSampleCapacity(), 10);

    // Twelve sizes and the count make 13 entries. That is more than 10, so the list is reallocated
    // to exactly 13 and has to be fetched again through the getter.
    int32_t many[13] = {12};
    for (int i = 1; i <= 12; ++i) {
        many[i] = i * 100;
    }
    EXPECT_EQ(sample.SetSubSampleSizes(many), S_OK);
    EXPECT_EQ(sample.SubSampleCapacity(), 13);
    EXPECT_TRUE(std::equal(many, many + 13, sample.GetSubSampleSizes()));

    // The copy covers count + 1 entries: 0 for -1 and -4 for -5. Treated as an unsigned size, -4
    // would be huge; instead the previous list stays in place.
    for (const int32_t count : {-1, -5}) {
        const int32_t negative[] = {count};  // entries 0 to count: nothing to copy
        EXPECT_EQ(sample.SetSubSampleSizes(negative), S_OK);
        EXPECT_TRUE(std::equal(many, many + 13, sample.GetSubSampleSizes()));
    }

    // Null empties the list, which is what lets the default below apply.
    EXPECT_EQ(sample.SetSubSampleSizes(nullptr), S_OK);
    EXPECT_EQ(sample.GetSubSampleSizes()[0], 0);  // no record: stays empty

    AudioFramePtr audio(NewAudioFrame(8000, 1, 16, 1024));
    audio->audio.nDataLength = 777;
    sample.SetFrame(audio.get());
    list = sample.GetSubSampleSizes();
    // With an empty list and a record, the getter describes the data as a single sub-sample of its
    // full length.
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 777);
    sample.SetFrame(nullptr);
}

// Counts references without deleting itself, because the test keeps it on the stack, and remembers
// the pointer it was handed.
class FakePool : public ITolvaSamplePool {
  public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    int32_t ReturnSample(void* samplePrimary) override {
        returned = samplePrimary;
        return S_OK;
    }
    uint32_t refs = 0;
    void* returned = nullptr;
};

TEST(CTolvaSamplePool, WithoutAPoolReleaseOnlyClearsInUse) {
    CTolvaSample sample(2, 1);
    sample.SetInUse(1);
    // The error reports the missing pool, but the in-use value is cleared all the same.
    EXPECT_EQ(sample.ReleaseToPool(), TOLVA_E_SAMPLE);
    EXPECT_EQ(sample.GetInUse(), 0);
}

TEST(CTolvaSamplePool, APoolGetsThePrimaryPointerAndItsReferenceBack) {
    FakePool pool;
    {
        TestSample sample(2, 1);
        sample.AttachPool(&pool);
        sample.SetInUse(1);
        EXPECT_EQ(sample.ReleaseToPool(), S_OK);
        // The pool receives the primary address and not the ITolvaSample one, which lies 24 bytes
        // further on.
        EXPECT_EQ(pool.returned, static_cast<void*>(&sample));
        EXPECT_EQ(sample.GetInUse(), 0);
        // Going back to the pool does not drop the sample's reference to it; only the destructor
        // at the end of this scope does.
        EXPECT_EQ(pool.refs, 1u);
    }
    EXPECT_EQ(pool.refs, 0u);
}

}  // namespace
