// Logs a known set of lines, so a test can check what the library wrote for the environment
// this process was started with. Exits 0 when the sink saw every line as well.
//   tolva_log_writer samples       the lines of kSamples, from one thread
//   tolva_log_writer threads N M   N threads, M lines each: "thread T line I <payload of T>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tolva/tolva_log.h"

namespace {

int sink_lines = 0;  // guarded by the library's lock, under which the sink runs

void CountingSink(void*, const char16_t*) {
    ++sink_lines;
}

int Samples() {
    WriteLog(u"plain");
    WriteLogEx(u"crlf %d\r\n", 7);
    WriteLog(u"two newlines\n\n");
    WriteLog(u"caf\u00e9 \u20ac \U0001D11E");
    WriteLog(u"%ls", u"");
    WriteLog(nullptr);
    return 5;
}

int Threads(int threads, int lines) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, lines] {
            const std::u16string payload(1500, static_cast<char16_t>(u'a' + t % 26));
            for (int i = 0; i < lines; ++i) {
                (i % 2 ? WriteLog : WriteLogEx)(u"thread %d line %d %ls\n", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return threads * lines;
}

}  // namespace

int main(int argc, char** argv) {
    TolvaLogSetSink(&CountingSink, nullptr);
    int expected = -1;
    if (argc == 2 && std::strcmp(argv[1], "samples") == 0) {
        expected = Samples();
    } else if (argc == 4 && std::strcmp(argv[1], "threads") == 0) {
        expected = Threads(std::atoi(argv[2]), std::atoi(argv[3]));
    } else {
        std::fprintf(stderr, "usage: %s samples | threads N M\n", argv[0]);
        return 2;
    }
    TolvaLogSetSink(nullptr, nullptr);
    return sink_lines == expected ? 0 : 3;
}
