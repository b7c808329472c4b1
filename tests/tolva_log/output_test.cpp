// The file/stderr destination is fixed at a process's first log call, so each case runs the
// writer fixture (log_writer.cpp) in a child process with its own environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; RunWriter copies the child's environment from
// it.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The -1 stays when the spawn fails, and no real exit code can equal it.
struct Child {
    int exit_code = -1;
    pid_t pid = 0;
};

// Runs the writer with the TOLVA_LOG_* variables of `settings` only; stderr goes to a file.
Child RunWriter(const std::vector<std::string>& args, const std::vector<std::string>& settings,
                const fs::path& stderr_file) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // Drops inherited TOLVA_LOG_ settings, so those of the shell running the tests cannot
        // change where the child writes.
        if (std::strncmp(*e, "TOLVA_LOG_", 10) != 0) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    // envp points into the strings of env, so env must be complete by now; adding to it later
    // could move them and leave the pointers dangling. The same holds for argv and argv_text
    // below.
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {TOLVA_LOG_WRITER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file at each start, so a test that runs several children with one path
    // sees only the latest output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child child;
    const int error =
        posix_spawn(&child.pid, TOLVA_LOG_WRITER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(error);
        return child;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means trying again.
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as in a shell, 128 plus its number: an abort, signal 6, gives
    // 134. A crash therefore never looks like exit code 0.
    child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return child;
}

std::string ReadFile(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so callers that expect content must
    // check for it themselves.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whole lines; a final line without its '\n' would be a torn write, so it fails the test.
std::vector<std::string> ReadLines(const fs::path& path) {
    const std::string text = ReadFile(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // start ends up one past the last '\n'. For "a\nb\n" that is 4, the size of the text, and the
    // check below passes; for "a\nb" it stays at 2 and the check fails. An empty file gives no
    // lines and passes.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "unterminated last line in " << path;
    return lines;
}

struct Parsed {
    std::string stamp;
    long thread = 0;
    std::string text;
};

// "2024-05-01T12:34:56.789+02:00 [1234] text"
std::optional<Parsed> ParseLine(const std::string& line) {
    // In the shape, d stands for any digit and + for either sign of the zone offset; other
    // characters must match exactly. Its length is 31: 29 for the stamp, then a space and the
    // bracket.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd [";
    if (line.size() < kShape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = line[i];
        const bool ok = kShape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                        : kShape[i] == '+' ? c == '+' || c == '-'
                                           : c == kShape[i];
        if (!ok) {
            return std::nullopt;
        }
    }
    // The search starts after the opening bracket and takes the first match, so "] " within the
    // message does no harm. A match right at the start means empty brackets, which is refused.
    const std::size_t close = line.find("] ", kShape.size());
    if (close == std::string::npos || close == kShape.size()) {
        return std::nullopt;
    }
    Parsed parsed;
    parsed.stamp = line.substr(0, 29);
    for (std::size_t i = kShape.size(); i < close; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
            return std::nullopt;
        }
        // Builds the number digit by digit: 1234 grows as 1, 12, 123, 1234.
        parsed.thread = parsed.thread * 10 + (line[i] - '0');
    }
    parsed.text = line.substr(close + 2);
    return parsed;
}

// Same order as the writer's Samples(), with the trailing newlines gone. The last entry is the
// empty string it logs; its null call adds no line.
const std::vector<std::string> kSampleTexts = {
    "plain", "crlf 7", "two newlines", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "",
};

// Checks that `lines` end with the writer's samples, decorated with the child's main thread.
void ExpectSamples(const std::vector<std::string>& lines, pid_t pid) {
    ASSERT_GE(lines.size(), kSampleTexts.size());
    // Counts back from the end, so callers may have other lines ahead of the samples. The check
    // above must come first, or the unsigned subtraction would wrap.
    const std::size_t first = lines.size() - kSampleTexts.size();
    for (std::size_t i = 0; i < kSampleTexts.size(); ++i) {
        const std::optional<Parsed> parsed = ParseLine(lines[first + i]);
        ASSERT_TRUE(parsed) << "undecorated: " << lines[first + i];
        EXPECT_EQ(parsed->text, kSampleTexts[i]);
        EXPECT_EQ(parsed->thread, pid);  // the kernel thread id; the main thread's is the pid
    }
}

class TolvaLogOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
        // the path of the new directory.
        std::string pattern = (fs::path(::testing::TempDir()) / "tolva_log_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

TEST_F(TolvaLogOutput, FileGetsDecoratedTrimmedUtf8LinesAppended) {
    const fs::path log = m_dir / "tolva.log";
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // child starts.
    std::ofstream(log) << "earlier line\n";
    const Child child = RunWriter({"samples"}, {"TOLVA_LOG_FILE=" + log.string()}, m_dir / "err");
    ASSERT_EQ(child.exit_code, 0) << ReadFile(m_dir / "err");
    const std::vector<std::string> lines = ReadLines(log);
    // Six lines, the earlier one and five samples, show that the library appends to an existing
    // file and does not truncate it.
    ASSERT_EQ(lines.size(), 1 + kSampleTexts.size());
    EXPECT_EQ(lines[0], "earlier line");
    ExpectSamples(lines, child.pid);
    EXPECT_EQ(ReadFile(m_dir / "err"), "");
}

TEST_F(TolvaLogOutput, StandardErrorUnlessAFileCanBeOpened) {
    const std::string missing = (m_dir / "no such dir" / "tolva.log").string();
    // An empty file name counts as no file, and QUIET=0 as not quiet. The last path lies in a
    // directory that does not exist, so opening it fails.
    const std::vector<std::vector<std::string>> settings = {
        {},
        {"TOLVA_LOG_FILE="},
        {"TOLVA_LOG_QUIET=0"},
        {"TOLVA_LOG_FILE=" + missing},
    };
    for (const std::vector<std::string>& setting : settings) {
        SCOPED_TRACE(setting.empty() ? "no settings" : setting.front());
        const Child child = RunWriter({"samples"}, setting, m_dir / "err");
        ASSERT_EQ(child.exit_code, 0);
        const std::vector<std::string> lines = ReadLines(m_dir / "err");
        ExpectSamples(lines, child.pid);
        // A file that cannot be opened is reported once, first, and the rest is the samples.
        const bool unopenable = !setting.empty() && setting.front().ends_with(missing);
        ASSERT_EQ(lines.size(), kSampleTexts.size() + (unopenable ? 1 : 0));
        if (unopenable) {
            EXPECT_NE(lines[0].find(missing), std::string::npos) << lines[0];
        }
    }
    // The failed open must not have created the missing directory or the file.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(TolvaLogOutput, QuietDiscardsButTheSinkStillHearsEverything) {
    const fs::path log = m_dir / "tolva.log";
    // Exit code 0 means the sink counted every sample line.
    const Child child = RunWriter(
        {"samples"}, {"TOLVA_LOG_QUIET=1", "TOLVA_LOG_FILE=" + log.string()}, m_dir / "err");
    EXPECT_EQ(child.exit_code, 0);
    // With both variables set, quiet wins: the log file is not even created.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(ReadFile(m_dir / "err"), "");
}

TEST_F(TolvaLogOutput, ConcurrentLinesStayWholeAndInOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    const fs::path log = m_dir / "tolva.log";
    const Child child = RunWriter({"threads", std::to_string(kThreads), std::to_string(kLines)},
                                  {"TOLVA_LOG_FILE=" + log.string()}, m_dir / "err");
    ASSERT_EQ(child.exit_code, 0) << ReadFile(m_dir / "err");
    const std::vector<std::string> lines = ReadLines(log);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));

    std::vector<int> next(kThreads, 0);
    std::map<int, long> thread_ids;  // writer index -> thread id in the decoration
    std::string previous_stamp;
    for (const std::string& line : lines) {
        const std::optional<Parsed> parsed = ParseLine(line);
        ASSERT_TRUE(parsed) << line.substr(0, 80);
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(parsed->text.c_str(), "thread %d line %d ", &t, &i), 2);
        // Must come before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const std::string expected = "thread " + std::to_string(t) + " line " +
                                     std::to_string(next[static_cast<std::size_t>(t)]++) + " " +
                                     std::string(1500, static_cast<char>('a' + t));
        ASSERT_EQ(parsed->text, expected);
        // emplace inserts only the first time a writer is seen; after that it returns the stored
        // entry, whose id the line must match.
        const auto [it, added] = thread_ids.emplace(t, parsed->thread);
        EXPECT_EQ(it->second, parsed->thread) << "writer " << t << " changed thread id";
        // Stamped under the lock: the file reads in time order (same zone, so text order).
        EXPECT_GE(parsed->stamp, previous_stamp);
        previous_stamp = parsed->stamp;
    }
    // Turns the map round: two writers logged under the same id would fall together here and leave
    // fewer than eight entries.
    std::map<long, int> distinct;
    for (const auto& [t, id] : thread_ids) {
        ++distinct[id];
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
