// The batch list's text and the summary line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tolva/kit/batch.h"
#include "tolva/kit/shown_name.h"
#include "tolva/text.h"

namespace tolva_kit {

namespace {

// The carriage return counts as blank, so a list with CRLF line ends parses the same as one with
// plain line feeds.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The result is a view into the caller's text, not a copy, and is empty when the text is nothing
// but blanks.
std::string_view TrimEnd(std::string_view text) {
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A path field as it stands, or the text between the double quotes that enclose it whole.
std::string_view Unquoted(std::string_view field) {
    // A single quote character is front and back at once. Without the size test it would pass, and
    // size() - 2 would wrap around.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
        return field.substr(1, field.size() - 2);
    }
    return field;
}

// An absolute path, or a path with no folder to join, comes back as written. Otherwise the join is
// normalised by its text alone, without a look at the disk: folder "/a/lists" with "../x.mov"
// gives "/a/x.mov".
std::string FromFolder(const std::string& folder, std::string_view path) {
    const std::filesystem::path given{std::string(path)};
    if (given.is_absolute() || folder.empty()) {
        return given.string();
    }
    return (std::filesystem::path(folder) / given).lexically_normal().string();
}

// Words separated by runs of spaces and tabs.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at])) {
            ++at;
        }
        size_t end = at;
        while (end < text.size() && !IsBlank(text[end])) {
            ++end;
        }
        // Blanks at the end of the text leave at and end equal, and no empty word is added for
        // them.
        if (end > at) {
            words.emplace_back(text.substr(at, end - at));
        }
        at = end;
    }
    return words;
}

// text must be valid UTF-8.
void AppendJsonString(std::string* out, std::string_view text) {
    out->push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                // Where char is signed, bytes from 0x80 up are negative. Without the cast the
                // parts of a multi-byte UTF-8 character would compare below 0x20 and be escaped as
                // control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    // The escape is six characters and a terminator, so eight bytes hold it.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    *out += escaped;
                } else {
                    out->push_back(c);
                }
        }
    }
    out->push_back('"');
}

// Tested by a round trip: a malformed piece turns into U+FFFD on the way, so the text that comes
// back differs. A text that really contains U+FFFD comes back unchanged and passes.
bool IsUtf8(std::string_view text) {
    return tolva::ToUtf8(tolva::ToUtf16(text)) == text;
}

// ,"key":"text", each malformed piece of a text that is not UTF-8 as U+FFFD.
void AppendJsonField(std::string* out, std::string_view key, std::string_view text) {
    *out += ",\"";
    *out += key;
    *out += "\":";
    // The key goes out unescaped, so it must hold no quote, backslash or control character. The
    // leading comma means that the object must already have a field.
    AppendJsonString(out, IsUtf8(text) ? std::string(text) : tolva::ToUtf8(tolva::ToUtf16(text)));
}

// A name's field, and when the name is not UTF-8 its exact bytes as well, in hex, in
// "KEY_bytes".
void AppendJsonName(std::string* out, std::string_view key, std::string_view name) {
    AppendJsonField(out, key, name);
    if (IsUtf8(name)) {
        return;
    }
    std::string hex;
    // Two digits a byte. Without the cast a negative char such as 0xe9 would widen to ffffffe9,
    // and the three-byte buffer would keep just "ff".
    for (const char c : name) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        hex += digits;
    }
    AppendJsonField(out, std::string(key) + "_bytes", hex);
}

}  // namespace

