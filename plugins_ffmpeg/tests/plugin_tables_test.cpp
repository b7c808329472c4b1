// The exported tables and the description file that names them.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/frames.h"
#include "support/plugins.h"
#include "support/probe.h"
#include "tolva/dllinfo.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/text.h"

namespace fftest {
namespace {

// Compares what the plug-ins export with what describes them: the symbols of each library, the
// rows of the encoder and muxer tables, the container names and the description file. Fourccs are
// turned into text first, so that rows and XML attributes can be compared as sets, where a surplus
// entry fails like a missing one. The tables have no count and end at a row whose fourcc is zero.
// The last tests look into the rows themselves: which functions they offer, which codecs a
// container lists and what an encoder refuses.
std::string FourccText(uint32_t fourcc) {
    return tolva::ToUtf8(FormatFourcc(fourcc).c_str());
}

// The fourcc attributes of every <element fourcc="...."/> in the text.
std::set<std::string> Attributes(const std::string& text, const std::string& element) {
    std::set<std::string> values;
    const std::string opening = "<" + element + " fourcc=\"";
    // Each round moves past the opening it found before it searches again, so the loop goes
    // forward and ends when no further element is there. The fourcc must be the first attribute,
    // one space after the element's name, to be found.
    for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at)) {
        at += opening.size();
        values.insert(text.substr(at, text.find('"', at) - at));
    }
    return values;
}

