// Plug-in discovery against the fixture libraries, through the real COMSupport.so and through
// a scripted description object for answers COMSupport never gives.
#include "plugins/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "platform/text.h"
#include "support/log_capture.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing_support::LogCapture;

// The entry starts zeroed and copy() writes no terminator, so the name ends properly only if it is
// shorter than the field. Nothing here limits the length; callers must pass names that fit.
DllInfoEntry Entry(const std::u16string& name) {
    DllInfoEntry entry{};
    name.copy(entry.szFileName, name.size());
    return entry;
}

std::u16string U16(const std::string& text) {
    return plat::ToUtf16(text);
}

std::string FourccString(uint32_t fourcc) {
    return plat::ToUtf8(FormatFourcc(fourcc).c_str());
}

// A description object with scripted answers that counts its releases.
class ScriptedDescription : public IDllInfoConfig {
  public:
    std::vector<DllInfoEntry> encoders;
    int32_t encoderCount = -1;  // the count reported; -1: the number of entries
    std::vector<DllInfoEntry> muxers;
    int releases = 0;

    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The reference counts are fixed numbers and Release never deletes, since the tests keep these
    // objects on the stack. A test reads the releases field instead, to see that each search gave
    // back its reference.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override {
        ++releases;
        return 1;
    }
    HRESULT LoadConfig(const char16_t*, int32_t) override { return S_OK; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    // The fourcc is ignored, so the same list answers for every codec. The pointer leads straight
    // into the vector, which must not change while a search is using it.
    DllInfoEntry* GetEncoderDllNames(uint32_t, int32_t* count) override {
        *count = encoderCount >= 0 ? encoderCount : static_cast<int32_t>(encoders.size());
        return encoders.empty() ? nullptr : encoders.data();
    }
    // Reports at most one entry, however many the vector holds.
    DllInfoEntry* GetFileMuxDllNames(uint32_t, int32_t* count) override {
        *count = muxers.empty() ? 0 : 1;
        return muxers.empty() ? nullptr : muxers.data();
    }
};

// Walks the table up to its closing row, whose fourcc is 0, and returns the row's own address.
// Tests can then compare pointers, which shows that a search returned the library's row and not a
// copy.
EncoderEntry* FixtureRow(uint32_t fourcc) {
    for (EncoderEntry* row = GetEncoders(); row->dwFourcc != 0; ++row) {
        if (row->dwFourcc == fourcc) {
            return row;
        }
    }
    return nullptr;
}

// The mark in the first plug-in byte tells the alternative library's rows from the plain
// fixture's, which may carry the same fourcc. A null row counts as not alternative, so a failed
// search can be passed in.
bool IsAltRow(const EncoderEntry* row) {
    return row != nullptr && row->pluginBytes0[0] == kFixtureAltRowMark;
}

const std::u16string kEncoderName = U16(kFixtureEncoderLibrary);

