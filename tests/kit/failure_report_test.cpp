/*
 * Checks how the converter's failure lines become the short explanation that a host can put after
 * its own error message. The first test writes lines through the log: FailureLog collects the
 * failures, Mark gives a position, Since returns what came after it, and ExplainFailure turns that
 * into text. The mark has to be taken before the work in question, as earlier lines are left out.
 * The second test hands fixed lines straight to ExplainFailure, without the log.
 */
#include "tolva/kit/failure_report.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tolva/failure_lines.h"
#include "tolva/tolva_log.h"

namespace {

using tolva_kit::ExplainFailure;

constexpr std::string_view kSee = "see tolva-convert --list-plugins";

// The lines go through our own libTolva_Log.so exactly as the converter writes them.
TEST(FailureLog, CatchesTheConvertersFailureLinesSinceAMark) {
    setenv("TOLVA_LOG_QUIET", "1", 1);
    tolva_kit::FailureLog failures;
    // Written before the mark, so MP4V must not appear in the explanation.
    WriteLog(tolva::kNoEncoderPluginLine, u"MP4V");
    const uint64_t mark = failures.Mark();
    WriteLog(
        u"Tolva_MultiStreamConverter CEncoderMediaStream::CreateEncoderPlugin dwFileFourcc = "
        u"[H264] Success \n");
    WriteLog(tolva::kNoEncoderPluginLine, u"H264");
    WriteLog(tolva::kNoEncoderPluginLine, u"AAC ");
    WriteLog(tolva::kNoMuxerPluginLine, u"WEBM");
    // Four lines were written since the mark, but the one ending in Success is no failure and is
    // not counted.
    EXPECT_EQ(failures.Since(mark).size(), 3u);
    EXPECT_EQ(ExplainFailure(failures.Since(mark), kSee),
              ": no encoder plug-in for H264, AAC; no muxer plug-in for WEBM (" +
                  std::string(kSee) + ")");

    const uint64_t next = failures.Mark();
    WriteLog(tolva::kOutputNotOpenedLine);
    // The hint in kSee is passed but not shown, as it is added only to messages about missing
    // plug-ins.
    EXPECT_EQ(ExplainFailure(failures.Since(next), kSee),
              ": the muxer could not open the output file");
    // The reason joins the same record, so Since(next) now covers it as well as the muxer line.
    // The encoder's words then replace that line in the text, without their final newline.
    failures.AddEncoderReason("libx265", "Image size is too small (4x4).\n");
    EXPECT_EQ(ExplainFailure(failures.Since(next), ""), ": libx265: Image size is too small (4x4)");
}

TEST(FailureReport, NamesTheMissingPluginsOrShowsTheLines) {
    // A code that fails twice is named once, and the padding space of "AAC " is dropped. Lines
    // that match no known failure are shown whole, each on an indented line of its own, and no
    // lines give an empty text.
    const struct {
        std::vector<std::string> lines;
        std::string_view seeAlso;
        const char* text;
    } cases[] = {
        {{"Tolva_MultiStreamConverter CEncoderMediaStream::CreateEncoderPlugin dwFileFourcc = "
          "[H264] Failed",
          "Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam Create video Encoder "
          "Failed",
          "Tolva_MultiStreamConverter CEncoderMediaStream::CreateEncoderPlugin dwFileFourcc = "
          "[AAC ] Failed",
          "Tolva_MultiStreamConverter CEncoderMediaStream::CreateEncoderPlugin dwFileFourcc = "
          "[H264] Failed"},
         kSee,
         ": no encoder plug-in for H264, AAC (see tolva-convert --list-plugins)"},
        {{"Tolva_MultiStreamConverter FileMuxer::CreateMuxerPlugin dwFileFourcc = [WEBM]Failed",
          "Tolva_MultiStreamConverter ConvThreadCtrl::CreateMediaFile CreateFileMuxer Failed"},
         kSee,
         ": no muxer plug-in for WEBM (see tolva-convert --list-plugins)"},
        // A host with no list of its own to point at.
        {{"Tolva_MultiStreamConverter FileMuxer::CreateMuxerPlugin dwFileFourcc = [AVI ]Failed"},
         "",
         ": no muxer plug-in for AVI"},
        // Lines read back from a log file carry the file's decoration before them.
        {{"2025-01-01T10:00:00.000+00:00 [1234] Tolva_MultiStreamConverter "
          "ConvThreadCtrl::CreateMediaFile InitFileMuxer Failed"},
         kSee,
         ": the muxer could not open the output file"},
        {{"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam fnInit Failed"},
         kSee,
         "\n  Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam fnInit Failed"},
        // The encoder's own words come first and stand alone.
        {{"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam fnInit Failed",
          std::string(tolva_kit::kEncoderLinePrefix) + "libx265: Image size is too small"},
         kSee,
         ": libx265: Image size is too small"},
        {{}, kSee, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExplainFailure(c.lines, c.seeAlso), c.text);
    }
}

}  // namespace
