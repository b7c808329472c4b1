// Where a segmented job cuts its clip, and what a join of pieces run apart refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include <vector>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/segments.h"

namespace {

constexpr int64_t kSecond = kTicksPerSecond;

// One row of the table: a clip in ticks, the segments asked for, the key frames on offer and the
// begins expected. The end of a segment is not listed, since only begins are compared.
struct PlanCase {
    const char* what;
    tolva_kit::ClipTicks clip;
    int count;
    std::vector<int64_t> keyFrames;
    std::vector<int64_t> begins;
};

TEST(SegmentPlan, CutsOnNearKeyFramesElseAtTheEvenShares) {
    // Twelve seconds in three gives shares of 4 s, cuts at 4 s and 8 s and a tolerance of 1 s. The
    // key frame at 4.5 s is nearer to 4 s than those at 3 s and 5 s, and 7.1 s is 0.9 s from 8 s,
    // so both are taken; 5.1 s is 1.1 s from 4 s and is not. Three ticks in eight put the cuts at
    // 3 * i / 8, which truncates to 0, 0, 0, 1, 1, 1, 2, 2 and leaves three begins.
    const std::vector<PlanCase> cases = {
        {"no key frames: even shares", {0, 12 * kSecond}, 3, {}, {0, 4 * kSecond, 8 * kSecond}},
        {"a key frame within a quarter share wins, the nearest of several",
         {0, 12 * kSecond},
         3,
         {3 * kSecond, 4 * kSecond + kSecond / 2, 5 * kSecond, 7 * kSecond + kSecond / 10},
         {0, 4 * kSecond + kSecond / 2, 7 * kSecond + kSecond / 10}},
        {"a key frame past the tolerance is ignored",
         {0, 12 * kSecond},
         3,
         {5 * kSecond + kSecond / 10},
         {0, 4 * kSecond, 8 * kSecond}},
        {"the clip's own begin counts",
         {10 * kSecond, 16 * kSecond},
         2,
         {13 * kSecond + kSecond / 4},
         {10 * kSecond, 13 * kSecond + kSecond / 4}},
        {"cuts that fall together are one", {0, 3}, 8, {}, {0, 1, 2}},
        {"one segment is the clip", {0, 12 * kSecond}, 1, {6 * kSecond}, {0}},
    };
    for (const PlanCase& c : cases) {
        EXPECT_EQ(tolva_kit::PlanSegments(c.clip, c.count, c.keyFrames).begins, c.begins) << c.what;
    }
}

TEST(SegmentPlan, AnOpenClipIsCutByItsExpectedLength) {
    // The end is the begin plus the smaller of the two lengths: 2 + 10 = 12 s here, and 2 + 4 = 6
    // s below.
    const tolva_kit::ClipTicks clip = tolva_kit::ExpectedClip(2.0, 1e7, 10.0);
    EXPECT_EQ(clip.begin, 2 * kSecond);
    EXPECT_EQ(clip.end, 12 * kSecond);
    EXPECT_EQ(tolva_kit::ExpectedClip(2.0, 4.0, 10.0).end, 6 * kSecond);  // -t ends it sooner
}

TEST(SegmentPlan, AutomaticCountGoesByTheEncoderTheCoresTheLengthAndTheMemory) {
    constexpr int64_t kMiB = 1024 * 1024;
    struct Case {
        const char* what;
        // cores, seconds, cores per encoder, free, per segment, one run's cores
        tolva_kit::AutoSegmentInput input;
        int count;
    };
    // The smallest limit wins, and the result is at least 1. 15 cores at 3 each give 5; 12 s at 4
    // s a segment give 3; 600 MiB at 190 each give 3. Free memory of -1 with 0 per segment sets no
    // memory limit. With 7 cores kept busy by one run, 8 cores stay at 1 although 8 / 3 is 2,
    // while 14 cores reach 14 / 3 = 4.
    const std::vector<Case> cases = {
        {"a small machine", {2, 600.0, 3, -1, 0}, 1},
        {"too short to gain", {15, 3.0, 3, -1, 0}, 1},
        {"cores over the encoder's share", {15, 600.0, 3, -1, 0}, 5},
        {"the length over the shortest segment", {15, 12.0, 3, -1, 0}, 3},
        {"an encoder that uses every core runs alone", {64, 600.0, 0, -1, 0}, 1},
        {"no more than the free memory holds", {15, 600.0, 3, 600 * kMiB, 190 * kMiB}, 3},
        {"one even when none fits", {15, 600.0, 3, 100 * kMiB, 190 * kMiB}, 1},
        {"a machine that one run nearly fills", {8, 600.0, 3, -1, 0, 7}, 1},
        {"twice the cores one run keeps busy", {14, 600.0, 3, -1, 0, 7}, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tolva_kit::AutoSegmentCount(c.input), c.count) << c.what;
    }
    EXPECT_EQ(tolva_kit::CoresPerEncoder(CODEC_AV1), 0);  // SVT-AV1 keeps every core busy
    EXPECT_GT(tolva_kit::CoresPerEncoder(CODEC_H264), 0);
    EXPECT_GT(tolva_kit::OneRunCores(CODEC_H264), 4);  // x264 alone kept 5.4 of 8 cores busy
    // The table above uses the same 190 MiB for one segment.
    EXPECT_NEAR(static_cast<double>(tolva_kit::SegmentBytes(1920, 1080)), 190.0 * kMiB,
                20.0 * kMiB);
}

TEST(SegmentPlan, AutomaticPiecesAreTwiceTheWorkersWhereLongEnough) {
    // Twice 5 workers is 10 pieces of 12 s. For 28 s the 4 s minimum allows 28 / 4 = 7. For 12 s
    // it would allow 3, but the worker count takes precedence and the pieces shrink to 2.4 s.
    EXPECT_EQ(tolva_kit::AutoPieceCount(5, 120.0), 10);
    EXPECT_EQ(tolva_kit::AutoPieceCount(5, 28.0), 7);  // no piece shorter than 4 s
    EXPECT_EQ(tolva_kit::AutoPieceCount(5, 12.0), 5);  // never fewer than the workers
}

// A task that did not finish leaves its piece without a note: the join names it and touches
// nothing, so that the task can be run again.
TEST(SegmentPlan, AJoinOfPiecesRunApartRefusesAPieceWithoutItsNote) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolva-join-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string output = (dir / "film.mkv").string();
    // The piece's file exists with content, so its presence alone must not count as completion.
    // Piece 1 has no file either, yet the error names piece 0, the first one lacking its note.
    std::ofstream(tolva_kit::PiecePath(output, 0)) << "half a piece";
    std::string error;
    EXPECT_FALSE(tolva_kit::JoinPieceFiles(output, 2, 0, false, &error));
    EXPECT_EQ(error, "piece 0 of " + output + " is not complete");
    EXPECT_TRUE(std::filesystem::exists(tolva_kit::PiecePath(output, 0)));
    EXPECT_FALSE(std::filesystem::exists(output));
    std::filesystem::remove_all(dir);
}

}  // namespace