TEST(DiscoveryTest, EncoderSearchKeepsTheRowOfTheLastLibraryOfferingTheCodec) {
    // Names the library whose row must come back. A later match replaces an earlier one, but a
    // library that yields nothing does not clear it: with AAC listed for both, the alternative has
    // no such row and the plain fixture's stays.
    enum class Want { kFixture, kAlt, kNone };
    const struct {
        const char* name;
        std::vector<PluginLibrary> encoders;
        uint32_t codec;
        Want want;
    } cases[] = {
        {"second listed wins",
         {{kFixtureEncoderLibrary, {"H264"}}, {kFixtureEncoderAltLibrary, {"H264"}}},
         kFourccH264,
         Want::kAlt},
        {"order reversed",
         {{kFixtureEncoderAltLibrary, {"H264"}}, {kFixtureEncoderLibrary, {"H264"}}},
         kFourccH264,
         Want::kFixture},
        {"later library without the row keeps the earlier one",
         {{kFixtureEncoderLibrary, {"AAC "}}, {kFixtureEncoderAltLibrary, {"AAC "}}},
         kFourccAAC,
         Want::kFixture},
        {"library without GetEncoders is passed over",
         {{kFixtureNoEncodersLibrary, {"H264"}}, {kFixtureEncoderLibrary, {"H264"}}},
         kFourccH264,
         Want::kFixture},
        {"missing library is passed over",
         {{"libnot_there.so", {"H264"}}, {kFixtureEncoderLibrary, {"H264"}}},
         kFourccH264,
         Want::kFixture},
        {"no library names the codec",
         {{kFixtureEncoderLibrary, {"HEVC"}}},
         kFourccH264,
         Want::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that its encoder list is the one in force. The empty second
        // list names no muxers.
        PluginEnv env(c.encoders, {});
        const EncoderEntry* row = FindEncoderInfo(c.codec);
        switch (c.want) {
            case Want::kFixture:
                EXPECT_EQ(row, FixtureRow(c.codec));
                break;
            case Want::kAlt:
                EXPECT_TRUE(IsAltRow(row));
                // The mark only identifies the library; the fourcc shows that the right row of its
                // table was chosen.
                EXPECT_EQ(row->dwFourcc, c.codec);
                break;
            case Want::kNone:
                EXPECT_EQ(row, nullptr);
                break;
        }
    }
}

TEST(DiscoveryTest, EncoderSearchLogsEachLibraryItLoads) {
    PluginEnv env({{kFixtureEncoderLibrary, {"H264"}}}, {});
    LogCapture log;
    ASSERT_NE(FindEncoderInfo(kFourccH264), nullptr);
    const auto lines = log.StartingWith(u"Tolva_MultiStreamConverter:: FindEncoderInfo");
    // One library gives two lines: the path before the load and the handle after it.
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_EQ(lines[0], u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen:" +
                            U16(PluginEnv::PluginRoot()) + u"/PlugIns/" + kEncoderName);
    EXPECT_TRUE(
        lines[1].starts_with(u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen "
                             u"result:0x"));
    // The prefix check above would also accept a zero handle, which is how a failed load is
    // logged.
    EXPECT_NE(lines[1], u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen result:0x00000000");
}

TEST(DiscoveryTest, MissingDescriptionFileFindsNothing) {
    PluginEnv env;
    env.RemoveDescription();
    LogCapture log;
    EXPECT_EQ(FindEncoderInfo(kFourccH264), nullptr);
    EXPECT_EQ(FindFileFormat(kFourccMKV), nullptr);
    EXPECT_EQ(IsInlineEncoder(kFourccMKV, kFourccPCM), 0);
    // One line for each of the three searches: each tries to load the description file itself, and
    // an earlier failure does not spare the next one the attempt.
    EXPECT_THAT(log.StartingWith(u"COMSupport LoadConfig"), SizeIs(3));
}

TEST(DiscoveryTest, NonNullListWithCountZeroTriesTheFirstNameOnly) {
    PluginEnv env;
    ScriptedDescription description;
    description.encoders = {Entry(kEncoderName), Entry(U16(kFixtureEncoderAltLibrary))};
    // Two entries are present but the reported count is 0. The list pointer being non-null is
    // enough for the first to be tried, and the count then stops the search before the second.
    description.encoderCount = 0;
    // Were the second name tried too, its row would win.
    EXPECT_EQ(plugins::FindEncoderInfoIn(&description, kFourccH264), FixtureRow(kFourccH264));
    EXPECT_EQ(description.releases, 1);
}

// A plug-in root of its own whose PlugIns/ holds links to the fixture libraries under other
// names; removed with the object.
class LinkedPluginRoot {
  public:
    // rootChars: the length that the root's path is padded to with folders (0: no padding).
    explicit LinkedPluginRoot(size_t rootChars = 0) {
        // The counter separates roots within one process, where a test may hold two at once, and
        // the process id separates test programs running at the same time.
        static int made = 0;
        m_top = std::filesystem::temp_directory_path() /
                ("tolva-plugin-root-" + std::to_string(getpid()) + "-" + std::to_string(made++));
        m_root = m_top;
        // Each round adds a "/" and one folder. With 250 characters to go, a folder of 100 uses
        // 101 and leaves 149, which a folder of 148 fills exactly. No folder name exceeds 200
        // characters, within the 255 that common file systems allow. A root that is already long
        // enough is left as it is.
        while (m_root.string().size() < rootChars) {
            const size_t remaining = rootChars - m_root.string().size();  // "/" and a folder
            m_root /= std::string(remaining - 1 <= 200 ? remaining - 1 : 100, 'r');
        }
        std::filesystem::create_directories(m_root / "PlugIns");
    }
    // Removes from the top folder, since padding may have nested the root several levels below it.
    // Links are deleted without being followed, so the fixture libraries stay.
    ~LinkedPluginRoot() { std::filesystem::remove_all(m_top); }
    LinkedPluginRoot(const LinkedPluginRoot&) = delete;
    LinkedPluginRoot& operator=(const LinkedPluginRoot&) = delete;

    // PlugIns/<name> becomes a link to the fixture library <library>.
    void Link(const std::string& name, const std::string& library) const {
        const auto link = m_root / "PlugIns" / name;
        // The name may contain a folder, as in "video/libenc.so", which must exist before the link
        // can be made.
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(PluginEnv::PluginRoot() + "/PlugIns/" + library, link);
    }
    std::string Root() const { return m_root.string(); }

  private:
    std::filesystem::path m_top;
    std::filesystem::path m_root;
};

TEST(DiscoveryTest, NamesInAFolderOrWithTwoDotsInsideThePluginDirectoryLoad) {
    PluginEnv env;
    LinkedPluginRoot root;
    // The two dots in "libenc..v2.so" are part of a file name and not a step to the parent.
    // "./video//libenc.so" reaches the same file as the first name, so these three names need only
    // two links.
    const std::string names[] = {"video/libenc.so", "libenc..v2.so", "./video//libenc.so"};
    root.Link("video/libenc.so", kFixtureEncoderLibrary);
    root.Link("libenc..v2.so", kFixtureEncoderLibrary);
    root.Link("mux/libmux.so", kFixtureMuxerLibrary);
    env.SetPluginRoot(root.Root());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        ScriptedDescription description;
        description.encoders = {Entry(U16(name))};
        // Comparing addresses works because the loader treats a link and its target as one
        // library, with one table in memory.
        EXPECT_EQ(plugins::FindEncoderInfoIn(&description, kFourccH264), FixtureRow(kFourccH264));
    }
    ScriptedDescription muxers;
    muxers.muxers = {Entry(u"mux/libmux.so")};
    EXPECT_EQ(plugins::FindFileFormatIn(&muxers, kFourccSRT), GetFileMultiStreamFormats() + 1);
    EXPECT_EQ(plugins::IsInlineEncoderIn(&muxers, kFourccMKV, kFourccPCM), 1);
}

TEST(DiscoveryTest, OnlyANameWhosePathLeavesThePluginDirectoryIsRefused) {
    // kLoads: the name's library loads; kFolder: the name is the plug-in directory itself,
    // tried like any name and not loaded; kRefused: refused without a load.
    enum class Outcome { kLoads, kFolder, kRefused };
    // What counts is the depth reached on the way, not where the path ends. "video/../libenc.so"
    // goes down one and back to zero, so it loads. "video/../../PlugIns/libenc.so" drops below
    // zero at its second ".." and is refused, although it would come back into the directory. A
    // leading "/" adds no depth, so "/../libenc.so" is refused too.
    const struct {
        std::u16string name;
        Outcome outcome;
    } cases[] = {
        {u"/libenc.so", Outcome::kLoads},  // <root>/PlugIns//libenc.so
        {u"video/../libenc.so", Outcome::kLoads},
        {u"video/./../video/libenc.so", Outcome::kLoads},
        {u"", Outcome::kFolder},
        {u"video/..", Outcome::kFolder},
        {u"..", Outcome::kRefused},
        {u"../PlugIns/libenc.so", Outcome::kRefused},
        {u"video/../../PlugIns/libenc.so", Outcome::kRefused},
        {u"/../libenc.so", Outcome::kRefused},
        {std::u16string(260, u'a'), Outcome::kRefused},  // no terminator in the field
    };
    PluginEnv env;
    // The case names reach the alternative encoder or the muxer; the encoder search lists the
    // plain fixture first, whose row stands when the case's library is not loaded.
    LinkedPluginRoot encoders;
    LinkedPluginRoot muxers;
    encoders.Link("first.so", kFixtureEncoderLibrary);
    for (const char* file : {"libenc.so", "video/libenc.so"}) {
        encoders.Link(file, kFixtureEncoderAltLibrary);
        // The same file names lead to an encoder library under one root and a muxer library under
        // the other, so each case can be put to all three searches by switching the root.
        muxers.Link(file, kFixtureMuxerLibrary);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.name.substr(0, 40)));
        DllInfoEntry named{};
        // Copies up to the full 260 characters, so the longest case leaves no zero in the field.
        // Shorter names are ended by the zeroed rest of the entry.
        c.name.copy(named.szFileName, std::min<size_t>(c.name.size(), 260));
        LogCapture log;

        env.SetPluginRoot(encoders.Root());
        ScriptedDescription encoderNames;
        encoderNames.encoders = {Entry(u"first.so"), named};
        const EncoderEntry* row = plugins::FindEncoderInfoIn(&encoderNames, kFourccH264);
        // Must hold for every case, refused ones included, because first.so is listed ahead of the
        // case's name and loads regardless.
        ASSERT_NE(row, nullptr);
        // The last match wins, so the alternative row appears exactly when the case's library was
        // loaded.
        EXPECT_EQ(IsAltRow(row), c.outcome == Outcome::kLoads);

        env.SetPluginRoot(muxers.Root());
        ScriptedDescription muxerName;
        muxerName.muxers = {named};
        // The SRT row is the second in the muxer library's table, hence the + 1.
        EXPECT_EQ(plugins::FindFileFormatIn(&muxerName, kFourccSRT),
                  c.outcome == Outcome::kLoads ? GetFileMultiStreamFormats() + 1 : nullptr);
        EXPECT_EQ(plugins::IsInlineEncoderIn(&muxerName, kFourccMKV, kFourccPCM),
                  c.outcome == Outcome::kLoads ? 1 : 0);

        // The capture holds the lines of all three searches. These prefixes pick out the file
        // format search alone, which is why one load or one refusal is expected and not more.
        const auto refusals =
            log.StartingWith(u"Tolva_MultiStreamConverter:: FindFileFormat refused");
        const auto loads =
            log.StartingWith(u"Tolva_MultiStreamConverter:: FindFileFormat LoadLibrary:");
        switch (c.outcome) {
            case Outcome::kLoads:
                EXPECT_THAT(refusals, IsEmpty());
                EXPECT_THAT(loads, SizeIs(1));
                break;
            case Outcome::kFolder:
                EXPECT_THAT(refusals, IsEmpty());
                // For an empty name the path is "<root>/PlugIns/", a directory, which cannot be
                // opened as a library, so the handle is logged as zero. The exact list also shows
                // that the search logs nothing further.
                EXPECT_THAT(
                    log.StartingWith(u"Tolva_MultiStreamConverter:: FindFileFormat"),
                    ElementsAre(u"Tolva_MultiStreamConverter:: FindFileFormat LoadLibrary:" +
                                    U16(muxers.Root()) + u"/PlugIns/" + c.name,
                                u"Tolva_MultiStreamConverter:: FindFileFormat hModule:0x00000000"));
                // The double space after "::" belongs to this message, while the refusal message
                // of the same search has a single one. The prefixes must match the logged text
                // exactly.
                EXPECT_THAT(log.StartingWith(u"Tolva_MultiStreamConverter::  CEncoderMediaStream::"
                                             u"IsInlineEncoder hModule:0x00000000"),
                            SizeIs(1));
                break;
            case Outcome::kRefused:
                EXPECT_THAT(loads, IsEmpty());
                EXPECT_THAT(refusals, SizeIs(1));
                EXPECT_THAT(
                    log.StartingWith(u"Tolva_MultiStreamConverter:: FindEncoderInfo refused"),
                    SizeIs(1));
                EXPECT_THAT(log.StartingWith(u"Tolva_MultiStreamConverter:: CEncoderMediaStream::"
                                             u"IsInlineEncoder refused"),
                            SizeIs(1));
                break;
        }
        EXPECT_EQ(encoderNames.releases, 1);
        // This object went through two searches, the file format one and the inline one, and each
        // releases it once whether the name was loaded or refused.
        EXPECT_EQ(muxerName.releases, 2);
    }
}

