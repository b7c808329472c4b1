// Helpers for the source tests: a scratch folder, inputs made by ffmpeg at test time, and a
// reader that drains a source the way the converter does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tolva/media.h"

namespace source_testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string Path(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// Runs ffmpeg (quiet, overwriting) with arguments; true when it succeeded.
bool Ffmpeg(const std::string& arguments);

// Writes text to a file.
void WriteText(const std::string& path, const std::string& text);

// Holds one reference and releases it.
class SourceRef {
  public:
    explicit SourceRef(IDecoderSource* source = nullptr) : m_pSource(source) {}
    ~SourceRef() { Reset(); }
    SourceRef(const SourceRef&) = delete;
    SourceRef& operator=(const SourceRef&) = delete;

    IDecoderSource* get() const { return m_pSource; }
    IDecoderSource* operator->() const { return m_pSource; }
    explicit operator bool() const { return m_pSource != nullptr; }
    void Reset();

  private:
    IDecoderSource* m_pSource;
};

// The next record through the sample, as the converter reads it; null at the end.
Frame* NextFrame(IDecoderSource* source);

struct Summary {
    std::vector<int64_t> pts;
    int64_t audioBytes = 0;
};
// Reads until HasMoreData says no or GetSample gives nothing.
Summary Drain(IDecoderSource* source);

// True when every value is larger than the one before.
bool StrictlyIncreasing(const std::vector<int64_t>& values);

}  // namespace source_testing
