// The description writer against a plug-in library whose tables the test chooses. The
// build's own description file is checked against the real tables in plugin_tables_test.cpp.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/plugins.h"
#include "support/probe.h"

namespace fftest {
namespace {

struct Outcome {
    int status = -1;  // the writer's exit status
    std::string errors;
};

// The writer with the fake library's table chosen by table.
Outcome Write(const std::string& folder, const std::string& table, const std::string& encoder,
              const std::string& muxer) {
    const std::string errors = folder + "/errors.txt";
    const std::string command =
        "TOLVA_FAKE_TABLE=" + table + " '" TOLVA_TEST_WRITE_DESCRIPTION "' '" + folder +
        "/Dll_Info_Config.xml' '" + encoder + "' '" + muxer + "' 2>'" + errors + "'";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(errors)};
}

TEST(FfmpegDescription, NamesEveryRowOfEachTableWithTheTextEscaped) {
    const std::string folder = TestFolder();
    const Outcome run = Write(folder, "escaped", TOLVA_TEST_FAKE_TABLES, TOLVA_TEST_FAKE_TABLES);
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::string library = "<Library file=\"libtolva_fake_tables.so\">";
    EXPECT_EQ(ReadText(folder + "/Dll_Info_Config.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<DllInfoConfig version=\"1\">\n"
              "  <Encoders>" +
                  library +
                  "<Codec fourcc=\"A&amp;B \"/><Codec fourcc=\"&quot;&lt;&gt;'\"/>"
                  "</Library></Encoders>\n"
                  "  <Muxers>" +
                  library +
                  "<Container fourcc=\"A&amp;B \"/><Container fourcc=\"&quot;&lt;&gt;'\"/>"
                  "</Library></Muxers>\n"
                  "</DllInfoConfig>\n");
}

// A file the reader would refuse as a whole would leave every conversion without plug-ins:
// the build stops instead, and the file it had stays.
TEST(FfmpegDescription, RefusesWhatTheReaderCouldNotTakeAndKeepsTheOldFile) {
    struct Case {
        const char* table;
        std::string encoder;
        std::string muxer;
        const char* error;
    };
    const std::string fake = TOLVA_TEST_FAKE_TABLES;
    const Case cases[] = {
        {"unprintable", fake, fake, "FourCC 0x80434141 is not four printable ASCII characters"},
        {"empty", fake, fake, "GetEncoders answers no row"},
        {"escaped", fake, PluginPath("libtolva_ffmpeg_encoder.so"),
         "no export GetFileMultiStreamFormats"},
        {"escaped", fake, "/nonexistent/libnothing.so", "/nonexistent/libnothing.so: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string folder = TestFolder();
        std::ofstream(folder + "/Dll_Info_Config.xml") << "old";
        const Outcome run = Write(folder, c.table, c.encoder, c.muxer);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
        EXPECT_EQ(ReadText(folder + "/Dll_Info_Config.xml"), "old");
    }
}

}  // namespace
}  // namespace fftest