TEST(DiscoveryTest, ARefusalSaysThatThePathLeavesThePluginDirectory) {
    PluginEnv env;
    ScriptedDescription description;
    description.muxers = {Entry(u"../x.so")};
    LogCapture log;
    EXPECT_EQ(plugins::FindFileFormatIn(&description, kFourccMKV), nullptr);
    // The whole log is compared, so the refusal must be its only line, including the space and
    // line break at its end. A load attempt would add lines and fail the test.
    EXPECT_THAT(log.Lines(), ElementsAre(u"Tolva_MultiStreamConverter:: FindFileFormat refused "
                                         u"plug-in file name [../x.so]: its path leaves the "
                                         u"plug-in directory \n"));
}

TEST(DiscoveryTest, RelativeNameFromTheDescriptionFileIsNotFollowed) {
    // Resolved, "../PlugIns/<encoder>" would be the real fixture library.
    PluginEnv env({{std::string("../PlugIns/") + kFixtureEncoderLibrary, {"H264"}}}, {});
    LogCapture log;
    EXPECT_EQ(FindEncoderInfo(kFourccH264), nullptr);
    // Both the path line and the result line begin with this prefix, so an empty result shows that
    // neither was logged.
    EXPECT_THAT(log.StartingWith(u"Tolva_MultiStreamConverter:: FindEncoderInfo dlopen"),
                IsEmpty());
    EXPECT_THAT(log.StartingWith(u"Tolva_MultiStreamConverter:: FindEncoderInfo refused "),
                SizeIs(1));
}

