/*
 * Serves the web page and the JSON API through which a browser queues, watches and steers
 * conversion jobs. A request first passes Admit, which checks host, token and origin, and then
 * reaches a lambda installed by Routes, which validates the input, calls the shared queue, store,
 * folders or converter, and answers through Reply or Refuse. Live progress goes out as an event
 * stream that occupies a server thread while the page listens. WebServer forwards to Impl and has
 * to be driven in order: the constructor installs the routes, Bind fixes the port that Admit
 * compares against, Serve blocks while handling requests, and Stop ends the feeds and the
 * listener.
 */
#include "web_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "media_probe.h"
#include "page_assets.h"

namespace tolva_web {

namespace {

using nlohmann::json;

// In bytes; httplib turns away a larger body before a handler sees it. With long paths this limit
// is reached before kMostInputs: 65536 bytes over 1000 inputs leaves about 65 bytes for each,
// quotes and commas included.
constexpr size_t kMostBody = 64 * 1024;
constexpr size_t kMostWords = 64;
// In bytes, not characters, because it is compared with std::string::size(). It bounds preset
// names as well as option words.
constexpr size_t kMostWord = 256;
constexpr size_t kMostInputs = 1000;
constexpr int64_t kMostPage = 200;
constexpr int kMostThrottleMs = 1000;
constexpr int kMostParallel = 16;
constexpr int kServerThreads = 64;  // each live feed holds one
// Passed to WaitChange on each turn of a live feed. The feed looks at the stopping flag between
// those calls, so a long wait here would also delay its end.
constexpr int kFeedMs = 500;
constexpr const char* kTokenHeader = "X-Tolva-Token";

// The options are separate command-line words, with a flag and its value as two entries, so
// nothing has to be split or quoted later.
struct Preset {
    const char* name;
    const char* extension;
    std::vector<std::string> options;
};

// Built on the first call and shared by reference afterwards; C++ makes the initialisation of a
// local static thread-safe, which matters because server threads call this at the same time.
const std::vector<Preset>& BuiltInPresets() {
    static const std::vector<Preset> presets = {
        {"H.264/AAC in MKV", "mkv", {"-c:v", "h264", "-crf", "23", "-c:a", "aac"}},
        {"MP4 for phones", "mp4", {"-c:v", "h264", "-crf", "24", "-c:a", "aac", "-b:a", "128k"}},
        {"VP9/Opus WebM", "webm", {"-c:v", "vp9", "-crf", "32", "-c:a", "opus"}},
        {"HEVC 10-bit archive",
         "mkv",
         {"-c:v", "hevc", "-crf", "20", "-pix_fmt", "yuv420p10le", "-c:a", "flac"}},
        {"Audio only", "m4a", {"-vn", "-c:a", "aac", "-b:a", "192k"}},
    };
    return presets;
}

// The one list of accepted output extensions: StateJson sends it to the page, while AddJobs and
// the preset route check against it. An extension used by a built-in preset must also stand here,
// or jobs made from that preset would be refused.
const std::vector<std::string> kExtensions = {"mkv", "mp4", "m4a", "webm", "mov", "ts", "wav"};

void Reply(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void Refuse(httplib::Response& response, int status, const std::string& reason) {
    Reply(response, status, {{"error", reason}});
}

// The request's body as a JSON object; nullopt after answering 400 with the reason.
std::optional<json> BodyOf(const httplib::Request& request, httplib::Response& response) {
    // The false argument makes a syntax error yield a discarded value instead of an exception. The
    // value is assigned with = because brace initialisation could wrap it in a one-element array.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
        Refuse(response, 400, "the body is not JSON");
        return std::nullopt;
    }
    // Valid JSON such as [1] or 5 stops here, since the callers go on to use value(), which throws
    // on anything but an object.
    if (!body.is_object()) {
        Refuse(response, 400, "the body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

// Words of tolva-convert's command line, as the page sends them.
std::optional<std::vector<std::string>> WordsOf(const json& value, std::string* error) {
    // Callers pass value("options", json()), so a missing key arrives as null and means no
    // options, which is a success and not an error.
    if (value.is_null()) {
        return std::vector<std::string>{};
    }
    if (!value.is_array() || value.size() > kMostWords) {
        *error = "options must be a list of at most " + std::to_string(kMostWords) + " words";
        return std::nullopt;
    }
    std::vector<std::string> words;
    for (const json& word : value) {
        // The type test comes first because get<std::string>() throws on other types. An empty
        // word is refused too, so one bad entry rejects the whole list.
        if (!word.is_string() || word.get<std::string>().empty() ||
            word.get<std::string>().size() > kMostWord) {
            *error = "each option must be a word of text";
            return std::nullopt;
        }
        words.push_back(word.get<std::string>());
    }
    return words;
}

// NAME.EXT in folder, or NAME-2.EXT and on when that exists or another job writes it, one of
// the queue's or one of those chosen with it.
std::string FreeOutput(QueueStore& store, const std::string& folder, const std::string& input,
                       const std::string& extension, const std::vector<JobRow>& chosen) {
    namespace fs = std::filesystem;
    const std::string stem = fs::path(input).stem().string();
    std::error_code ignored;
    // Tries names until one is free. For input /a/clip.mov, folder /out and extension mkv, n = 1
    // gives /out/clip.mkv, and if that is taken n = 2 gives /out/clip-2.mkv. Just the last
    // extension is dropped from the input, so a.b.mov becomes a.b.mkv.
    for (int n = 1;; ++n) {
        const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + "." + extension;
        std::string path = (fs::path(folder) / name).string();
        const auto same = [&path](const JobRow& job) { return job.output == path; };
        // Four sources of a clash are ruled out: the input itself, a file on disk, a job known to
        // the store, and a job from the same request that is not yet queued. With an error code
        // passed in, exists() reports a failed lookup as false instead of throwing, so such a path
        // counts as absent.
        if (path != input && !fs::exists(path, ignored) && !store.OutputTaken(path) &&
            std::none_of(chosen.begin(), chosen.end(), same)) {
            return path;
        }
    }
}

std::string WithToken(std::string page, const std::string& token) {
    const std::string mark = "{{TOKEN}}";
    // The page must contain the mark: without it find() returns npos and replace() throws. The
    // first occurrence alone is filled in.
    page.replace(page.find(mark), mark.size(), token);
    return page;
}

}  // namespace

bool IsLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return address == "::1" || address == "localhost";
}

// State behind WebServer. The route lambdas capture its address, so it must stay in place while
// the server runs, and the four referenced objects must outlive it.
struct WebServer::Impl {
    ServerSettings settings;
    MediaFolders& folders;
    QueueStore& store;
    Converter& converter;
    JobQueue& queue;
    httplib::Server server;
    // Stays -1 until Bind succeeds. It holds the port really bound, which differs from
    // settings.port when that is 0, and Admit builds the expected Host from it.
    int port = -1;
    // Atomic because Stop writes it while the feeds read it on server threads.
    std::atomic<bool> stopping{false};
    // Held from choosing the outputs of new jobs until they are queued: two requests at once
    // would choose the same free names.
    std::mutex adding;

    Impl(ServerSettings s, MediaFolders& f, QueueStore& st, Converter& c, JobQueue& q)
        : settings(std::move(s)), folders(f), store(st), converter(c), queue(q) {}

    bool Loopback() const { return IsLoopback(settings.bind); }

    // Every request: on loopback the Host must name this server (no other site reaches it
    // through a name of its own); elsewhere the token is needed for everything. Requests that
    // change something need the token header and come from the page's own origin.
    bool Admit(const httplib::Request& request, httplib::Response& response) const {
        const std::string host = request.get_header_value("Host");
        // The port is part of the comparison: with port 8080 a loopback request has to say
        // localhost:8080, not localhost alone.
        const std::string suffix = ":" + std::to_string(port);
        if (Loopback()) {
            bool known = false;
            for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
                known = known || host == name + suffix || host == settings.bind + suffix;
            }
            if (!known) {
                Refuse(response, 403, "unknown host '" + host + "'");
                return false;
            }
        }
        const bool changes = request.method != "GET" && request.method != "HEAD";
        const std::string header = request.get_header_value(kTokenHeader);
        // Reads may carry the token as a query parameter because a browser cannot add a header to
        // a page load, an image or an EventSource.
        const std::string given = !header.empty() ? header : request.get_param_value("token");
        // A changing request is judged by the header alone, even on loopback; a token in its query
        // does not count. A read on loopback needs no token, having passed the Host check above.
        if ((changes || !Loopback()) && (changes ? header : given) != settings.token) {
            Refuse(response, 403,
                   changes ? "the " + std::string(kTokenHeader) + " header is missing or wrong"
                           : "the token is missing or wrong");
            return false;
        }
        if (changes) {
            const std::string origin = request.get_header_value("Origin");
            const std::string site = request.get_header_value("Sec-Fetch-Site");
            if ((!origin.empty() && origin != "http://" + host) ||
                (origin.empty() && !site.empty() && site != "same-origin")) {
                Refuse(response, 403, "cross-origin request refused");
                return false;
            }
        }
        return true;
    }

    json StateJson() {
        json presets = json::array();
        for (const Preset& preset : BuiltInPresets()) {
            presets.push_back({{"name", preset.name},
                               {"extension", preset.extension},
                               {"options", preset.options},
                               {"builtin", true}});
        }
        // Saved presets hold their extension and options as JSON text, with the name kept as the
        // store's key, so name and builtin are added here. Text that does not parse to an object
        // is skipped, so one damaged entry does not cost the page its whole state.
        for (const auto& [name, text] : store.Presets()) {
            json preset = json::parse(text, nullptr, false);
            if (preset.is_object()) {
                preset["name"] = name;
                preset["builtin"] = false;
                presets.push_back(std::move(preset));
            }
        }
        // nlohmann::json turns a braced list into an object when each element is a pair starting
        // with a string; an element of another shape would make the whole reply an array.
        return {{"media", folders.Roots()},
                {"presets", presets},
                {"extensions", kExtensions},
                {"parallel", queue.Parallel()},
                {"segments", store.Setting("segments", "0") == "1"}};
    }

    // Works in two passes: each input is resolved, named and checked first, and queueing starts
    // after the last one has passed. A refusal at any input therefore leaves none of the request's
    // jobs queued.
    void AddJobs(const httplib::Request& request, httplib::Response& response) {
        const std::optional<json> body = BodyOf(request, response);
        if (!body) {
            return;
        }
        std::string error;
        const json inputs = body->value("inputs", json());
        if (!inputs.is_array() || inputs.empty() || inputs.size() > kMostInputs) {
            return Refuse(
                response, 400,
                "inputs must be a list of 1 to " + std::to_string(kMostInputs) + " paths");
        }
        // Missing keys take these defaults, so extension falls back to mkv and throttle to 0,
        // while a missing folder becomes null and is refused below. An explicit null is not
        // replaced by the default and fails the type check.
        const json folderValue = body->value("outputFolder", json());
        const json extensionValue = body->value("extension", json("mkv"));
        const json throttleValue = body->value("throttle", json(0));
        if (!folderValue.is_string() || !extensionValue.is_string() ||
            !throttleValue.is_number_integer()) {
            return Refuse(response, 400,
                          "outputFolder and extension must be text, throttle a number");
        }
        const std::optional<std::string> folder =
            folders.Resolve(folderValue.get<std::string>(), true, &error);
        if (!folder) {
            return Refuse(response, 400, "output folder: " + error);
        }
        const std::string extension = extensionValue.get<std::string>();
        if (std::find(kExtensions.begin(), kExtensions.end(), extension) == kExtensions.end()) {
            return Refuse(response, 400, "unknown extension '" + extension + "'");
        }
        const int throttle = throttleValue.get<int>();
        if (throttle < 0 || throttle > kMostThrottleMs) {
            return Refuse(response, 400,
                          "throttle must lie in 0.." + std::to_string(kMostThrottleMs));
        }
        const std::optional<std::vector<std::string>> options =
            WordsOf(body->value("options", json()), &error);
        if (!options) {
            return Refuse(response, 400, error);
        }
        std::lock_guard lock(adding);
        std::vector<JobRow> jobs;
        for (const json& input : inputs) {
            if (!input.is_string()) {
                return Refuse(response, 400, "inputs must be paths");
            }
            const std::optional<std::string> resolved =
                folders.Resolve(input.get<std::string>(), false, &error);
            if (!resolved) {
                return Refuse(response, 400, "input: " + error);
            }
            JobRow job;
            job.input = *resolved;
            // Jobs chosen so far are passed along because the store does not know them yet. Inputs
            // /a/clip.mov and /b/clip.mov sent together thus become clip.mkv and clip-2.mkv in the
            // output folder.
            job.output = FreeOutput(store, *folder, *resolved, extension, jobs);
            job.options = *options;
            job.segments = store.Setting("segments", "0") == "1";
            job.throttle = throttle;
            // An empty string means the converter accepts the options; other text is the reason,
            // passed on to the page. The check needs the output path, so it follows FreeOutput.
            if (const std::string refused =
                    converter.CheckOptions({job.input, job.output, job.options, job.segments});
                !refused.empty()) {
                return Refuse(response, 400, refused);
            }
            jobs.push_back(std::move(job));
        }
        json ids = json::array();
        // Still under the adding lock, so another request cannot pick the same names before these
        // jobs are queued. The ids come back in the order of the inputs.
        for (JobRow& job : jobs) {
            ids.push_back(queue.Add(std::move(job)));
        }
        Reply(response, 201, {{"ids", ids}});
    }

    void Routes() {
        server.set_payload_max_length(kMostBody);
        // httplib takes ownership of the returned pool and deletes it. A feed keeps its thread
        // until it ends, so the pool must be larger than the number of pages expected to listen at
        // once.
        server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
        // Runs ahead of the routes below, so a new route is covered by Admit without further code.
        // Handled ends the request with the refusal already written; Unhandled lets routing go on.
        server.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                return Admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                : httplib::Server::HandlerResponse::Handled;
            });
        server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
            // The page receives the token here, which is how its script can send the header that
            // changing requests need, on loopback too.
            response.set_content(WithToken(std::string(kIndexHtml), settings.token),
                                 "text/html; charset=utf-8");
            // Blocks inline scripts and styles as well as foreign ones, so the page's code and
            // styling have to come from the /app.js and /style.css routes. Pictures may also be
            // data: URLs.
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; img-src 'self' data:");
        });
        server.Get("/app.js", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kAppJs), "text/javascript; charset=utf-8");
        });
        server.Get("/style.css", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kStyleCss), "text/css; charset=utf-8");
        });
        server.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
            Reply(response, 200, StateJson());
        });
        server.Get("/api/browse",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       std::string error;
                       const auto entries = folders.List(request.get_param_value("path"), &error);
                       if (!entries) {
                           return Refuse(response, 400, error);
                       }
                       json list = json::array();
                       for (const FolderEntry& entry : *entries) {
                           list.push_back({{"name", entry.name},
                                           {"path", entry.path},
                                           {"folder", entry.folder},
                                           {"bytes", entry.bytes}});
                       }
                       Reply(response, 200, {{"entries", list}});
                   });
        server.Get("/api/jobs",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       const auto number = [&request](const char* key, int64_t fallback) {
                           const std::string text = request.get_param_value(key);
                           // strtoll gives 0 for text that is not a number, so bad input is not
                           // refused but falls to the bounds below.
                           return text.empty() ? fallback : std::strtoll(text.c_str(), nullptr, 10);
                       };
                       const int64_t offset = std::max<int64_t>(0, number("offset", 0));
                       // A missing limit gives 50, limit=500 becomes 200, and limit=abc reads as 0
                       // and becomes 1. A negative offset becomes 0 in the line above.
                       const int64_t limit = std::clamp<int64_t>(number("limit", 50), 1, kMostPage);
                       Reply(response, 200, queue.Page(offset, limit));
                   });
        // httplib matches a pattern against the whole path, so this route does not swallow the
        // longer /thumb paths.
        server.Get(R"(/api/jobs/(\d+))",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       const std::optional<json> job = queue.Job(std::stoll(request.matches[1]));
                       if (!job) {
                           return Refuse(response, 404, "no such job");
                       }
                       Reply(response, 200, *job);
                   });
        server.Get(R"(/api/jobs/(\d+)/thumb/(input|output))",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       const std::optional<json> job = queue.Job(std::stoll(request.matches[1]));
                       // The job is const, and operator[] on a const json does not add a missing
                       // key but requires it to exist. Job's object must therefore carry summary,
                       // input and output even while there is no result yet.
                       if (!job || !(*job)["summary"].is_object()) {
                           return Refuse(response, 404, "no finished job");
                       }
                       // The pattern admits just input or output, and the matched word doubles as
                       // the key in the job's JSON.
                       const std::string path = (*job)[request.matches[2].str()];
                       const auto png = Thumbnail(path, (*job)["summary"].value("thumbAt", 0.0));
                       if (!png) {
                           return Refuse(response, 404, "no picture");
                       }
                       response.set_content(*png, "image/png");
                   });
        server.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-cache");
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, version = uint64_t{~0ull}](size_t, httplib::DataSink& sink) mutable {
                    if (stopping.load() || !sink.is_writable()) {
                        return false;
                    }
                    version = queue.WaitChange(version, kFeedMs);
                    // A blank line ends an event in the event-stream format. dump() without
                    // indentation stays on one line and escapes line breaks inside strings, so a
                    // single data: field is enough.
                    const std::string event = "data: " + queue.Live().dump() + "\n\n";
                    return sink.write(event.data(), event.size());
                });
        });
        server.Post("/api/jobs",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        AddJobs(request, response);
                    });
        server.Post(R"(/api/jobs/(\d+)/(pause|resume|stop|retry))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        const int64_t id = std::stoll(request.matches[1]);
                        const std::string action = request.matches[2];
                        // The pattern lets through four words, so the last branch can be nothing
                        // but retry. A word added to the pattern needs its own branch, or it would
                        // retry the job.
                        const Refusal refusal = action == "pause"    ? queue.Pause(id)
                                                : action == "resume" ? queue.Resume(id)
                                                : action == "stop"   ? queue.Stop(id)
                                                                     : queue.Retry(id);
                        if (refusal) {
                            return Refuse(response, refusal.status, refusal.reason);
                        }
                        Reply(response, 200, {{"ok", true}});
                    });
        server.Post(R"(/api/jobs/(\d+)/throttle)", [this](const httplib::Request& request,
                                                          httplib::Response& response) {
            const std::optional<json> body = BodyOf(request, response);
            if (!body) {
                return;
            }
            const json ms = body->value("ms", json());
            // A missing ms is null and fails the first test, which also keeps get<int>() from
            // throwing on text. A number written as 5.0 is a float to the parser and is refused.
            if (!ms.is_number_integer() || ms.get<int>() < 0 || ms.get<int>() > kMostThrottleMs) {
                return Refuse(response, 400,
                              "ms must be a whole number in 0.." + std::to_string(kMostThrottleMs));
            }
            if (const Refusal refusal =
                    queue.SetThrottle(std::stoll(request.matches[1]), ms.get<int>())) {
                return Refuse(response, refusal.status, refusal.reason);
            }
            Reply(response, 200, {{"ok", true}});
        });
        server.Delete(R"(/api/jobs/(\d+))", [this](const httplib::Request& request,
                                                   httplib::Response& response) {
            if (const Refusal refusal = queue.Remove(std::stoll(request.matches[1]))) {
                return Refuse(response, refusal.status, refusal.reason);
            }
            Reply(response, 200, {{"ok", true}});
        });
        server.Put("/api/settings", [this](const httplib::Request& request,
                                           httplib::Response& response) {
            const std::optional<json> body = BodyOf(request, response);
            if (!body) {
                return;
            }
            const json parallel = body->value("parallel", json());
            const json segments = body->value("segments", json());
            // Both values are checked before either is applied, so a refused request changes
            // nothing. A key that is missing or null leaves its setting as it is.
            if ((!parallel.is_null() && (!parallel.is_number_integer() || parallel.get<int>() < 1 ||
                                         parallel.get<int>() > kMostParallel)) ||
                (!segments.is_null() && !segments.is_boolean())) {
                return Refuse(response, 400,
                              "parallel must be 1.." + std::to_string(kMostParallel) +
                                  ", segments true or false");
            }
            if (!parallel.is_null()) {
                queue.SetParallel(parallel.get<int>());
            }
            if (!segments.is_null()) {
                // Stored as the text 1 or 0, the form StateJson and AddJobs compare with. AddJobs
                // reads it as it builds a job.
                store.SetSetting("segments", segments.get<bool>() ? "1" : "0");
            }
            Reply(response, 200, StateJson());
        });
        server.Post(
            "/api/presets", [this](const httplib::Request& request, httplib::Response& response) {
                const std::optional<json> body = BodyOf(request, response);
                if (!body) {
                    return;
                }
                std::string error;
                const json name = body->value("name", json());
                const json extension = body->value("extension", json());
                // The result is looked at after the name and extension, so when several fields are
                // wrong the complaint about those two comes first.
                const auto options = WordsOf(body->value("options", json()), &error);
                if (!name.is_string() || name.get<std::string>().empty() ||
                    name.get<std::string>().size() > kMostWord || !extension.is_string() ||
                    std::find(kExtensions.begin(), kExtensions.end(),
                              extension.get<std::string>()) == kExtensions.end()) {
                    return Refuse(response, 400, "a preset needs a name and a known extension");
                }
                if (!options) {
                    return Refuse(response, 400, error);
                }
                // Checked as a job would be, on a stand-in input.
                if (const std::string refused = converter.CheckOptions(
                        {"input.mkv", "output." + extension.get<std::string>(), *options, false});
                    !refused.empty()) {
                    return Refuse(response, 400, refused);
                }
                // Saves just the extension and options under the name; StateJson puts name and
                // builtin back when it lists them. A name equal to a built-in one is accepted, and
                // the list tells the two apart by builtin.
                store.SavePreset(name.get<std::string>(),
                                 json{{"extension", extension}, {"options", *options}}.dump());
                Reply(response, 200, StateJson());
            });
        // The pattern takes the rest of the path, slashes included, because a preset's name may
        // contain them. Built-in presets are not in the store, so this route does not remove them
        // from the list.
        server.Delete(R"(/api/presets/(.+))",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          if (!store.RemovePreset(request.matches[1])) {
                              return Refuse(response, 404, "no such preset");
                          }
                          Reply(response, 200, StateJson());
                      });
    }
};

