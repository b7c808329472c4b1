// The description-file reader: its parser on good and bad text, the description object's
// answers, and the module's creation export.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comsupport/description.h"
#include "comsupport/dll_info_config.h"
#include "platform/text.h"
#include "support/log_capture.h"
#include "tolva/dllinfo.h"
#include "tolva/records.h"

namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_support::LogCapture;

constexpr uint32_t kH264 = MakeFourcc('H', '2', '6', '4');
// The trailing space is part of the code, since a FourCC has exactly four characters.
constexpr uint32_t kAac = MakeFourcc('A', 'A', 'C', ' ');
constexpr uint32_t kMkv = MakeFourcc('M', 'K', 'V', ' ');

// H264 is listed by both encoder libraries, AAC by the first alone, and MKV by both muxer
// libraries. The expected counts and names in the tests below rest on this layout.
const char kGood[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- plug-ins of the test -->
<DllInfoConfig version="1">
  <Encoders>
    <Library file="libfirst.so"><Codec fourcc="H264"/><Codec fourcc="AAC "/></Library>
    <Library file="libsecond.so"><Codec fourcc="H264"/></Library>
  </Encoders>
  <Muxers>
    <Library file="libmkv_a.so"><Container fourcc="MKV "/></Library>
    <Library file="libmkv_b.so"><Container fourcc="MKV "/></Library>
  </Muxers>
</DllInfoConfig>
)";

// Supplies a valid root, so that a case built with it can be rejected only for its body.
std::string Wrap(const std::string& body) {
    return "<DllInfoConfig version=\"1\">" + body + "</DllInfoConfig>";
}

// depth Codec elements, each inside the one before.
std::string Nested(int depth) {
    std::string text;
    // Plain loops keep the test's own stack use flat, even at the depth of 100000 used below.
    for (int i = 0; i < depth; ++i) {
        text += "<Codec fourcc=\"H264\">";
    }
    for (int i = 0; i < depth; ++i) {
        text += "</Codec>";
    }
    return text;
}

std::string Utf8(const DllInfoEntry& entry) {
    return plat::ToUtf8(entry.szFileName);
}