TEST(FfmpegPluginTables, EachLibraryExportsItsEntryPointsOnly) {
    using Names = std::set<std::string>;
    for (const auto& [file, symbols] :
         {std::pair{"libtolva_ffmpeg_encoder.so", Names{"GetEncoders"}},
          std::pair{"libtolva_ffmpeg_muxer.so",
                    Names{"GetFileMultiStreamFormats", TOLVA_MUXER_OUTPUT_RESULT_EXPORT}}}) {
        // nm lists the dynamic symbols that the library itself defines. popen succeeds even if the
        // shell cannot find nm; the set then stays empty and the comparison fails.
        FILE* pipe = popen(("nm -D --defined-only " + PluginPath(file)).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::set<std::string> names;
        char line[512];
        while (fgets(line, sizeof line, pipe) != nullptr) {
            std::istringstream fields(line);
            std::string name;
            // The empty body is intended: each read overwrites name, and the one that fails at the
            // end of the line leaves it alone. "0000000000001139 T GetEncoders" thus ends with
            // "GetEncoders".
            while (fields >> name) {
            }
            names.insert(name);  // the last field: address and kind come first
        }
        pclose(pipe);
        EXPECT_EQ(names, symbols) << file;
    }
}

// The build writes the file from the tables; the writer's own cases are in description_test.cpp.
TEST(FfmpegPluginTables, DescriptionFileNamesEveryRowOfBothTables) {
    std::set<std::string> codecs;
    for (const EncoderEntry* row = EncoderTable(); row->dwFourcc != 0; ++row) {
        codecs.insert(FourccText(row->dwFourcc));
    }
    std::set<std::string> containers;
    for (const MuxFormatEntry* row = MuxerTable(); row->dwFourcc != 0; ++row) {
        containers.insert(FourccText(row->dwFourcc));
    }
    const std::string description = ReadText(TOLVA_TEST_DLL_INFO);
    EXPECT_NE(description.find("<Library file=\"libtolva_ffmpeg_encoder.so\">"), std::string::npos);
    EXPECT_NE(description.find("<Library file=\"libtolva_ffmpeg_muxer.so\">"), std::string::npos);
    // Equality works both ways: a row missing from the file fails, and so does an element left in
    // it whose row is gone.
    EXPECT_EQ(Attributes(description, "Codec"), codecs);
    EXPECT_EQ(Attributes(description, "Container"), containers);
}

// The encoder's rows are made from codecs.h; the muxer keeps a list of its own, with the codecs
// of each container.
TEST(FfmpegPluginTables, MuxerServesEveryContainerThatCodecsHeaderNames) {
    std::set<std::string> served;
    for (const MuxFormatEntry* row = MuxerTable(); row->dwFourcc != 0; ++row) {
        served.insert(FourccText(row->dwFourcc));
    }
    std::set<std::string> named;
    for (const ContainerName& container : kContainerNames) {
        named.insert(FourccText(container.dwFourcc));
    }
    // Fails for a container that has a name but no row, and for a row whose container has no name.
    EXPECT_EQ(served, named);
}

#ifdef TOLVA_TEST_COMSUPPORT
// The description file as the converter reads it: through COMSupport.so.
TEST(FfmpegPluginTables, DescriptionReaderNamesOurLibraryForEveryRow) {
    // RTLD_NOW resolves every function the library needs at once, so an unresolved one shows here,
    // with dlerror's text, and not in a later call.
    void* library = dlopen(TOLVA_TEST_COMSUPPORT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<PFN_TolvaCreateInstance>(dlsym(library, "TolvaCreateInstance"));
    ASSERT_NE(create, nullptr);
    const std::string file = TOLVA_TEST_DLL_INFO;
    const std::u16string path = tolva::ToUtf16(file);
    // Loads the file afresh into a new config for each question, in the mode for encoders or
    // muxers, and returns the library names found for the fourcc.
    auto names = [&](int32_t mode, uint32_t fourcc) {
        IDllInfoConfig* config = nullptr;
        EXPECT_EQ(create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig,
                         reinterpret_cast<void**>(&config)),
                  0);
        std::vector<std::u16string> found;
        // GoogleTest's ASSERT macros need a function that returns void, so the lambda uses EXPECT
        // above and leaves by hand when there is no config.
        if (config == nullptr) {
            return found;
        }
        config->LoadConfig(path.c_str(), mode);
        int32_t count = 0;
        DllInfoEntry* entries = mode == DLLINFO_LOAD_ENCODERS
                                    ? config->GetEncoderDllNames(fourcc, &count)
                                    : config->GetFileMuxDllNames(fourcc, &count);
        // With a list but a count of 0, one entry is still read; a null list gives no names.
        for (int32_t i = 0; entries != nullptr && i < std::max(count, 1); ++i) {
            // Copies the name into a string of its own, so the result does not depend on the
            // config that is released below.
            found.emplace_back(entries[i].szFileName);
        }
        config->Release();
        return found;
    };
    for (const EncoderEntry* row = EncoderTable(); row->dwFourcc != 0; ++row) {
        // The list must hold exactly this one name; a second library for the same fourcc would
        // fail too.
        EXPECT_EQ(names(DLLINFO_LOAD_ENCODERS, row->dwFourcc),
                  std::vector<std::u16string>{u"libtolva_ffmpeg_encoder.so"})
            << FourccText(row->dwFourcc);
    }
    for (const MuxFormatEntry* row = MuxerTable(); row->dwFourcc != 0; ++row) {
        EXPECT_EQ(names(DLLINFO_LOAD_MUXERS, row->dwFourcc),
                  std::vector<std::u16string>{u"libtolva_ffmpeg_muxer.so"})
            << FourccText(row->dwFourcc);
    }
}
#endif

TEST(FfmpegPluginTables, EncoderRowsOfferTheHeaderFunctionOfTheirMedia) {
    for (const EncoderEntry* row = EncoderTable(); row->dwFourcc != 0; ++row) {
        SCOPED_TRACE(FourccText(row->dwFourcc));
        EXPECT_NE(row->fnInit, nullptr);
        EXPECT_NE(row->fnEncode, nullptr);
        EXPECT_NE(row->fnClose, nullptr);
        const bool audio = CodecMediaOf(row->dwFourcc) == CODEC_MEDIA_AUDIO;
        // A copy serves audio and video streams.
        const bool copy = row->dwFourcc == CODEC_COPY;
        EXPECT_EQ(row->fnGetAudioHeader != nullptr, audio);
        // An audio row must leave fnGetHeader null, and a video or subtitle row must set it. The
        // copy row must set it whichever media it is counted under.
        EXPECT_EQ(row->fnGetHeader != nullptr, !audio || copy);
    }
}

// A container and codec with two separate answers: taken, whether the row's lists name the codec,
// and inlined, what IsInline says of the pair.
struct ListCase {
    uint32_t container;
    uint32_t codec;
    bool taken;
    bool inlined;
};

// Searches the video and audio lists, each of which may be null and otherwise ends at a zero
// fourcc. Subtitle codecs must be found in one of these two as well, since no other list is
// searched. The container must have a row, as the pointer is used unchecked.
bool Listed(uint32_t container, uint32_t codec) {
    const MuxFormatEntry* row = MuxerRow(container);
    for (const CodecFlag* list : {row->pVideoCodecs, row->pAudioCodecs}) {
        for (; list != nullptr && list->dwFourcc != 0; ++list) {
            if (list->dwFourcc == codec) {
                return true;
            }
        }
    }
    return false;
}

TEST(FfmpegPluginTables, ContainersListTheCodecsTheyTakeAndInlinePcmWhereRawSamplesFit) {
    // PCM shows that the two answers are independent: Matroska takes it inline, MOV lists it but
    // not inline, and MP4 does not list it.
    const ListCase cases[] = {
        {CONTAINER_WAV, CODEC_PCM_S16LE, true, true},
        {CONTAINER_MKV, CODEC_PCM_S16LE, true, true},
        {CONTAINER_MOV, CODEC_PCM_S16LE, true, false},
        {CONTAINER_MP4, CODEC_PCM_S16LE, false, false},
        {CONTAINER_MKV, CODEC_H264, true, false},
        {CONTAINER_TS, CODEC_VP9, false, false},
        {CONTAINER_WEBM, CODEC_H264, false, false},
        {CONTAINER_WEBM, CODEC_OPUS, true, false},
        {CONTAINER_MP4, CODEC_MOV_TEXT, true, false},
        {CONTAINER_MKV, CODEC_MOV_TEXT, false, false},
        {CONTAINER_SRT, CODEC_SUBRIP, true, false},
        {CONTAINER_SRT, CODEC_ASS, false, false},
        {CONTAINER_SSA, CODEC_ASS, true, false},
        {CONTAINER_VTT, CODEC_WEBVTT, true, false},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(FourccText(c.container) + "/" + FourccText(c.codec));
        // Has to come before Listed, which dereferences the row.
        ASSERT_NE(MuxerRow(c.container), nullptr);
        EXPECT_EQ(Listed(c.container, c.codec), c.taken);
        EXPECT_EQ(IsInline(c.container, c.codec), c.inlined);
    }
}

TEST(FfmpegPluginTables, InitRefusesWhatItCannotEncode) {
    const EncoderEntry* h264 = EncoderRow(CODEC_H264);
    ASSERT_NE(h264, nullptr);
    // The unknown fourcc stands in the param and in the call alike, so the refusal cannot come
    // from a mismatch between them.
    auto unknown = VideoParam(MakeFourcc('X', 'X', 'X', 'X'), 320, 240, 25);
    EXPECT_EQ(h264->fnInit(MakeFourcc('X', 'X', 'X', 'X'), unknown.get()), nullptr);
    auto noSize = VideoParam(CODEC_H264, 0, 0, 25);
    EXPECT_EQ(h264->fnInit(CODEC_H264, noSize.get()), nullptr);
    auto badFormat = VideoParam(CODEC_H264, 320, 240, 25);
    // Size and codec are valid here, so the refusal rests on the pixel format's name alone. The
    // text needs 15 bytes with its terminator, which szPixelFormat must have room for.
    std::strcpy(InitCodecOptions(badFormat.get())->szPixelFormat, "no-such-format");
    EXPECT_EQ(h264->fnInit(CODEC_H264, badFormat.get()), nullptr);
    // A null param is answered with null like the other refusals. No call here gives an encoder,
    // so there is nothing to close.
    EXPECT_EQ(h264->fnInit(CODEC_H264, nullptr), nullptr);
}

}  // namespace
}  // namespace fftest
