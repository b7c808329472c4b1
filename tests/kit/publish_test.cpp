/*
 * Runs the fresh-file and publishing functions against real files in a temporary folder of this
 * process's own. SetUp makes the folder before each test and TearDown removes it with its
 * contents, so nothing carries over between tests. Both tests look at what is left on disk as well
 * as at the return values.
 */
#include "tolva/kit/publish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class Publish : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("tolva-publish-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path m_dir;
};

// Names up to the folder's longest one: the fresh name is cut to fit, and found again as a
// leftover of that output only.
TEST_F(Publish, AnyNameTheFolderTakesGetsAFreshFile) {
    // With 255 characters, adding ".part" would give 260, over the 255 checked below, so the name
    // has to be cut. RemoveFreshFiles gets only the target and the suffix, so it has to recognise
    // the cut name by itself.
    for (const size_t length : {1, 200, 243, 255}) {
        SCOPED_TRACE(length);
        const std::string target = Path(std::string(length, 'a'));
        std::string error;
        const std::string fresh = tolva_kit::CreateFreshFile(target, ".part", &error);
        ASSERT_FALSE(fresh.empty()) << error;
        EXPECT_LE(fs::path(fresh).filename().string().size(), 255u);
        tolva_kit::RemoveFreshFiles(target, ".part");
        EXPECT_FALSE(fs::exists(fresh));
    }
}

TEST_F(Publish, ANameThatExistsIsReplacedOnlyWhenAskedAndALinkAsALink) {
    std::ofstream(Path("victim")) << "keep";
    fs::create_symlink(Path("victim"), Path("link"));
    // fs::exists follows links and reports a dangling one as absent, so the refusal below depends
    // on looking at the link itself.
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    std::string error;
    for (const char* name : {"victim", "link", "dangling"}) {
        EXPECT_FALSE(tolva_kit::PublishText(Path(name), "new", ".tmp", false, &error)) << name;
        EXPECT_EQ(error, "'" + Path(name) + "' exists (made while the job ran)");
    }
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(Path("nowhere")));
    ASSERT_TRUE(tolva_kit::PublishText(Path("link"), "new", ".tmp", true, &error)) << error;
    EXPECT_FALSE(fs::is_symlink(Path("link")));
    EXPECT_EQ(Read(Path("link")), "new");
    EXPECT_EQ(Read(Path("victim")), "keep");
    // Victim, link and dangling: no ".tmp" file is left by the three refusals or by the
    // replacement.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 3);
    EXPECT_TRUE(tolva_kit::WrittenInPlace("/dev/null"));
    EXPECT_FALSE(tolva_kit::WrittenInPlace(Path("link")));
}

}  // namespace
