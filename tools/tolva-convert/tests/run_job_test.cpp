/*
 * Checks the converter's helper functions directly, without running the tool: the free-space
 * warning, the check of the output path and the progress texts. The path tests work on real files
 * in a temporary folder that is made and removed around each test. The progress tests compare
 * whole strings, so a change of wording, spacing or rounding in the helpers fails here.
 */
#include "job_warnings.h"
#include "output_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "progress_view.h"

namespace {

TEST(SpaceWarning, OnlyWhenTheExpectedSizeIsAboveTheFreeSpace) {
    // Megabytes are decimal: 1048576 / 1e6 is 1.05, shown as 1.0, and 3.6e6 gives 3.6.
    EXPECT_EQ(tolva_convert::SpaceWarning(3.6e6, 1048576),
              "the output may not fit: about 3.6 MB expected, 1.0 MB free");
    // Equal sizes still fit, so the boundary gives no warning.
    EXPECT_EQ(tolva_convert::SpaceWarning(1e6, 1000000), "");
    EXPECT_EQ(tolva_convert::SpaceWarning(0.0, 0), "");  // nothing expected (an open end)
}

class OutputCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tolva-convert-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
        // call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir / "in.mkv") << "input";
        std::ofstream(m_dir / "old.mkv") << "old";
        std::filesystem::create_directory(m_dir / "folder.mkv");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Check(const std::string& output, bool overwrite) {
        std::string error;
        const bool ok = tolva_convert::CheckOutput((m_dir / output).string(),
                                                   (m_dir / "in.mkv").string(), overwrite, &error);
        // A refusal must come with a message and an acceptance without one, so the tests can
        // compare the message alone.
        EXPECT_EQ(ok, error.empty());
        return error;
    }

    std::filesystem::path m_dir;
};

TEST_F(OutputCheck, RefusesWhatCannotBeWritten) {
    EXPECT_EQ(Check("new.mkv", false), "");
    EXPECT_EQ(Check("old.mkv", true), "");
    EXPECT_EQ(Check("old.mkv", false),
              "'" + (m_dir / "old.mkv").string() + "' exists; add -y to overwrite it");
    // Permission to overwrite does not extend to the input itself.
    EXPECT_EQ(Check("in.mkv", true), "the output would overwrite the input");
    EXPECT_EQ(Check("folder.mkv", true), "'" + (m_dir / "folder.mkv").string() + "' is a folder");
    EXPECT_EQ(Check("missing/new.mkv", true),
              "the folder '" + (m_dir / "missing").string() + "' does not exist");
    // The folder is tried with a file of our own, which is gone again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir),
                            std::filesystem::directory_iterator()),
              3);
    std::string error;
    // /proc exists but takes no new files, even from root, so only a real attempt to write shows
    // the failure.
    EXPECT_FALSE(tolva_convert::CheckOutput("/proc/tolva-out.mkv", "", true, &error));
    // Only the start is compared; the system's own reason follows it.
    EXPECT_EQ(error.rfind("cannot write into '/proc': ", 0), 0u) << error;
}

TEST(ProgressText, FormatsTimesBarsAndLines) {
    using tolva_convert::FormatBarLine;
    using tolva_convert::FormatClock;
    EXPECT_EQ(FormatClock(5.4), "0:05");
    EXPECT_EQ(FormatClock(754), "12:34");
    EXPECT_EQ(FormatClock(3723), "1:02:03");
    EXPECT_EQ(FormatClock(-1), "--:--");
    // The bar has 30 cells, so 0.5 fills 15; below, 0.25 gives 7.5 and fills 7.
    EXPECT_EQ(FormatBarLine(0.5, 2.25, 90),
              "[###############---------------]  50.0%  2.2x  ETA 1:30");
    // A fraction above 1 is held at 100%, and a negative speed or time left shows as dashes.
    EXPECT_EQ(FormatBarLine(1.5, -1, -1),
              "[##############################] 100.0%  --x  ETA --:--");
    EXPECT_EQ(tolva_convert::FormatPlainLine(0.4231), "progress: 42.3%");
    // A batch: jobs finished of all, failures only when there are some.
    EXPECT_EQ(tolva_convert::FormatBatchLine(0.25, 1, 4, 0, 83),
              "[#######-----------------------]  25.0%  1/4 jobs  ETA 1:23");
    EXPECT_EQ(tolva_convert::FormatBatchLine(1.0, 4, 4, 2, -1),
              "[##############################] 100.0%  4/4 jobs  2 failed  ETA --:--");
}

TEST(ProgressText, LinesComeEveryPercentAndAtTheEnd) {
    char buffer[512] = {};
    // The size leaves out the last byte, which stays zero and ends the string.
    std::FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
    ASSERT_NE(out, nullptr);
    tolva_convert::ProgressView view(tolva_convert::ProgressView::Style::Lines, 10.0, out);
    // Values are hundredths of a percent. 50 and 99 are still within percent 0 and 150 within
    // percent 1, so they add no line, nor does the repeated 10000.
    for (uint32_t value : {0u, 50u, 99u, 100u, 150u, 1234u, 10000u, 10000u}) {
        view.Update(value);
    }
    view.Note("stopping");
    view.Finish();
    // Closing flushes the stream; before that the buffer may lack the text.
    std::fclose(out);
    EXPECT_STREQ(buffer,
                 "progress: 0.0%\nprogress: 1.0%\nprogress: 12.3%\nprogress: 100.0%\nstopping\n");
}

}  // namespace