// Any earlier content of jobs is dropped first. On a bad line the function returns false with the
// line's number in error, and jobs keeps what was parsed before that line. An empty text is a
// valid list of no jobs.
bool ParseBatchList(std::string_view text, const std::string& folder, std::vector<BatchJob>* jobs,
                    std::string* error, const InputIsFile& isFile) {
    jobs->clear();
    int lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // For a last line without a line feed, end is npos and substr takes the rest of the text.
        const std::string_view line = TrimEnd(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank and comment lines are skipped, so the number agrees with what a
        // text editor shows.
        ++lineNumber;
        // This position serves the comment test alone. Leading blanks are not cut from the line,
        // so spaces before an input path belong to it, and a line that begins with a tab has an
        // empty input and is refused below.
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        const size_t tab = line.find('\t');
        // With "a.mov", a tab, "b.mp4", a tab and options, tab is 5 and secondTab is 11, so the
        // output is the 11 - 5 - 1 = 5 characters from 6 on. Without a second tab the count
        // becomes huge and substr stops at the end of the line.
        const size_t secondTab = tab == std::string_view::npos ? tab : line.find('\t', tab + 1);
        const std::string_view input = Unquoted(line.substr(0, tab));
        const std::string_view output = tab == std::string_view::npos
                                            ? std::string_view()
                                            : Unquoted(line.substr(tab + 1, secondTab - tab - 1));
        if (input.empty() || output.empty()) {
            *error = "line " + std::to_string(lineNumber) +
                     ": a job is INPUT<TAB>OUTPUT[<TAB>OPTIONS], both paths not empty";
            return false;
        }
        BatchJob job;
        job.index = static_cast<int>(jobs->size());
        job.line = lineNumber;
        job.input = std::string(input);
        // isFile is asked about the path as the list writes it, before the folder is joined on. An
        // input it denies stays exactly as written; without an isFile, inputs are all taken as
        // files.
        if (!isFile || isFile(job.input)) {
            job.input = FromFolder(folder, input);
        }
        job.output = FromFolder(folder, output);
        // Options are split at blanks alone. Quotes have no meaning here, so an option cannot
        // contain a space.
        if (secondTab != std::string_view::npos) {
            job.options = Words(line.substr(secondTab + 1));
        }
        jobs->push_back(std::move(job));
    }
    return true;
}

bool ReadBatchList(const std::string& path, std::vector<BatchJob>* jobs, std::string* error,
                   const InputIsFile& isFile) {
    // A folder opens, and reads as empty.
    std::error_code ignored;
    std::ifstream file;
    if (!std::filesystem::is_directory(path, ignored)) {
        file.open(path, std::ios::binary);
    }
    if (!file.is_open()) {
        *error = "cannot read the batch list " + QuotedName(path);
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    // For a bare file name the parent path is empty, and FromFolder then leaves relative paths
    // relative to the current directory.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!ParseBatchList(text, folder, jobs, error, isFile)) {
        *error = ShownName(path) + ", " + *error;
        return false;
    }
    return true;
}

const char* JobStatusName(JobStatus status) {
    switch (status) {
        case JobStatus::Done:
            return "done";
        case JobStatus::Skipped:
            return "skipped";
        case JobStatus::Stopped:
            return "stopped";
        // Failed leaves the switch and shares the final return with values outside the
        // enumeration, so the result is never null.
        case JobStatus::Failed:
            break;
    }
    return "failed";
}

// Builds one JSON object without a line end. The index and line come first, which lets the fields
// after them begin with a comma. The error field is present even when it is empty.
std::string SummaryLine(const BatchJob& job, const JobOutcome& outcome) {
    std::string line =
        "{\"index\":" + std::to_string(job.index) + ",\"line\":" + std::to_string(job.line);
    AppendJsonName(&line, "input", job.input);
    AppendJsonName(&line, "output", job.output);
    AppendJsonField(&line, "status", JobStatusName(outcome.status));
    AppendJsonField(&line, "error", outcome.error);
    // The fixed text and a 20-digit byte count take 41 characters, which leaves 22 for the seconds
    // and one for the terminator. For 1.5 seconds and 2048 bytes the fields read 1.500 and 2048.
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, ",\"seconds\":%.3f,\"bytes\":%llu}", outcome.seconds,
                  static_cast<unsigned long long>(outcome.bytes));
    return line + numbers;
}

}  // namespace tolva_kit
