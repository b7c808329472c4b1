/*
 * Catches the log library's failure lines and turns them into a reason that can follow an error
 * message. FailureLog registers itself as the log's sink, if the library has that function, and
 * keeps the latest matching lines under a mutex; encoder reasons can be added by hand. Mark gives
 * a position in that stream, and Since returns the kept lines that came after it. ExplainFailure
 * reduces such lines to the most specific reason it recognises, and falls back to the lines
 * themselves.
 */
#include "tolva/kit/failure_report.h"

#include <dlfcn.h>

#include <algorithm>

#include "tolva/failure_lines.h"
#include "tolva/text.h"

namespace tolva_kit {

namespace {

// The oldest line goes when this is exceeded, so Since can return fewer lines than were caught
// after the mark.
constexpr size_t kKeptLogLines = 32;
constexpr const char* kLogLibrary = "libTolva_Log.so";

// Full stops go as well as line ends and spaces, so a format and a logged line compare equal
// whether or not they end in one.
std::string_view TrimmedEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether line is the failure line of format; *fourcc gets what stands for its "%ls" (without
// the spaces that pad it to four characters).
bool IsLine(std::string_view line, const char16_t* format, std::string* fourcc) {
    const std::string text = tolva::ToUtf8(format);
    const std::string_view whole = TrimmedEnd(text);
    const size_t field = whole.find("%ls");
    if (field == std::string_view::npos) {
        // A format without a field may match anywhere in the line, and *fourcc is left as it was.
        return line.find(whole) != std::string_view::npos;
    }
    const std::string_view head = whole.substr(0, field);
    const std::string_view tail = whole.substr(field + 3);
    const size_t at = line.find(head);
    // The text after the field is searched for behind the text before it. With the format "No %ls
    // here." and the line "No abc  here", the value is "abc " and becomes "abc" below.
    const size_t end = at == std::string_view::npos ? at : line.find(tail, at + head.size());
    if (end == std::string_view::npos) {
        return false;
    }
    std::string_view value = line.substr(at + head.size(), end - at - head.size());
    while (!value.empty() && value.back() == ' ') {
        value.remove_suffix(1);
    }
    *fourcc = value;
    return true;
}

// Keeps the order of first appearance, so a FourCC that is logged many times is named once.
void AddOnce(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

std::string Joined(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

}  // namespace

// Looked up rather than linked: a host's own libTolva_Log.so need not have a sink. A host that
// does not call the library itself has it only as the module's, which is not in the global
// scope.
FailureLog::FailureLog()
    : m_pfnSetSink(
          reinterpret_cast<decltype(&TolvaLogSetSink)>(dlsym(RTLD_DEFAULT, "TolvaLogSetSink"))) {
    if (m_pfnSetSink == nullptr) {
        // RTLD_NOLOAD gives a handle if the library is already in the process and does not bring
        // it in otherwise. The handle counts as a reference, which the destructor gives back.
        m_hLogLibrary = dlopen(kLogLibrary, RTLD_LAZY | RTLD_NOLOAD);
        if (m_hLogLibrary != nullptr) {
            m_pfnSetSink = reinterpret_cast<decltype(&TolvaLogSetSink)>(
                dlsym(m_hLogLibrary, "TolvaLogSetSink"));
        }
    }
    if (m_pfnSetSink != nullptr) {
        // The log library now holds this object's address, so the object must stay where it is
        // until the destructor clears the sink.
        m_pfnSetSink(&FailureLog::Sink, this);
    }
}

// The sink is cleared before the handle is closed, because m_pfnSetSink points into that library.
FailureLog::~FailureLog() {
    if (m_pfnSetSink != nullptr) {
        m_pfnSetSink(nullptr, nullptr);
    }
    if (m_hLogLibrary != nullptr) {
        dlclose(m_hLogLibrary);
    }
}

// The mark is a count of the lines caught so far, not a position in m_lines, so it keeps its
// meaning after old lines are dropped.
uint64_t FailureLog::Mark() {
    std::lock_guard lock(m_mutex);
    return m_nCaught;
}

std::vector<std::string> FailureLog::Since(uint64_t mark) {
    std::lock_guard lock(m_mutex);
    // The number of lines already dropped. With 40 caught and 32 kept it is 8: a mark of 30 skips
    // 22 and returns the last 10, and a mark of 5 returns all 32. The min below covers a mark
    // beyond the count.
    const uint64_t first = m_nCaught - m_lines.size();
    const size_t skip = mark > first ? static_cast<size_t>(mark - first) : 0;
    return std::vector<std::string>(m_lines.begin() + std::min(skip, m_lines.size()),
                                    m_lines.end());
}

// The prefix is what ExplainFailure looks for, so both must use the same constant.
void FailureLog::AddEncoderReason(std::string_view codec, std::string_view text) {
    Keep(std::string(kEncoderLinePrefix) + std::string(codec) + ": " + std::string(text));
}

// user is the FailureLog that the constructor registered. Lines with neither word are dropped here
// and do not move the mark.
void FailureLog::Sink(void* user, const char16_t* line) {
    const std::u16string_view text(line);
    if (text.find(tolva::kFailedWord) != text.npos || text.find(tolva::kErrorWord) != text.npos) {
        static_cast<FailureLog*>(user)->Keep(tolva::ToUtf8(text));
    }
}

void FailureLog::Keep(std::string text) {
    text.resize(TrimmedEnd(text).size());
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(text));
    if (m_lines.size() > kKeptLogLines) {
        m_lines.pop_front();
    }
    // Grows even when a line was dropped above. Since relies on this to work out how many are
    // gone.
    ++m_nCaught;
}

// The result is meant to be put straight after a message: it starts with ": " or a line break, or
// is empty when there is nothing to tell. Encoder reasons win over missing plug-ins, those over an
// output that could not be opened, and that over the raw lines.
std::string ExplainFailure(const std::vector<std::string>& logLines, std::string_view seeAlso) {
    std::string reasons;
    for (const std::string& line : logLines) {
        if (line.starts_with(kEncoderLinePrefix)) {
            // With the prefix cut off, the codec "avc1" and the text "bad size" give ": avc1: bad
            // size". Further reasons follow after "; ".
            reasons += (reasons.empty() ? ": " : "; ") + line.substr(kEncoderLinePrefix.size());
        }
    }
    if (!reasons.empty()) {
        return reasons;
    }
    std::vector<std::string> encoders;
    std::vector<std::string> muxers;
    bool unopened = false;
    for (const std::string& line : logLines) {
        std::string fourcc;
        if (IsLine(line, tolva::kNoEncoderPluginLine, &fourcc)) {
            AddOnce(encoders, fourcc);
        } else if (IsLine(line, tolva::kNoMuxerPluginLine, &fourcc)) {
            AddOnce(muxers, fourcc);
        } else if (IsLine(line, tolva::kOutputNotOpenedLine, &fourcc)) {
            unopened = true;
        }
    }
    std::string text;
    if (!encoders.empty()) {
        text += ": no encoder plug-in for " + Joined(encoders);
    }
    if (!muxers.empty()) {
        text +=
            (text.empty() ? ": " : "; ") + std::string("no muxer plug-in for ") + Joined(muxers);
    }
    // The hint in seeAlso is added for missing plug-ins alone, since the other reasons return
    // without it.
    if (!text.empty()) {
        return seeAlso.empty() ? text : text + " (" + std::string(seeAlso) + ")";
    }
    if (unopened) {
        return ": the muxer could not open the output file";
    }
    // Nothing was recognised, so the lines are shown as they are, one to a row. Without lines the
    // result is empty.
    for (const std::string& line : logLines) {
        text += "\n  " + line;
    }
    return text;
}

}  // namespace tolva_kit
