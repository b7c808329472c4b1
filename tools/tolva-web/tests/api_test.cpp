// The API of tolva-web against the server itself, started on loopback with a media folder of
// short files made with ffmpeg.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

// Starts the real server program for each test, on a free port with fresh folders, and talks to it
// over HTTP. MakeClip builds the inputs, Server owns the process and learns port and token from
// its output, and the WebApi fixture joins both with a client and short helpers. Jobs run in the
// background, so the tests poll with Eventually for a state instead of counting on timing. Start
// can be called again after Kill to bring up a second server on the same state.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs a program to its end and gives its exit status, or -1 when it could not be started or was
// ended by a signal. The arguments are taken by value because argv needs writable strings. The
// PATH is not searched, so the first one must be a path.
int Run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one video and one audio stream at 25 frames a second, so 12 seconds are 300 frames.
// ASSERT_EQ leaves only this function on failure; the calling test goes on.
void MakeClip(const fs::path& path, int seconds) {
    ASSERT_EQ(Run({TOLVA_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=160x120:rate=25:duration=" + std::to_string(seconds), "-f",
                   "lavfi", "-i", "sine=duration=" + std::to_string(seconds), "-shortest", "-c:v",
                   "libx264", "-c:a", "aac", path.string()}),
              0);
}

// Waits up to a generous guard for done() to hold.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds guard = 60s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// Owns one server process from its start to its end. The constructor returns once the token line
// has been read, which the server prints after binding its port, so connections are accepted from
// then on or wait in the socket's queue. The destructor asks for an orderly stop and waits for it,
// so the state folder is free afterwards.
class Server {
  public:
    Server(const fs::path& media, const fs::path& state) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> arguments = {
            TOLVA_WEB, "--media", media.string(), "--state", state.string(), "--port", "0"};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, TOLVA_WEB, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[256];
        while (fgets(line, sizeof line, out) != nullptr) {
            int port = 0;
            char token[64];
            if (std::sscanf(line, "tolva-web: open http://127.0.0.1:%d/", &port) == 1) {
                m_nPort = port;
            } else if (std::sscanf(line, "tolva-web: token %63s", token) == 1) {
                m_token = token;
                break;
            }
        }
        fclose(out);
    }
    ~Server() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void Kill() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }
    int Port() const { return m_nPort; }
    const std::string& Token() const { return m_token; }

  private:
    pid_t m_pid = 0;
    int m_nPort = 0;
    std::string m_token;
};

