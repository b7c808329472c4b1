// Outputs appear whole or not at all: two runs onto one output or one piece, an output made
// while a job runs, and symlinks placed where files are written.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"

namespace tolva_cli_test {
namespace {

class WholeOutputs : public TolvaConvert {
  protected:
    // tolva-convert with its standard output and error in NAME.out and NAME.err.
    Outcome Run(const std::vector<std::string>& arguments, const std::string& name) const {
        std::string command = Quoted(TOLVA_CONVERT);
        for (const std::string& argument : arguments) {
            command += " " + Quoted(argument);
        }
        command += " >" + Quoted(Path(name + ".out")) + " 2>" + Quoted(Path(name + ".err"));
        Outcome run;
        const int status = std::system(command.c_str());
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadAll(m_dir / (name + ".out"));
        run.err = ReadAll(m_dir / (name + ".err"));
        return run;
    }
    // Two runs at once, the second started once the first has begun writing a file named by
    // the predicate.
    template <typename Begun>
    std::pair<Outcome, Outcome> Overlapping(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second,
                                            Begun begun) const {
        Outcome a;
        std::thread run([&] { a = Run(first, "first"); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!begun() && std::chrono::steady_clock::now() < deadline) {  // deadlock guard
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const Outcome b = Run(second, "second");
        run.join();
        return {a, b};
    }
    bool Holds(const std::string& fragment) const {
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            if (entry.path().filename().string().find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(WholeOutputs, TwoRunsOntoOneNewOutputLeaveOneWholeFile) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const std::vector<std::string> job = {"testsrc:duration=3:size=160x120", Path("out.mkv"),
                                          "--throttle", "1:40"};
    const auto [first, second] = Overlapping(job, job, [this] { return Holds(".out.mkv."); });
    // Whichever ends first writes the output; the other finds it made meanwhile.
    const bool firstWon = first.status == 0;
    const Outcome& won = firstWon ? first : second;
    const Outcome& lost = firstWon ? second : first;
    EXPECT_EQ(won.status, 0) << won.err;
    EXPECT_EQ(won.out.rfind("tolva-convert: wrote " + Path("out.mkv") + " (", 0), 0u) << won.out;
    EXPECT_EQ(lost.status, 3) << lost.out;
    EXPECT_NE(lost.err.find("'" + Path("out.mkv") + "' exists (made while the job ran)"),
              std::string::npos)
        << lost.err;
    EXPECT_EQ(Probe(Path("out.mkv")).front(), "h264:90");
    EXPECT_FALSE(Holds(".out.mkv."));
}

TEST_F(WholeOutputs, AnOutputMadeWhileABatchJobRunsStays) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    std::ofstream(Path("list.txt"))
        << "testsrc:duration=2:size=160x120\tout.mkv\t--throttle 1:20\n";
    Outcome run;
    std::thread batch([&] { run = Run({"--batch", Path("list.txt")}, "batch"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Holds(".out.mkv.") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ofstream(Path("out.mkv")) << "someone else's";
    batch.join();
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.out.find(R"("status":"failed","error":"')" + Path("out.mkv") +
                           "' exists (made while the job ran)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(ReadAll(Path("out.mkv")), "someone else's");
    EXPECT_FALSE(Holds(".out.mkv."));
}

// A symlink is replaced as a link with -y and refused without, dangling or not; one at a name
// that an earlier version wrote through (the join's and the note's temporary names) is left.
TEST_F(WholeOutputs, SymlinksAreNeverWrittenThrough) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const std::string job = "testsrc:duration=1:size=160x120";
    std::ofstream(Path("victim")) << "keep";
    fs::create_symlink(Path("victim"), Path("linked.mkv"));
    fs::create_symlink(Path("nowhere"), Path("dangling.mkv"));
    EXPECT_EQ(Run({job, Path("dangling.mkv")}, "dangling").status, 2);
    EXPECT_FALSE(fs::exists(Path("nowhere")));
    EXPECT_EQ(Run({job, Path("linked.mkv")}, "linked").status, 2);
    const Outcome replaced = Run({job, Path("linked.mkv"), "-y"}, "replaced");
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_FALSE(fs::is_symlink(Path("linked.mkv")));
    EXPECT_EQ(ReadAll(Path("victim")), "keep");

    const std::vector<std::string> pieces = {job, Path("film.mkv"), "--segments", "2"};
    for (const char* name : {".film.mkv.joining", ".film.part0.mkv.first.tmp",
                             ".film.part1.mkv.first.tmp", ".film.part0.mkv.lock"}) {
        fs::create_symlink(Path("victim"), Path(name));
    }
    for (const char* piece : {"0", "1"}) {
        std::vector<std::string> task = pieces;
        task.insert(task.end(), {"--piece", piece});
        const Outcome ran = Run(task, "piece");
        ASSERT_EQ(ran.status, std::string(piece) == "0" ? 3 : 0) << ran.err;
    }
    fs::remove(Path(".film.part0.mkv.lock"));  // refused while a link stood there
    std::vector<std::string> task = pieces;
    task.insert(task.end(), {"--piece", "0"});
    ASSERT_EQ(Run(task, "piece").status, 0);
    task = pieces;
    task.push_back("--join");
    const Outcome joined = Run(task, "join");
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_FALSE(fs::is_symlink(Path("film.mkv")));
    EXPECT_EQ(ReadAll(Path("victim")), "keep");
}

// A piece belongs to one run: a second run of it is refused while the first runs, and the join
// refuses a piece that does not match its note; a note over an empty piece is not taken as
// complete.
TEST_F(WholeOutputs, APieceIsOneRunsAndTheJoinChecksItAgainstItsNote) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const std::vector<std::string> job = {"testsrc:duration=4:size=160x120", Path("film.mkv"),
                                          "--segments", "2"};
    const auto with = [&job](std::vector<std::string> extra) {
        std::vector<std::string> arguments = job;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    const auto [first, second] =
        Overlapping(with({"--piece", "1", "--throttle", "1:60"}), with({"--piece", "1"}),
                    [this] { return Holds(".film.part1.mkv.lock"); });
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.err.find("piece 1 of " + Path("film.mkv") +
                              " is being converted by another run (process "),
              std::string::npos)
        << second.err;
    ASSERT_EQ(Run(with({"--piece", "0"}), "piece").status, 0);

    // Another run's piece under the name, this run's note beside it.
    const std::string piece1 = Path(".film.part1.mkv");
    const std::string kept = ReadAll(piece1);
    std::ofstream(piece1, std::ios::trunc) << kept.substr(0, kept.size() / 2);
    Outcome joined = Run(with({"--join"}), "join");
    EXPECT_EQ(joined.status, 3);
    EXPECT_EQ(joined.err, "tolva-convert: piece 1 of " + Path("film.mkv") +
                              " does not match its note (written over by another run?): run its "
                              "task again\n");
    EXPECT_FALSE(fs::exists(Path("film.mkv")));

    std::ofstream(piece1, std::ios::trunc);  // empty, under a note
    const Outcome again = Run(with({"--piece", "1"}), "piece");
    EXPECT_EQ(again.out.find("complete already"), std::string::npos) << again.out;
    joined = Run(with({"--join"}), "join");
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(Probe(Path("film.mkv")).front(), "h264:120");
    EXPECT_FALSE(Holds(".film."));
}

}  // namespace
}  // namespace tolva_cli_test
