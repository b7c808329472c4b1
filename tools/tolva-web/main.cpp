// tolva-web: the conversion queue as a local web page. See README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert_adapter.h"
#include "job_queue.h"
#include "media_folders.h"
#include "queue_store.h"
#include "web_server.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace tolva_web;

// Turns the command line into media folders, a state folder and server settings, then joins the
// store, the converter, the job queue and the web server and serves until a signal comes. A
// refusal on the way prints its message and ends with status 2. The order in main matters: the
// environment and the signal mask are set before main starts its waiter thread, the store is open
// before the queue uses it, and the queue and the server are destroyed before the store and the
// converter they were given.
constexpr const char* kUsage =
    "Usage: tolva-web --media DIR [--media DIR2] [--state DIR] [--port N] [--bind ADDRESS]\n"
    "Serves the conversion queue at http://127.0.0.1:N/ (default port 8642; 0: any free one).\n"
    "Jobs read and write inside the media folders; the queue is kept in DIR/queue.sqlite\n"
    "(default $XDG_DATA_HOME/tolva or ~/.local/share/tolva). Bound to another address than\n"
    "loopback, every request needs the token that is printed at start.\n";

int Refuse(const std::string& message) {
    std::fprintf(stderr, "tolva-web: %s\n", message.c_str());
    return 2;
}

std::string DefaultState() {
    // A relative XDG_DATA_HOME is passed over, as if it were unset. Without HOME too, the state
    // lands below the current folder, in ./.local/share/tolva.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        return std::string(data) + "/tolva";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/share/tolva";
}

std::string NewToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        // Each round adds 32 random bits as exactly 8 hex digits, padded with zeros, so the token
        // is always 32 characters long. The ninth byte of part holds the closing zero.
        std::snprintf(part, sizeof part, "%08x", random());
        token += part;
    }
    return token;
}

}  // namespace

int main(int argc, char** argv) {
    MediaFolders folders;
    std::string state = DefaultState();
    ServerSettings settings;
    std::string error;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "-h" || word == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Help is the one option without a value, so it is tested first. Any other word needs a
        // successor, which the ++i below consumes: in "--media /a --port 0" the loop sees words 0
        // and 2.
        if (i + 1 >= arguments.size()) {
            return Refuse("unknown or incomplete option '" + word + "'\n" + kUsage);
        }
        const std::string& value = arguments[++i];
        if (word == "--media") {
            if (!folders.Add(value, &error)) {
                return Refuse(error);
            }
        } else if (word == "--state") {
            state = value;
        } else if (word == "--bind") {
            settings.bind = value;
        } else if (word == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                return Refuse("--port takes a number 0..65535");
            }
            settings.port = static_cast<int>(port);
        } else {
            return Refuse("unknown option '" + word + "'\n" + kUsage);
        }
    }
    if (folders.Roots().empty()) {
        return Refuse(std::string("give at least one --media DIR\n") + kUsage);
    }
    std::error_code failed;
    std::filesystem::create_directories(state, failed);
    if (failed) {
        return Refuse("cannot make the state folder '" + state + "': " + failed.message());
    }
    // The converter's log goes beside the queue; FFmpeg's own lines only for errors.
    setenv("TOLVA_LOG_FILE", (std::filesystem::path(state) / "converter.log").c_str(), 0);
    av_log_set_level(AV_LOG_ERROR);
    // The last argument 0 keeps a value that the user has already set in the environment; the same
    // holds for TOLVA_LOG_FILE above.
    setenv("SVT_LOG", "1", 0);

    // The signals are taken by one thread, which stops the server.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    // New threads inherit this mask, so it must be set before any is started; a thread that left
    // SIGTERM open could be ended by it before the waiter sees it. With SIGPIPE blocked, writing
    // to a closed connection fails with an error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    QueueStore store;
    if (!store.Open((std::filesystem::path(state) / "queue.sqlite").string(), &error)) {
        return Refuse(error);
    }
    std::unique_ptr<Converter> converter = Converter::Load(&error);
    if (converter == nullptr) {
        return Refuse(error);
    }
    settings.token = NewToken();
    // These are taken out now because settings is moved into the server below.
    const bool loopback = IsLoopback(settings.bind);
    const std::string bind = settings.bind;
    const std::string token = settings.token;
    int exitCode = 0;
    {
        JobQueue queue(store, *converter);
        WebServer server(std::move(settings), folders, store, *converter, queue);
        // The port comes from Bind and not from the settings, since with --port 0 it is known only
        // once the socket is bound.
        const int port = server.Bind();
        if (port < 0) {
            return Refuse("cannot listen on " + bind + " port");
        }
        // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
        // becomes "[::1]".
        const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
        std::printf("tolva-web: open http://%s:%d/%s\n", host.c_str(), port,
                    loopback ? "" : ("?token=" + token).c_str());
        std::printf("tolva-web: token %s\n", token.c_str());
        // Output into a pipe is buffered in blocks, so without the flush a program waiting for
        // these lines would get nothing while Serve runs.
        std::fflush(stdout);
        std::thread waiter([&server, signals] {
            int signal = 0;
            sigset_t wanted = signals;
            sigdelset(&wanted, SIGPIPE);
            sigwait(&wanted, &signal);
            server.Stop();
        });
        server.Serve();
        // Serve also ends when the listener fails; the waiter then needs its signal. Sent to the
        // process: every thread blocks it, so the waiter's sigwait takes it.
        kill(getpid(), SIGTERM);
        // The waiter holds a reference to server, so it must have ended before this block destroys
        // the server.
        waiter.join();
    }
    return exitCode;
}
