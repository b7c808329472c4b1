// Our C entries (the FFmpeg plug-ins' tables and functions, the description reader, the host
// utility library) let nothing unwind into their caller, whatever is thrown inside: they answer
// failure. The fault is injected through this executable's operator new, which throws a type
// that is no std::exception at the allocation that a test names, on the test's thread only.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "tolva/dllinfo.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/plugin.h"
#include "tolva/tolva_log.h"

namespace {

struct InjectedFault {};

thread_local int t_allocationsBeforeFault = -1;  // -1: no fault armed

}  // namespace

void* operator new(std::size_t size) {
    if (t_allocationsBeforeFault >= 0 && t_allocationsBeforeFault-- == 0) {
        throw InjectedFault{};
    }
    if (void* memory = std::malloc(size > 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

// Runs call with the allocation-th allocation on this thread (from 1) throwing. False when the
// fault unwound out of call; a fault that was never raised fails the test.
template <class Call>
bool Contained(int allocation, Call call) {
    t_allocationsBeforeFault = allocation - 1;
    bool contained = true;
    try {
        call();
    } catch (...) {
        contained = false;
    }
    const bool raised = t_allocationsBeforeFault < 0;
    t_allocationsBeforeFault = -1;
    EXPECT_TRUE(raised) << "the call made fewer allocations";
    return contained;
}

void* Library(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    return library;  // stays loaded, as the converter keeps plug-ins
}

template <class Row, class Table>
const Row* RowOf(Table* table, uint32_t fourcc) {
    for (const Row* row = table; row != nullptr && row->dwFourcc != 0; ++row) {
        if (row->dwFourcc == fourcc) {
            return row;
        }
    }
    return nullptr;
}

EncodeParam SmallVideo() {
    EncodeParam param{};
    param.video.dwVideoFourcc = CODEC_MPEG4;
    param.video.nWeight = 64;
    param.video.nHeight = 64;
    param.video.dFramerate = 25.0;
    param.video.nKBitrate = 200;
    return param;
}

TEST(BoundaryTest, EncoderPluginAnswersAFailedInit) {
    auto getEncoders =
        reinterpret_cast<PFN_GetEncoders>(dlsym(Library(TOLVA_FFMPEG_ENCODER), "GetEncoders"));
    ASSERT_NE(getEncoders, nullptr);
    const EncoderEntry* row = RowOf<EncoderEntry>(getEncoders(), CODEC_MPEG4);
    ASSERT_NE(row, nullptr);
    EncodeParam param = SmallVideo();
    void* encoder = &param;
    EXPECT_TRUE(Contained(1, [&] { encoder = row->fnInit(CODEC_MPEG4, &param); }));
    EXPECT_EQ(encoder, nullptr);
}

TEST(BoundaryTest, MuxerPluginAnswersFailedCallsAndKeepsItsHandle) {
    void* library = Library(TOLVA_FFMPEG_MUXER);
    auto getFormats = reinterpret_cast<PFN_GetFileMultiStreamFormats>(
        dlsym(library, "GetFileMultiStreamFormats"));
    ASSERT_NE(getFormats, nullptr);
    const MuxFormatEntry* row = RowOf<MuxFormatEntry>(getFormats(), MakeFourcc('M', 'K', 'V', ' '));
    ASSERT_NE(row, nullptr);

    void* muxer = &library;
    EXPECT_TRUE(Contained(1, [&] { muxer = row->fnCreate(); }));
    EXPECT_EQ(muxer, nullptr);

    muxer = row->fnCreate();
    ASSERT_NE(muxer, nullptr);
    EncodeParam param = SmallVideo();
    EXPECT_TRUE(Contained(1, [&] { row->fnAddStream(muxer, ST_VIDEO, 0, 0, 1, &param); }));
    int32_t opened = 1;
    EXPECT_TRUE(Contained(1, [&] {
        opened = row->fnOpen(muxer, MakeFourcc('M', 'K', 'V', ' '), u"/tmp/tolva-boundary.mkv");
    }));
    EXPECT_EQ(opened, 0);
    row->fnClose(muxer);
}

TEST(BoundaryTest, DescriptionReaderAnswersFailures) {
    auto create = reinterpret_cast<PFN_TolvaCreateInstance>(
        dlsym(Library(TOLVA_COMSUPPORT), "TolvaCreateInstance"));
    ASSERT_NE(create, nullptr);
    IDllInfoConfig* config = nullptr;
    HRESULT created = S_OK;
    // The second allocation is one of the object's own members.
    EXPECT_TRUE(Contained(2, [&] {
        created = create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig,
                         reinterpret_cast<void**>(&config));
    }));
    EXPECT_EQ(created, E_OUTOFMEMORY);
    EXPECT_EQ(config, nullptr);

    ASSERT_EQ(create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig,
                     reinterpret_cast<void**>(&config)),
              S_OK);
    HRESULT loaded = S_OK;
    EXPECT_TRUE(Contained(
        1, [&] { loaded = config->LoadConfig(u"/nonexistent/tolva/Dll_Info_Config.xml", 2); }));
    EXPECT_EQ(loaded, E_FAIL);
    DllInfoEntry unset{};
    DllInfoEntry* names = &unset;
    int32_t count = -1;
    EXPECT_TRUE(Contained(1, [&] { names = config->GetEncoderDllNames(CODEC_MPEG4, &count); }));
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    config->Release();
}

TEST(BoundaryTest, HostLibraryLosesTheLineOrAnswersNoDirectory) {
    setenv("TOLVA_LOG_QUIET", "1", 1);
    WriteLog(u"Tolva_MultiStreamConverter boundary test: the logger is made");
    EXPECT_TRUE(Contained(
        1, [] { WriteLog(u"Tolva_MultiStreamConverter boundary test line %d, long enough", 1); }));
    EXPECT_TRUE(Contained(1, [] {
        WriteLogEx(u"Tolva_MultiStreamConverter boundary test line %d, long enough", 2);
    }));
    setenv("TOLVA_CONFIG_DIR", "/opt/tolva/a-configuration-folder", 1);
    char16_t buffer[512] = {u'x'};
    EXPECT_TRUE(Contained(1, [&] { GetConfigDirectory(buffer, 511); }));
    EXPECT_EQ(buffer[0], 0);
}

}  // namespace