class WebApi : public ::testing::Test {
  protected:
    // The process id and the test's name make the folder unique, so tests may run side by side.
    // What an earlier run with the same name left behind is removed first.
    void SetUp() override {
        m_root = fs::temp_directory_path() /
                 ("tolva_web_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "media" / "out");
        fs::create_directories(m_root / "elsewhere");
        MakeClip(m_root / "media" / "short.mkv", 2);
        MakeClip(m_root / "media" / "long.mkv", 12);
        Start();
    }
    void TearDown() override {
        // The server has to be gone before its folders are deleted, or it could still write into
        // them.
        m_pServer.reset();
        fs::remove_all(m_root);
    }
    void Start() {
        // The new server is built before the old one is destroyed, so a restart within a test must
        // call Kill first; otherwise two servers would share one state folder for a while. If the
        // server ended without printing its port, the port is still 0 and the check below reports
        // it.
        m_pServer = std::make_unique<Server>(m_root / "media", m_root / "state");
        ASSERT_GT(m_pServer->Port(), 0);
        m_pClient = std::make_unique<httplib::Client>("127.0.0.1", m_pServer->Port());
    }
    httplib::Headers Headers() const { return {{"X-Tolva-Token", m_pServer->Token()}}; }
    json Get(const std::string& path) {
        // Sent without the token, which the server does not ask for when a loopback client only
        // reads. No answer gives a null value.
        const auto answer = m_pClient->Get(path.c_str());
        return answer ? json::parse(answer->body, nullptr, false) : json();
    }
    int Post(const std::string& path, const json& body, json* reply = nullptr) {
        const auto answer =
            m_pClient->Post(path.c_str(), Headers(), body.dump(), "application/json");
        if (answer && reply != nullptr) {
            *reply = json::parse(answer->body, nullptr, false);
        }
        // -1 stands for no answer at all, so it differs from every HTTP status a test expects.
        return answer ? answer->status : -1;
    }
    int64_t Add(const std::string& name, int throttle = 0) {
        json reply;
        // ASSERT_EQ cannot be used in a function that returns a value, hence EXPECT_EQ; the reply
        // is printed so that a refusal shows its reason.
        EXPECT_EQ(Post("/api/jobs",
                       {{"inputs", {(m_root / "media" / name).string()}},
                        {"outputFolder", (m_root / "media" / "out").string()},
                        {"extension", "mkv"},
                        {"options", {"-crf", "35"}},
                        {"throttle", throttle}},
                       &reply),
                  201)
            << reply.dump();
        return reply["ids"][0].get<int64_t>();
    }
    json Job(int64_t id) { return Get("/api/jobs/" + std::to_string(id)); }
    std::string State(int64_t id) { return Job(id).value("state", ""); }
    // A .part file is the unfinished output of a conversion; the tests use this to see that a stop
    // or a restart cleans up.
    bool PartFiles() {
        for (const auto& entry : fs::directory_iterator(m_root / "media" / "out")) {
            if (entry.path().extension() == ".part") {
                return true;
            }
        }
        return false;
    }

    fs::path m_root;
    std::unique_ptr<Server> m_pServer;
    std::unique_ptr<httplib::Client> m_pClient;
};

TEST_F(WebApi, AddedJobsRunToTheirEndAndAreListedWithTheirSummary) {
    const int64_t first = Add("short.mkv");
    const int64_t second = Add("short.mkv");
    ASSERT_TRUE(Eventually([&] { return State(first) == "done" && State(second) == "done"; }));
    const json list = Get("/api/jobs?offset=0&limit=10");
    EXPECT_EQ(list["total"], 2);
    EXPECT_EQ(list["jobs"][0]["progress"], 1.0);
    // A second job of the same input gets a name of its own.
    EXPECT_EQ(Job(first)["output"], (m_root / "media" / "out" / "short.mkv").string());
    EXPECT_EQ(Job(second)["output"], (m_root / "media" / "out" / "short-2.mkv").string());
    const json summary = Job(first)["summary"];
    // The two streams are the picture and the tone that MakeClip put in.
    EXPECT_EQ(summary["output"]["streams"].size(), 2u);
    EXPECT_FALSE(summary["kbps"].empty());
    const auto thumb =
        m_pClient->Get(("/api/jobs/" + std::to_string(first) + "/thumb/output").c_str());
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/png");
}

TEST_F(WebApi, IdenticalJobsOfOneServerWriteIdenticalVideo) {
    // 4:4:4 pictures at 320x240 take libx264's AVX-512 code where the CPU has it, whose output
    // depended on what earlier jobs of the process had left in the heap (one job in ten or so).
    const fs::path input = m_root / "media" / "in444.mkv";
    // The leading :: is needed, since inside a fixture plain Run would find the member function of
    // testing::Test.
    ASSERT_EQ(::Run({TOLVA_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2",
                     "-c:v", "libx264", "-pix_fmt", "yuv444p", input.string()}),
              0);
    // At one bad job in ten, a run of 40 would miss the fault with a chance of about 0.9^40, or
    // 1.5 percent; 10 jobs would miss it about every third time.
    constexpr int kJobs = 40;
    // Side by side, as a batch's jobs run: ended conversions are freed while others encode.
    const auto parallel =
        m_pClient->Put("/api/settings", Headers(), R"({"parallel":2})", "application/json");
    ASSERT_TRUE(parallel && parallel->status == 200);
    json reply;
    ASSERT_EQ(Post("/api/jobs",
                   {{"inputs", std::vector<std::string>(kJobs, input.string())},
                    {"outputFolder", (m_root / "media" / "out").string()},
                    {"extension", "mkv"},
                    {"options", {"-threads", "1"}}},
                   &reply),
              201)
        << reply.dump();
    ASSERT_EQ(reply["ids"].size(), static_cast<size_t>(kJobs));
    const auto ended = [&] {
        // The limit is above the number of jobs, so the page holds all of them and none can be
        // waiting unseen on a later page.
        const json page = Get("/api/jobs?offset=0&limit=" + std::to_string(kJobs + 2));
        for (const json& job : page["jobs"]) {
            // A failed job counts as ended too, so the test does not sit out the 240 seconds; the
            // check for "done" further down reports it.
            if (job["name"] == "in444.mkv" &&
                (job["state"] == "queued" || job["state"] == "running")) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(Eventually(ended, 240s));
    // Copies the video packets unchanged into FFmpeg's md5 output, so the hash covers the encoded
    // video and not the container around it, which may differ between files. Each call overwrites
    // the same hash file.
    const auto videoHash = [&](const json& id) {
        const fs::path hash = m_root / "hash.md5";
        EXPECT_EQ(::Run({TOLVA_FFMPEG, "-v", "error", "-y", "-i", Job(id.get<int64_t>())["output"],
                         "-map", "0:v", "-c", "copy", "-f", "md5", hash.string()}),
                  0);
        std::ifstream in(hash);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string first = videoHash(reply["ids"][0]);
    // Without this check, hashes that all came out empty would compare as equal and the test would
    // pass on nothing.
    ASSERT_EQ(first.rfind("MD5=", 0), 0u) << first;
    for (const json& id : reply["ids"]) {
        EXPECT_EQ(State(id.get<int64_t>()), "done");
        EXPECT_EQ(videoHash(id), first) << "job " << id;
    }
}

TEST_F(WebApi, PauseHoldsProgressResumeGoesOnThrottleAndStopAct) {
    // 300 frames with 40 ms after each take at least 12 seconds, which leaves time to pause,
    // resume and stop before the job ends by itself.
    const int64_t id = Add("long.mkv", 40);
    // Being in the running state is not enough: the test waits until the job reports that it can
    // be steered, as the pause must reach a conversion under way.
    ASSERT_TRUE(Eventually([&] { return Job(id).value("steerable", -1) == 1; }));
    const std::string path = "/api/jobs/" + std::to_string(id);
    ASSERT_EQ(Post(path + "/pause", json::object()), 200);
    std::this_thread::sleep_for(500ms);  // frames read before the pause settle
    const double held = Job(id)["progress"];
    std::this_thread::sleep_for(1500ms);
    // An exact comparison is right here: a paused job must not move by even one frame.
    EXPECT_EQ(Job(id)["progress"], held);
    EXPECT_EQ(State(id), "paused");
    ASSERT_EQ(Post(path + "/resume", json::object()), 200);
    EXPECT_TRUE(Eventually([&] { return Job(id)["progress"].get<double>() > held; }));
    // The job is running again, so a second resume conflicts with its state.
    EXPECT_EQ(Post(path + "/resume", json::object()), 409);
    ASSERT_EQ(Post(path + "/throttle", {{"ms", 100}}), 200);
    EXPECT_EQ(Job(id)["throttle"], 100);
    ASSERT_EQ(Post(path + "/stop", json::object()), 200);
    ASSERT_TRUE(Eventually([&] { return State(id) == "stopped"; }));
    EXPECT_FALSE(fs::exists(m_root / "media" / "out" / "long.mkv"));
    EXPECT_FALSE(PartFiles());
    // The throttle is taken off while the job is stopped, so that the retry runs at full speed;
    // this also shows that a job that is not running accepts the change.
    ASSERT_EQ(Post(path + "/throttle", {{"ms", 0}}), 200);
    ASSERT_EQ(Post(path + "/retry", json::object()), 200);
    EXPECT_TRUE(Eventually([&] { return State(id) == "done"; }));
}

TEST_F(WebApi, AKilledServerLosesNothingAndTheQueueGoesOn) {
    const int64_t running = Add("long.mkv", 40);
    const int64_t waiting = Add("short.mkv");
    // Progress above 0.05 means about 15 of the 300 frames, so the kill surely hits a job in the
    // middle of its work.
    ASSERT_TRUE(Eventually([&] { return Job(running)["progress"].get<double>() > 0.05; }));
    m_pServer->Kill();
    // Only a temporary file stands in the output folder.
    EXPECT_FALSE(fs::exists(m_root / "media" / "out" / "long.mkv"));
    // Opens the same state folder again. QueueStore::Open finds the first job still marked as
    // running and puts it back in the queue with progress 0, so it is converted from the start.
    Start();
    EXPECT_EQ(Get("/api/jobs")["total"], 2);
    ASSERT_EQ(Post("/api/jobs/" + std::to_string(running) + "/throttle", {{"ms", 0}}), 200);
    EXPECT_TRUE(Eventually([&] { return State(running) == "done" && State(waiting) == "done"; }));
    // The unfinished file of the killed run must be gone as well, not only that of the new one.
    EXPECT_FALSE(PartFiles());
}

TEST_F(WebApi, PathsOutsideTheMediaFoldersAreRefused) {
    fs::create_symlink(m_root / "elsewhere", m_root / "media" / "away");
    // The file really exists, so the cases that reach it are refused for where it lies and not
    // because it is missing.
    MakeClip(m_root / "elsewhere" / "secret.mkv", 1);
    const std::string media = (m_root / "media").string();
    const std::string out = media + "/out";
    // In order: a ".." part, a plain path outside, a file behind a link that leaves the folder, a
    // relative path, an output folder outside, an output folder behind the link, and a missing
    // file. The third begins with the media folder as text, but resolves to elsewhere/secret.mkv,
    // so only a test made after following links refuses it.
    const struct {
        std::string input;
        std::string folder;
    } cases[] = {
        {media + "/../elsewhere/secret.mkv", out},
        {(m_root / "elsewhere" / "secret.mkv").string(), out},
        {media + "/away/secret.mkv", out},
        {"short.mkv", out},
        {media + "/short.mkv", (m_root / "elsewhere").string()},
        {media + "/short.mkv", media + "/away"},
        {media + "/missing.mkv", out},
    };
    for (const auto& test : cases) {
        json reply;
        EXPECT_EQ(
            Post("/api/jobs", {{"inputs", {test.input}}, {"outputFolder", test.folder}}, &reply),
            400)
            << test.input << " -> " << test.folder;
        EXPECT_TRUE(reply.contains("error"));
    }
    const auto browse = m_pClient->Get(("/api/browse?path=" + media + "/away").c_str());
    ASSERT_TRUE(browse);
    EXPECT_EQ(browse->status, 400);
    // None of the refused requests may have left a job behind.
    EXPECT_EQ(Get("/api/jobs")["total"], 0);
}

TEST_F(WebApi, RequestsWithoutTokenFromAnotherOriginOrHostAreRefused) {
    const std::string body = R"({"parallel":2})";
    // No token, a wrong token, and the right token with a foreign Origin or a cross-site mark must
    // all fail. The last case sends the same body with the right token and the server's own origin
    // and passes, which shows that the refusals come from the headers alone.
    const struct {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{}, 403},
        {{{"X-Tolva-Token", "wrong"}}, 403},
        {{{"X-Tolva-Token", m_pServer->Token()}, {"Origin", "http://evil.example"}}, 403},
        {{{"X-Tolva-Token", m_pServer->Token()}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"X-Tolva-Token", m_pServer->Token()},
          {"Origin", "http://127.0.0.1:" + std::to_string(m_pServer->Port())}},
         200},
    };
    for (const auto& test : cases) {
        const auto answer = m_pClient->Put("/api/settings", test.headers, body, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, test.status);
    }
    // A name of another site that resolves to this machine (DNS rebinding) reads nothing.
    const auto rebound = m_pClient->Get("/", {{"Host", "evil.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    // The refusal itself must not give the token away either.
    EXPECT_EQ(rebound->body.find(m_pServer->Token()), std::string::npos);
}

TEST_F(WebApi, BadBodiesAnswer400WithTheReason) {
    const std::string input = (m_root / "media" / "short.mkv").string();
    const std::string out = (m_root / "media" / "out").string();
    // Each reason is only a part of the expected message, so the wording may change as long as it
    // names the culprit. The throttle case addresses job 1, which does not exist here: the body
    // has to be judged before the job is looked up.
    const struct {
        std::string path;
        std::string body;
        std::string reason;
    } cases[] = {
        {"/api/jobs", "{not json", "not JSON"},
        {"/api/jobs", "[1,2]", "not a JSON object"},
        {"/api/jobs", R"({"inputs":[]})", "inputs"},
        {"/api/jobs",
         json{{"inputs", {input}}, {"outputFolder", out}, {"options", {"-crf", "x"}}}.dump(),
         "-crf"},
        {"/api/jobs",
         json{{"inputs", {input}}, {"outputFolder", out}, {"options", "-crf 20"}}.dump(),
         "options"},
        {"/api/jobs", json{{"inputs", {input}}, {"outputFolder", out}, {"extension", "exe"}}.dump(),
         "extension"},
        {"/api/jobs/1/throttle", R"({"ms":-5})", "ms"},
        {"/api/presets", R"({"name":"x","extension":"mkv","options":["--bogus"]})", "bogus"},
    };
    for (const auto& test : cases) {
        const auto answer =
            m_pClient->Post(test.path.c_str(), Headers(), test.body, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << test.body;
        EXPECT_NE(answer->body.find(test.reason), std::string::npos) << answer->body;
    }
    // 1,048,576 spaces are over the server's limit for a body, so the answer is about the size
    // (413) and not about the JSON (400).
    const auto huge =
        m_pClient->Post("/api/jobs", Headers(), std::string(1 << 20, ' '), "application/json");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);
}

}  // namespace
