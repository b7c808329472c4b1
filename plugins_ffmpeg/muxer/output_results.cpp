/*
 * Keeps a small state record per output path, written by muxers and read by hosts, with one mutex
 * held through each call. A path goes from opened to closed, and a failure may be noted at either
 * stage. Reading a closed path removes its record, so its final answer is given once and the next
 * question finds nothing.
 */
#include "muxer/output_results.h"

#include <map>
#include <mutex>

namespace ffplug {
namespace {

struct Entry {
    bool closed = false;
    bool empty = false;
    std::string failure;  // empty while nothing failed
};

// Muxers of different converters run on different worker threads; hosts ask from theirs.
std::mutex g_mutex;
std::map<std::u16string, Entry>& Entries() {
    static std::map<std::u16string, Entry> entries;  // guarded by g_mutex
    return entries;
}

}  // namespace

void OutputOpened(const std::u16string& path) {
    std::lock_guard lock(g_mutex);
    Entries()[path] = Entry{};
}

void OutputFailed(const std::u16string& path, const std::string& line) {
    std::lock_guard lock(g_mutex);
    const auto found = Entries().find(path);
    // The test for an empty failure keeps the first cause when later errors follow from it.
    if (found != Entries().end() && found->second.failure.empty()) {
        found->second.failure = line;
    }
}

void OutputClosed(const std::u16string& path, bool empty) {
    std::lock_guard lock(g_mutex);
    const auto found = Entries().find(path);
    if (found != Entries().end()) {
        found->second.closed = true;
        found->second.empty = empty;
    }
}

TolvaOutputResult TakeOutputResult(const std::u16string& path, std::string* line) {
    std::lock_guard lock(g_mutex);
    const auto found = Entries().find(path);
    if (found == Entries().end()) {
        return TOLVA_OUTPUT_UNKNOWN;
    }
    *line = found->second.failure;
    // A failure outranks the other states, so a file that is still open can already answer FAILED.
    const TolvaOutputResult result = !line->empty()          ? TOLVA_OUTPUT_FAILED
                                     : !found->second.closed ? TOLVA_OUTPUT_WRITING
                                     : found->second.empty   ? TOLVA_OUTPUT_EMPTY
                                                             : TOLVA_OUTPUT_COMPLETE;
    // An entry still open stays, so a host may ask repeatedly while the file is being written.
    if (found->second.closed) {
        Entries().erase(found);
    }
    return result;
}

}  // namespace ffplug