WebServer::WebServer(ServerSettings settings, MediaFolders& folders, QueueStore& store,
                     Converter& converter, JobQueue& queue)
    : m_pImpl(std::make_unique<Impl>(std::move(settings), folders, store, converter, queue)) {
    m_pImpl->Routes();
}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
WebServer::~WebServer() = default;

// Returns the bound port, or -1 on failure. It must come before Serve: the listener needs the
// socket, and port is a plain int that has to be set before server threads read it. Port 0 lets
// the system choose a free one.
int WebServer::Bind() {
    Impl& impl = *m_pImpl;
    if (impl.settings.port == 0) {
        impl.port = impl.server.bind_to_any_port(impl.settings.bind);
    } else if (impl.server.bind_to_port(impl.settings.bind, impl.settings.port)) {
        impl.port = impl.settings.port;
    }
    return impl.port;
}

// Blocks the calling thread until Stop is called, so Stop has to come from elsewhere.
void WebServer::Serve() {
    m_pImpl->server.listen_after_bind();
}

void WebServer::Stop() {
    // Set before the server is stopped, because httplib waits for its worker threads on the way
    // out, and a feed would otherwise keep its thread for as long as the client stays connected.
    m_pImpl->stopping.store(true);
    m_pImpl->server.stop();
}

}  // namespace tolva_web
