// The converter's plug-in search and the host kit's catalogue over the same description files:
// for every FourCC they name the same row, or both none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "plugins/discovery.h"
#include "tolva/kit/plugin_catalog.h"

namespace {

// No case below lists these two codes, so both searches have to answer "none" for them in every
// case.
constexpr uint32_t kVp9 = MakeFourcc('V', 'P', '9', '0');
constexpr uint32_t kAvi = MakeFourcc('A', 'V', 'I', ' ');
const uint32_t kCodecs[] = {kFourccH264, kFourccHEVC, kFourccAAC, kFourccMP3,
                            kFourccPCM,  kFourccSUBT, kVp9};
const uint32_t kContainers[] = {kFourccMKV, kFourccSRT, kFourccNOVL, kAvi};

template <typename Row>
const Row* RowOf(const std::optional<tolva_kit::PluginRow<Row>>& found) {
    // Turns the catalogue's optional into the form that the converter's search answers with, a
    // pointer that is null for "none". Comparing pointers then asks for the very same table row,
    // not merely one with equal contents.
    return found ? found->row : nullptr;
}

TEST(SearchAgreementTest, ModuleAndCatalogueFindTheSameRows) {
    // Climbs out of a folder and back into one called PlugIns, for the case about names that hold
    // folders.
    const std::string outside = std::string("../PlugIns/") + kFixtureEncoderLibrary;
    const struct {
        const char* name;
        std::vector<PluginLibrary> encoders;
        std::vector<PluginLibrary> muxers;
        // Set in the last case only, where both searches must find nothing and the catalogue must
        // report a problem.
        bool removeDescription;
    } cases[] = {
        {"every fixture codec and container",
         {{kFixtureEncoderLibrary, {"H264", "HEVC", "AAC ", "MP3 ", "PCM ", "SUBT"}}},
         {{kFixtureMuxerLibrary, {"MKV ", "SRT ", "NOVL"}}},
         false},
        {"the last library offering the codec",
         {{kFixtureEncoderLibrary, {"H264", "AAC "}},
          {kFixtureEncoderAltLibrary, {"H264", "AAC "}}},
         {},
         false},
        {"libraries that do not load or lack their table",
         {{"libnot_there.so", {"H264"}},
          {kFixtureNoEncodersLibrary, {"H264", "HEVC"}},
          {kFixtureEncoderLibrary, {"H264"}}},
         {{kFixtureEncoderLibrary, {"MKV "}}, {"libnot_there.so", {"SRT "}}},
         false},
        {"names that leave the plug-in folder or hold folders",
         {{outside, {"H264"}}, {std::string("./") + kFixtureEncoderLibrary, {"AAC "}}},
         {{"../PlugIns/" + std::string(kFixtureMuxerLibrary), {"MKV "}},
          {std::string("/") + kFixtureMuxerLibrary, {"SRT "}}},
         false},
        {"no description file", {{kFixtureEncoderLibrary, {"H264"}}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the description is written, and in the last case removed again,
        // before the catalogue is made or either search runs.
        PluginEnv env(c.encoders, c.muxers);
        if (c.removeDescription) {
            env.RemoveDescription();
        }
        tolva_kit::PluginCatalog catalog("");
        int found = 0;
        for (const uint32_t codec : kCodecs) {
            SCOPED_TRACE(codec);
            // The converter's answer is the reference for the catalogue's, and it also feeds the
            // count, so codecs and containers add up to one total per case.
            const EncoderEntry* row = FindEncoderInfo(codec);
            EXPECT_EQ(RowOf(catalog.Encoder(codec)), row);
            found += row != nullptr ? 1 : 0;
        }
        for (const uint32_t container : kContainers) {
            SCOPED_TRACE(container);
            const MuxFormatEntry* row = FindFileFormat(container);
            EXPECT_EQ(RowOf(catalog.Muxer(container)), row);
            found += row != nullptr ? 1 : 0;
        }
        // Every case that keeps its description must therefore yield at least one row, even the
        // one whose first library does not load and the one whose names hold folders.
        EXPECT_EQ(found > 0, !c.removeDescription);  // agreeing on nothing would prove little
        // The catalogue's problem text must be empty exactly when the description exists; it is
        // printed on a mismatch to show what the catalogue objected to.
        EXPECT_EQ(catalog.Problem().empty(), !c.removeDescription) << catalog.Problem();
    }
}

}  // namespace