TEST(DiscoveryTest, ALibraryWhosePathDoesNotFitIsSkipped) {
    // root + "/PlugIns/" + a 200-character name is 511 characters with a root of 302: the
    // longest that fits. The root's last folder pads it to the length wanted.
    const std::string name(200, 'n');
    const std::u16string tooLongLine =
        u"Tolva_MultiStreamConverter:: FindEncoderInfo plug-in path for [" + U16(name) +
        u"] does not fit in 512 characters \n";
    PluginEnv env;
    // The two roots sit on either side of the limit: 302 + 9 + 200 is 511, which leaves one of the
    // 512 characters for the terminator, while 303 gives 512 and leaves none.
    for (const size_t rootChars : {size_t{302}, size_t{303}}) {
        SCOPED_TRACE(rootChars);
        LinkedPluginRoot root(rootChars);
        // Padding can only lengthen a path. If the temporary directory were already too long, the
        // test would stop here instead of measuring the wrong length.
        ASSERT_EQ(root.Root().size(), rootChars);
        // The link is made in both rounds, so the library exists each time and only the length of
        // its path can keep it from loading.
        root.Link(name, kFixtureEncoderAltLibrary);
        root.Link(kFixtureEncoderLibrary, kFixtureEncoderLibrary);
        env.SetPluginRoot(root.Root());
        LogCapture log;
        ScriptedDescription description;
        // The row found first stands when the second library cannot be reached.
        description.encoders = {Entry(kEncoderName), Entry(U16(name))};
        const EncoderEntry* row = plugins::FindEncoderInfoIn(&description, kFourccH264);
        EXPECT_EQ(description.releases, 1);
        if (rootChars == 302) {
            EXPECT_TRUE(IsAltRow(row));
            EXPECT_THAT(log.Lines(), Not(Contains(tooLongLine)));
        } else {
            EXPECT_EQ(row, FixtureRow(kFourccH264));
            EXPECT_THAT(log.Lines(), Contains(tooLongLine));
        }
    }
}

