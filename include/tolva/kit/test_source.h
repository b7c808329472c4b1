// The built-in test source: synthetic streams of a given length, without an input file.
//
// - video: a horizontal luma ramp over a vertical colour ramp, a white bar that moves 8
//   pixels a frame, and the frame number in a black box at the top left;
// - audio: a sine tone on every channel at a quarter of full scale;
// - subtitles: plain-text cues "Tolva test cue N" (N from 1), one every cueInterval seconds.
// Records follow the forms of MediaFile's sources; times start at 0. Seek positions at the
// frame, audio block or cue at or before the time. Sources are independent of each other
// and generate on the caller's thread.
#pragma once

#include <cstdint>

#include "tolva/media.h"

namespace tolva_sources {

struct TestPattern {
    double duration = 10.0;  // seconds
    int width = 1280;
    int height = 720;
    double frameRate = 30.0;
    int sampleRate = 48000;
    int channels = 2;
    int sampleBits = 16;        // above 16: 32-bit records, as MediaFile's sources give them
    bool floatSamples = false;  // with sampleBits 32: the words are floats (-1 to 1)
    double toneHz = 1000.0;
    double cueInterval = 2.0;
    double cueDuration = 1.5;
};

inline constexpr int kTestAudioBlockSamples = 1024;

// False when a value is unusable (a length, size, rate or count of 0 or less, a picture above
// 16384 pixels a side, more than 8 channels).
bool IsValidTestPattern(const TestPattern& pattern);

// Frames, audio blocks and cues a pattern yields: everything that starts before its end.
int64_t TestVideoFrameCount(const TestPattern& pattern);
int64_t TestAudioBlockCount(const TestPattern& pattern);
int64_t TestCueCount(const TestPattern& pattern);

// New sources with one reference for the caller; null for an invalid pattern.
IDecoderSource* CreateTestVideoSource(const TestPattern& pattern);
IDecoderSource* CreateTestAudioSource(const TestPattern& pattern);
IDecoderSource* CreateTestSubtitleSource(const TestPattern& pattern);

}  // namespace tolva_sources