// A temporary file that the test writes and removes.
class TempFile {
  public:
    // The process id keeps parallel test processes apart, and the counter keeps the files of one
    // process apart.
    explicit TempFile(const std::string& text) {
        m_path =
            std::filesystem::temp_directory_path() /
            ("comsupport-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count) + ".xml");
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a test opens it. Binary mode keeps the bytes as given.
        std::ofstream(m_path, std::ios::binary) << text;
    }
    ~TempFile() { std::filesystem::remove(m_path); }
    std::u16string Path() const { return plat::ToUtf16(m_path.string()); }

  private:
    static inline int s_count = 0;
    std::filesystem::path m_path;
};

// A description object loaded from text.
struct Loaded {
    explicit Loaded(const std::string& text) : file(text) {
        config = new comsupport::DllInfoConfig;
        // The result is kept instead of asserted, because a constructor cannot stop the test;
        // tests that depend on it check it themselves.
        result = config->LoadConfig(file.Path().c_str(), DLLINFO_LOAD_ENCODERS);
    }
    // Gives up the reference from creation. Members are destroyed after this body, so the file is
    // removed once the object has been released.
    ~Loaded() { config->Release(); }
    TempFile file;
    comsupport::DllInfoConfig* config;
    HRESULT result;
};

TEST(ComSupportParseTest, GoodFileListsLibrariesInDocumentOrder) {
    comsupport::Description description;
    std::string error;
    ASSERT_TRUE(comsupport::ParseDescription(kGood, description, error)) << error;
    ASSERT_THAT(description.encoders, SizeIs(2));
    EXPECT_EQ(description.encoders[0].file, u"libfirst.so");
    // Codes keep their order within a library, just as libraries do within a section.
    EXPECT_EQ(description.encoders[0].fourccs, (std::vector<uint32_t>{kH264, kAac}));
    EXPECT_EQ(description.muxers[1].file, u"libmkv_b.so");

    // Both sections are optional; a BOM-marked UTF-16 file reads the same.
    EXPECT_TRUE(comsupport::ParseDescription(Wrap(""), description, error)) << error;
    // Each UTF-16 unit is two bytes, hence size() * 2 for the byte view below. The accented letter
    // shows that text beyond ASCII survives the conversion.
    std::u16string wide =
        u"\uFEFF" + plat::ToUtf16(Wrap("<Muxers><Library file=\"libm\u00e9.so\">"
                                       "<Container fourcc=\"MKV \"/></Library></Muxers>"));
    ASSERT_TRUE(comsupport::ParseDescription(
        std::string_view(reinterpret_cast<const char*>(wide.data()), wide.size() * 2), description,
        error))
        << error;
    EXPECT_EQ(description.muxers[0].file, u"libm\u00e9.so");
}

TEST(ComSupportParseTest, BadFilesAreRejectedWholeWithAReason) {
    // One character over the longest accepted name, 259.
    const std::string longName(260, 'n');
    // The cases cover the XML itself, the root and its version, the sections, library names and
    // codes. The non-ASCII code is four bytes long but three characters, so counting bytes alone
    // would let it through.
    const struct {
        const char* name;
        // A std::string rather than a C string, because the binary case contains zero bytes and
        // passes its length of 6 explicitly.
        std::string text;
        // A fragment of the expected message, so that a case rejected for some other reason still
        // fails the test.
        const char* reason;
    } cases[] = {
        {"empty", "", "malformed XML"},
        {"not XML", "just text", "malformed XML"},
        {"unclosed", "<DllInfoConfig version=\"1\"><Encoders>", "malformed XML"},
        {"binary", std::string("\0\x01\xff<\0>", 6), "malformed XML"},
        {"wrong root", "<Plugins version=\"1\"/>", "root element is <Plugins>"},
        {"two roots", Wrap("") + "<DllInfoConfig version=\"1\"/>", "more than one root"},
        {"no version", "<DllInfoConfig/>", "lacks its \"version\""},
        {"version 2", "<DllInfoConfig version=\"2\"/>", "unsupported version \"2\""},
        {"unknown root attribute", "<DllInfoConfig version=\"1\" mode=\"x\"/>",
         "unknown attribute \"mode\""},
        {"unknown section", Wrap("<Decoders/>"), "unknown element <Decoders>"},
        {"section twice", Wrap("<Encoders/><Encoders/>"), "<Encoders> given twice"},
        {"text in section", Wrap("<Encoders>oops</Encoders>"), "unexpected text in <Encoders>"},
        {"CDATA", Wrap("<Encoders><![CDATA[x]]></Encoders>"), "unexpected text"},
        {"no file", Wrap("<Encoders><Library><Codec fourcc=\"H264\"/></Library></Encoders>"),
         "lacks its \"file\""},
        {"empty file", Wrap("<Encoders><Library file=\"\"/></Encoders>"), "empty file name"},
        {"file twice", Wrap("<Encoders><Library file=\"a\" file=\"b\"/></Encoders>"),
         "given twice"},
        {"name of 260", Wrap("<Encoders><Library file=\"" + longName + "\"/></Encoders>"),
         "longer than 259"},
        {"container in encoders",
         Wrap("<Encoders><Library file=\"a\"><Container fourcc=\"MKV \"/></Library></Encoders>"),
         "unknown element <Container> in <Library>"},
        {"three characters",
         Wrap("<Encoders><Library file=\"a\"><Codec fourcc=\"AAC\"/></Library></Encoders>"),
         "fourcc \"AAC\""},
        {"five characters",
         Wrap("<Encoders><Library file=\"a\"><Codec fourcc=\"AAC  \"/></Library></Encoders>"),
         "not exactly four"},
        {"control character",
         Wrap("<Encoders><Library file=\"a\"><Codec fourcc=\"AA&#9;C\"/></Library></Encoders>"),
         "not exactly four"},
        {"non-ASCII",
         Wrap("<Encoders><Library file=\"a\"><Codec fourcc=\"A\xc3\xa9\x43\"/></Library>"
              "</Encoders>"),
         "not exactly four"},
        {"codec with content",
         Wrap("<Encoders><Library file=\"a\"><Codec fourcc=\"H264\">x</Codec></Library>"
              "</Encoders>"),
         "<Codec> must be empty"},
        {"deep nesting",
         Wrap("<Encoders><Library file=\"a\">" + Nested(100000) + "</Library></Encoders>"),
         "<Codec> must be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        comsupport::Description description;
        // A leftover entry from an earlier parse: the check at the end of the loop shows that a
        // failed parse empties the description instead of leaving old or partial data.
        description.encoders.push_back({u"stale", {kH264}});
        std::string error;
        EXPECT_FALSE(comsupport::ParseDescription(c.text, description, error));
        EXPECT_THAT(error, HasSubstr(c.reason));
        EXPECT_TRUE(description.encoders.empty() && description.muxers.empty());
    }
}

TEST(ComSupportParseTest, ReasonsNameTheLine) {
    comsupport::Description description;
    std::string error;
    EXPECT_FALSE(comsupport::ParseDescription(
        "<DllInfoConfig version=\"1\">\n<Encoders>\n<Bad/>\n</Encoders>\n</DllInfoConfig>",
        description, error));
    EXPECT_THAT(error, StartsWith("line 3: "));
}

TEST(ComSupportConfigTest, AnswersListEveryEncoderLibraryAndTheFirstMuxer) {
    Loaded loaded(kGood);
    ASSERT_EQ(loaded.result, S_OK);
    // Starts at a value no answer should give, so a call that did not write the count would be
    // noticed.
    int32_t count = -1;
    DllInfoEntry* encoders = loaded.config->GetEncoderDllNames(kH264, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(Utf8(encoders[0]), "libfirst.so");
    EXPECT_EQ(Utf8(encoders[1]), "libsecond.so");
    EXPECT_EQ(encoders[0].dwFourcc, kH264);

    // The file was loaded with DLLINFO_LOAD_ENCODERS, yet the muxer section is expected to answer
    // too. Two libraries list MKV, but the count is 1 and the first in the file wins.
    DllInfoEntry* muxer = loaded.config->GetFileMuxDllNames(kMkv, &count);
    ASSERT_NE(muxer, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Utf8(*muxer), "libmkv_a.so");

    EXPECT_EQ(loaded.config->GetEncoderDllNames(kMkv, &count), nullptr);  // sections apart
    EXPECT_EQ(count, 0);
    EXPECT_EQ(loaded.config->GetFileMuxDllNames(kH264, &count), nullptr);
    EXPECT_EQ(count, 0);
    // The reserved slots must answer with a plain refusal.
    EXPECT_EQ(loaded.config->Reserved4(), E_NOTIMPL);
    EXPECT_EQ(loaded.config->Reserved5(), E_NOTIMPL);
    EXPECT_EQ(loaded.config->Reserved6(), E_NOTIMPL);
}

// Holds two answers while further queries and a second load happen, then reads them again. Callers
// may therefore keep an entry pointer after the description it came from has been replaced.
TEST(ComSupportConfigTest, AnswersStayValidAcrossLaterCallsAndLoads) {
    Loaded loaded(kGood);
    int32_t count = 0;
    DllInfoEntry* first = loaded.config->GetEncoderDllNames(kH264, &count);
    DllInfoEntry* aac = loaded.config->GetEncoderDllNames(kAac, &count);
    // A valid file with no sections, so the load succeeds and H264 is no longer listed.
    TempFile other(Wrap(""));
    EXPECT_EQ(loaded.config->LoadConfig(other.Path().c_str(), DLLINFO_LOAD_MUXERS), S_OK);
    EXPECT_EQ(loaded.config->GetEncoderDllNames(kH264, &count), nullptr);  // the new file
    EXPECT_EQ(Utf8(first[1]), "libsecond.so");
    EXPECT_EQ(Utf8(aac[0]), "libfirst.so");
}

TEST(ComSupportConfigTest, UnreadableFilesLogAndListNothing) {
    // One byte over the size limit.
    const std::string big(comsupport::kMaxDescriptionBytes + 1, ' ');
    TempFile tooBig(big);
    const std::u16string missing = u"/nonexistent-tolva/Dll_Info_Config.xml";
    const std::u16string directory = plat::ToUtf16(std::filesystem::temp_directory_path().string());
    TempFile malformed("<DllInfoConfig version=\"1\"><Encoders>");
    // Four ways to fail: no such file, a path that is a directory, a file over the size limit, and
    // one that is not well-formed XML.
    const std::u16string paths[] = {missing, directory, tooBig.Path(), malformed.Path()};
    for (const auto& path : paths) {
        SCOPED_TRACE(plat::ToUtf8(path));
        Loaded loaded(kGood);  // a good load first: a failed one must forget it
        // Created after the good load, so the single line expected below can come only from the
        // failing one.
        LogCapture log;
        EXPECT_EQ(loaded.config->LoadConfig(path.c_str(), DLLINFO_LOAD_ENCODERS), E_FAIL);
        const auto lines = log.Lines();
        ASSERT_THAT(lines, SizeIs(1));
        EXPECT_THAT(plat::ToUtf8(lines[0]), StartsWith("COMSupport LoadConfig: description file " +
                                                       plat::ToUtf8(path) + " rejected: "));
        int32_t count = -1;
        EXPECT_EQ(loaded.config->GetEncoderDllNames(kH264, &count), nullptr);
        EXPECT_EQ(count, 0);
    }
    // A null path has its own error code, E_POINTER instead of E_FAIL, but still logs one line.
    auto* config = new comsupport::DllInfoConfig;
    LogCapture log;
    EXPECT_EQ(config->LoadConfig(nullptr, DLLINFO_LOAD_ENCODERS), E_POINTER);
    EXPECT_THAT(log.Lines(), SizeIs(1));
    config->Release();
}

TEST(ComSupportModuleTest, CreationExportMakesOnlyTheDescriptionObject) {
    // Loads the built module and finds its export by name, as a host would, instead of linking to
    // the class directly.
    void* module = dlopen(TOLVA_COMSUPPORT_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = reinterpret_cast<PFN_TolvaCreateInstance>(dlsym(module, "TolvaCreateInstance"));
    ASSERT_NE(create, nullptr);

    // Just a non-null pointer, not a real object: the export has to refuse aggregation without
    // calling through it.
    IUnknown* dummyOuter = reinterpret_cast<IUnknown*>(&create);
    // Starts non-null, so the check after the first call proves that a failure clears the output.
    void* object = &create;
    EXPECT_EQ(create(IID_IUnknown, nullptr, 1, IID_IDllInfoConfig, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // IUnknown is the one interface an aggregating caller may normally ask for, so this refusal is
    // about the outer object and not about the interface.
    EXPECT_EQ(create(CLSID_DllInfoConfig, dummyOuter, 1, IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(create(CLSID_DllInfoConfig, nullptr, 1, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig, nullptr), E_POINTER);

    ASSERT_EQ(create(CLSID_DllInfoConfig, nullptr, 1, IID_IDllInfoConfig, &object), S_OK);
    auto* config = static_cast<IDllInfoConfig*>(object);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(config->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // One reference is left, the one held through config, which shows that both pointers share a
    // single count.
    EXPECT_EQ(unknown->Release(), 1u);
    TempFile file(kGood);
    EXPECT_EQ(config->LoadConfig(file.Path().c_str(), DLLINFO_LOAD_MUXERS), S_OK);
    int32_t count = 0;
    ASSERT_NE(config->GetFileMuxDllNames(kMkv, &count), nullptr);
    // A result of 0 means that the object is gone. This has to happen before dlclose, since the
    // object's code lives in the module.
    EXPECT_EQ(config->Release(), 0u);
    dlclose(module);
}

}  // namespace