TEST(DiscoveryTest, ADescriptionFilePathThatDoesNotFitFindsNothing) {
    PluginEnv env;
    // The directory alone takes 500 characters, "/" and 499 letters, leaving 12 of the 512 for the
    // rest of the path and its terminator.
    setenv("TOLVA_CONFIG_DIR", ("/" + std::string(499, 'c')).c_str(), 1);  // restored by env
    LogCapture log;
    EXPECT_EQ(FindFileFormat(kFourccMKV), nullptr);
    // This is the only line, so the search stops before it tries to load a description file or a
    // library.
    EXPECT_THAT(log.Lines(),
                ElementsAre(u"Tolva_MultiStreamConverter:: FindFileFormat description file path "
                            u"does not fit in 512 characters \n"));
}

TEST(DiscoveryTest, InlineAnswerFollowsTheContainersFormatRows) {
    // An answer of 0 has two sources: a row in the audio list with flag 0, as for AAC in MKV, or
    // no matching row there, as for AAC in NOVL. Only a matching audio row with flag 1 gives 1.
    const struct {
        uint32_t container;
        uint32_t codec;
        int32_t inlineCodec;
    } cases[] = {
        {kFourccMKV, kFourccPCM, 1},   // audio list, flag 1
        {kFourccMKV, kFourccAAC, 0},   // audio list, flag 0
        {kFourccMKV, kFourccH264, 0},  // video list only; the audio list passes the row over
        {kFourccNOVL, kFourccAAC, 0},  // no video list, audio list without the codec
        {kFourccNOVL, kFourccPCM, 1},  // no video list, codec flagged 1 in the audio list
        {kFourccSRT, kFourccSUBT, 0}, {kFourccMKV, kFourccSUBT, 0},
    };
    PluginEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(FourccString(c.container) + "/" + FourccString(c.codec));
        EXPECT_EQ(IsInlineEncoder(c.container, c.codec), c.inlineCodec);
    }
}

