// Conversions that used to end in a wrong file with exit status 0: each is judged by ffprobe,
// by decoding the output, or against what ffmpeg makes of the same input.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace tolva_cli_test;

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A tmpfs of a given size, mounted for the life of the object.
class SmallDisk {
  public:
    SmallDisk(const fs::path& folder, const char* size) : m_folder(folder) {
        fs::create_directories(folder);
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            m_error = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (m_error.empty()) {
            umount(m_folder.c_str());
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& Error() const { return m_error; }  // empty when mounted

  private:
    fs::path m_folder;
    std::string m_error;
};

TEST_F(TolvaConvert, AFailedWriteEndsWithTheSystemsErrorNotWithWrote) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // /dev/full takes the file and fails its writes, as a full disk does.
    const Outcome full =
        Convert({"testsrc:duration=4:size=320x180", "/dev/full", "-f", "mp4", "-y"});
    EXPECT_EQ(full.status, 3) << full.err;
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(LinesOf(full.err).back(),
              "tolva-convert: cannot write /dev/full: No space left on device");

    const SmallDisk disk(m_dir / "small", "256k");
    if (!disk.Error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs for the full-disk case (needs root): "
                     << disk.Error();
    }
    const std::string output = Path("small/out.mp4");
    const Outcome run = Convert({"testsrc:duration=20:size=640x360", output});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = LinesOf(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    // The expected size is known before the start; the failure is one line at the end.
    EXPECT_EQ(lines.front().rfind("tolva-convert: warning: the output may not fit: about ", 0), 0u)
        << run.err;
    EXPECT_EQ(lines.back(), "tolva-convert: cannot write " + output + ": No space left on device");
    int failureLines = 0;
    for (const std::string& line : lines) {
        failureLines += line.find("No space left") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(failureLines, 1) << run.err;
}

}  // namespace