TEST(DiscoveryTest, ContainerWithoutLibraryLogsItsFourccAndReleasesTheObject) {
    // A fourcc has four characters, so the short name is padded with a space. The same space ends
    // the expected log lines below.
    constexpr uint32_t kAvi = MakeFourcc('A', 'V', 'I', ' ');
    PluginEnv env;
    {
        LogCapture log;
        EXPECT_EQ(FindFileFormat(kAvi), nullptr);
        EXPECT_EQ(IsInlineEncoder(kAvi, kFourccPCM), 0);
        EXPECT_THAT(log.Lines(),
                    ElementsAre(u"Tolva_MultiStreamConverter:: FindFileFormat GetFileMuxDllNames "
                                u"failed:AVI ",
                                u"Tolva_MultiStreamConverter:: CEncoderMediaStream::"
                                u"IsInlineEncoder Failed:AVI "));
    }
    // With no entries set, this object answers with a null list and a count of 0. It stands in for
    // the real reader because its releases can be counted: one for each search, even when nothing
    // is found.
    ScriptedDescription description;
    EXPECT_EQ(plugins::FindFileFormatIn(&description, kAvi), nullptr);
    EXPECT_EQ(plugins::IsInlineEncoderIn(&description, kAvi, kFourccPCM), 0);
    EXPECT_EQ(description.releases, 2);
}

TEST(DiscoveryTest, FileFormatSearchReturnsTheContainersRowInPlace) {
    PluginEnv env;
    LogCapture log;
    // Comparing with the table's own address shows that the caller gets a pointer into the
    // library's table, at its second row.
    EXPECT_EQ(FindFileFormat(kFourccSRT), GetFileMultiStreamFormats() + 1);
    const auto lines = log.StartingWith(u"Tolva_MultiStreamConverter:: FindFileFormat");
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_EQ(lines[0], u"Tolva_MultiStreamConverter:: FindFileFormat LoadLibrary:" +
                            U16(PluginEnv::PluginRoot()) + u"/PlugIns/" +
                            U16(kFixtureMuxerLibrary));
    EXPECT_THAT(plat::ToUtf8(lines[1]), HasSubstr("FindFileFormat hModule:0x"));
}

TEST(DiscoveryTest, MuxerLibraryWithoutFormatTableIsNoMuxer) {
    // Lists an encoder library as the muxer for MKV. It exists and can be loaded, but it does not
    // offer the format table that the muxer searches ask for.
    PluginEnv env({}, {{kFixtureEncoderLibrary, {"MKV "}}});
    LogCapture log;
    EXPECT_EQ(FindFileFormat(kFourccMKV), nullptr);
    EXPECT_EQ(IsInlineEncoder(kFourccMKV, kFourccPCM), 0);
    const auto cantFind = log.StartingWith(
        u"Tolva_MultiStreamConverter::  CEncoderMediaStream::IsInlineEncoder hModule:0x");
    // Two lines share this prefix: the one that reports the handle, and a later one that adds the
    // name of the function not found. The order matters for the check of the second.
    ASSERT_THAT(cantFind, SizeIs(2));
    EXPECT_TRUE(cantFind[1].ends_with(u" Cant Find GetFileFormatsMultiStream"));
}

}  // namespace
