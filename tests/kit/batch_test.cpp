// The batch runner with a scripted job runner: the list format, the summary line, outputs
// published only when complete, resume, a failing job among others, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tolva/kit/batch.h"

namespace tolva_kit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kGuard = std::chrono::seconds(60);  // deadlock guard only

class TempFolder {
  public:
    TempFolder() {
        std::string name = (fs::temp_directory_path() / "tolva-batch-XXXXXX").string();
        m_path = mkdtemp(name.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

std::string Contents(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Every file of a folder, by name.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<BatchJob> Jobs(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<BatchJob> jobs;
    for (const std::string& name : names) {
        BatchJob job;
        job.index = static_cast<int>(jobs.size());
        job.line = job.index + 1;
        job.input = (folder / (name + ".in")).string();
        job.output = (folder / name).string();
        jobs.push_back(job);
    }
    return jobs;
}

BatchSettings Settings(int parallel, bool resume = false, bool overwrite = false) {
    BatchSettings settings;
    settings.parallel = parallel;
    settings.resume = resume;
    settings.overwrite = overwrite;
    return settings;
}

JobOutcome Ended(JobStatus status, std::string error = "") {
    JobOutcome outcome;
    outcome.status = status;
    outcome.error = std::move(error);
    return outcome;
}

// Runs a batch to its end and collects what every job ended with, by index.
std::map<int, JobOutcome> RunAll(std::vector<BatchJob> jobs, BatchSettings settings,
                                 JobRunner run) {
    std::map<int, JobOutcome> outcomes;
    Batch batch(std::move(jobs), settings, std::move(run),
                [&outcomes](const BatchJob& job, const JobOutcome& outcome) {
                    outcomes[job.index] = outcome;
                });
    batch.Wait();
    return outcomes;
}

// Writes the job's input name into its output; fails the jobs whose input contains "bad".
JobOutcome WriteName(const BatchJob& job, const std::string& part, JobControl& control) {
    control.Progress(5000);
    JobOutcome outcome;
    if (job.input.find("bad") != std::string::npos) {
        Write(part, "half");
        outcome.error = "cannot decode";
        return outcome;
    }
    Write(part, job.input);
    outcome.status = JobStatus::Done;
    return outcome;
}

TEST(BatchList, LinesBecomeJobs) {
    const std::string text =
        "# films\n"
        "a.mkv\tout/a.mp4\n"
        "\n"
        "   \t\n"
        "  # indented comment\n"
        "/abs/b c.mkv\t/abs/b c.mp4\t-crf 26\t -preset  slow\r\n"
        "c.mkv\tc.webm\t\n";
    std::vector<BatchJob> jobs;
    std::string error;
    ASSERT_TRUE(ParseBatchList(text, "/lists", &jobs, &error)) << error;
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].index, 0);
    EXPECT_EQ(jobs[0].line, 2);
    EXPECT_EQ(jobs[0].input, "/lists/a.mkv");
    EXPECT_EQ(jobs[0].output, "/lists/out/a.mp4");
    EXPECT_THAT(jobs[0].options, IsEmpty());
    EXPECT_EQ(jobs[1].index, 1);
    EXPECT_EQ(jobs[1].line, 6);
    EXPECT_EQ(jobs[1].input, "/abs/b c.mkv");
    EXPECT_EQ(jobs[1].output, "/abs/b c.mp4");
    EXPECT_THAT(jobs[1].options, ElementsAre("-crf", "26", "-preset", "slow"));
    EXPECT_EQ(jobs[2].output, "/lists/c.webm");
    EXPECT_THAT(jobs[2].options, IsEmpty());
}

TEST(BatchList, TextIsNeverInterpreted) {
    std::vector<BatchJob> jobs;
    std::string error;
    ASSERT_TRUE(
        ParseBatchList("$(rm -rf x).mkv\t~/`id`;.mp4\t-t $HOME '1 2'\n", "", &jobs, &error));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].input, "$(rm -rf x).mkv");
    EXPECT_EQ(jobs[0].output, "~/`id`;.mp4");
    EXPECT_THAT(jobs[0].options, ElementsAre("-t", "$HOME", "'1", "2'"));
}

TEST(BatchList, LinesWithoutTwoPathsAreRefused) {
    for (const char* text : {"a.mkv\n", "a.mkv b.mp4\n", "\tb.mp4\n", "a.mkv\t\t-crf 2\n",
                             "ok.mkv\tok.mp4\nbroken\n"}) {
        std::vector<BatchJob> jobs;
        std::string error;
        EXPECT_FALSE(ParseBatchList(text, "", &jobs, &error)) << text;
        EXPECT_THAT(error, ::testing::StartsWith("line ")) << text;
    }
}

TEST(BatchList, ReadTakesPathsFromTheListsFolder) {
    TempFolder folder;
    Write(folder.path() / "list.tsv", "in.mkv\tout.mp4\ngen:red\tred.mp4\n");
    std::vector<BatchJob> jobs;
    std::string error;
    // The host's own kind of input is no file, and stays as written.
    const InputIsFile isFile = [](const std::string& input) { return !input.starts_with("gen:"); };
    ASSERT_TRUE(ReadBatchList((folder.path() / "list.tsv").string(), &jobs, &error, isFile))
        << error;
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].input, (folder.path() / "in.mkv").string());
    EXPECT_EQ(jobs[0].output, (folder.path() / "out.mp4").string());
    EXPECT_EQ(jobs[1].input, "gen:red");
    EXPECT_EQ(jobs[1].output, (folder.path() / "red.mp4").string());
    EXPECT_FALSE(ReadBatchList((folder.path() / "none.tsv").string(), &jobs, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("none.tsv"));
}

TEST(BatchSummary, OneJsonObjectALine) {
    BatchJob job;
    job.index = 3;
    job.line = 7;
    job.input = "in \"x\".mkv";
    job.output = "a\\b\tc.mp4";
    JobOutcome outcome;
    outcome.error = "first\nsecond\x01";
    outcome.seconds = 1.5;
    outcome.bytes = 123456789012;
    EXPECT_EQ(SummaryLine(job, outcome),
              R"({"index":3,"line":7,"input":"in \"x\".mkv","output":"a\\b\tc.mp4",)"
              R"("status":"failed","error":"first\nsecond\u0001","seconds":1.500,)"
              R"("bytes":123456789012})");
}

TEST(Batch, AFailingJobInTheMiddleLeavesTheOthersDone) {
    TempFolder folder;
    const auto outcomes =
        RunAll(Jobs(folder.path(), {"a", "b", "bad", "d", "e"}), Settings(2), WriteName);
    ASSERT_EQ(outcomes.size(), 5u);
    for (int i : {0, 1, 3, 4}) {
        EXPECT_EQ(outcomes.at(i).status, JobStatus::Done) << i;
        EXPECT_EQ(outcomes.at(i).bytes,
                  fs::file_size(Jobs(folder.path(), {"a", "b", "bad", "d", "e"})[i].output));
    }
    EXPECT_EQ(outcomes.at(2).status, JobStatus::Failed);
    EXPECT_EQ(outcomes.at(2).error, "cannot decode");
    // Nothing of the failed job under any name, and no temporary file left.
    EXPECT_THAT(Names(folder.path()), ElementsAre("a", "b", "d", "e"));
    EXPECT_EQ(Contents(folder.path() / "d"), (folder.path() / "d.in").string());
}

TEST(Batch, OutputsAppearOnlyWhenComplete) {
    TempFolder folder;
    const mode_t previous = umask(027);
    RunAll(Jobs(folder.path(), {"a.mp4"}), {},
           [&folder](const BatchJob& job, const std::string& part, JobControl&) {
               // While the job runs, its output exists under a temporary name beside the final
               // one, and the final name does not exist.
               EXPECT_EQ(fs::path(part).parent_path(), folder.path());
               EXPECT_THAT(fs::path(part).filename().string(),
                           ::testing::MatchesRegex("\\.a\\.mp4\\.[A-Za-z0-9]{6}\\.part"));
               EXPECT_FALSE(fs::exists(job.output));
               Write(part, "complete");
               return Ended(JobStatus::Done);
           });
    umask(previous);
    EXPECT_EQ(Contents(folder.path() / "a.mp4"), "complete");
    EXPECT_THAT(Names(folder.path()), ElementsAre("a.mp4"));
    // Made as any file is, not private to its owner.
    EXPECT_EQ(fs::status(folder.path() / "a.mp4").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(Batch, ResumeSkipsCompleteOutputsAndClearsLeftovers) {
    TempFolder folder;
    Write(folder.path() / "a", "from before");
    Write(folder.path() / ".b.Qx7Zk2.part", "killed half way");
    Write(folder.path() / ".bb.Qx7Zk2.part", "another output's");
    const auto outcomes = RunAll(Jobs(folder.path(), {"a", "b"}), Settings(1, true), WriteName);
    EXPECT_EQ(outcomes.at(0).status, JobStatus::Skipped);
    EXPECT_EQ(outcomes.at(0).bytes, std::string("from before").size());
    EXPECT_EQ(Contents(folder.path() / "a"), "from before");
    EXPECT_EQ(outcomes.at(1).status, JobStatus::Done);
    EXPECT_THAT(Names(folder.path()), ElementsAre(".bb.Qx7Zk2.part", "a", "b"));
}

TEST(Batch, AnExistingOutputIsReplacedOnlyWhenAsked) {
    TempFolder folder;
    Write(folder.path() / "a", "old");
    auto outcomes = RunAll(Jobs(folder.path(), {"a"}), {}, WriteName);
    EXPECT_EQ(outcomes.at(0).status, JobStatus::Failed);
    EXPECT_THAT(outcomes.at(0).error, ::testing::HasSubstr("exists"));
    EXPECT_EQ(Contents(folder.path() / "a"), "old");
    outcomes = RunAll(Jobs(folder.path(), {"a"}), Settings(1, false, true), WriteName);
    EXPECT_EQ(outcomes.at(0).status, JobStatus::Done);
    EXPECT_EQ(Contents(folder.path() / "a"), (folder.path() / "a.in").string());
}

TEST(Batch, OutputsThatCannotBeMadeFailTheirJobOnly) {
    TempFolder folder;
    fs::create_directory(folder.path() / "sub");
    std::vector<BatchJob> jobs = Jobs(folder.path(), {"sub", "missing/x", "ok"});
    Write(folder.path() / "same", "input");
    jobs.push_back(jobs[2]);
    jobs.back().index = 3;
    jobs.back().input = jobs.back().output = (folder.path() / "same").string();
    const auto outcomes = RunAll(jobs, Settings(1, false, true), WriteName);
    EXPECT_THAT(outcomes.at(0).error, ::testing::HasSubstr("is a folder"));
    EXPECT_THAT(outcomes.at(1).error, ::testing::HasSubstr("cannot write into"));
    EXPECT_EQ(outcomes.at(2).status, JobStatus::Done);
    EXPECT_EQ(outcomes.at(3).error, "the output would overwrite the input");
    EXPECT_EQ(Contents(folder.path() / "same"), "input");
}

TEST(Batch, RunsAtMostParallelJobsAtATimeAndAllOfThem) {
    TempFolder folder;
    std::mutex mutex;
    int running = 0;
    int most = 0;
    const std::vector<std::string> names = {"1", "2", "3", "4", "5", "6", "7"};
    const auto outcomes =
        RunAll(Jobs(folder.path(), names), Settings(3),
               [&](const BatchJob& job, const std::string& part, JobControl& control) {
                   {
                       std::lock_guard lock(mutex);
                       most = std::max(most, ++running);
                   }
                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                   {
                       std::lock_guard lock(mutex);
                       --running;
                   }
                   return WriteName(job, part, control);
               });
    EXPECT_EQ(outcomes.size(), names.size());
    EXPECT_LE(most, 3);
    EXPECT_GE(most, 1);
}

TEST(Batch, StopEndsTheRunningJobsAndStartsNoMore) {
    TempFolder folder;
    std::atomic<int> started{0};
    std::map<int, JobOutcome> outcomes;
    {
        Batch batch(
            Jobs(folder.path(), {"a", "b", "c", "d"}), Settings(2),
            [&started](const BatchJob&, const std::string& part, JobControl& control) {
                ++started;
                Write(part, "half");
                const auto deadline = std::chrono::steady_clock::now() + kGuard;
                while (!control.Stopping() && std::chrono::steady_clock::now() < deadline) {
                    control.Progress(2500);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return Ended(JobStatus::Stopped, "stopped");
            },
            [&outcomes](const BatchJob& job, const JobOutcome& outcome) {
                outcomes[job.index] = outcome;
            });
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (batch.Progress().running < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const BatchProgress progress = batch.Progress();
        EXPECT_EQ(progress.total, 4);
        EXPECT_EQ(progress.running, 2);
        EXPECT_FALSE(batch.Finished());
        batch.Stop();
        batch.Wait();
        EXPECT_TRUE(batch.Finished());
        EXPECT_EQ(batch.Progress().failed, 2);
        EXPECT_EQ(batch.Progress().running, 0);
    }
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_THAT(Names(folder.path()), IsEmpty());
}

TEST(Batch, ProgressCountsEveryJobOnce) {
    TempFolder folder;
    std::vector<BatchJob> jobs = Jobs(folder.path(), {"a", "bad", "c", "d"});
    Write(folder.path() / "d", "done before");
    Batch batch(std::move(jobs), Settings(2, true), WriteName, nullptr);
    batch.Wait();
    const BatchProgress progress = batch.Progress();
    EXPECT_EQ(progress.total, 4);
    EXPECT_EQ(progress.done, 2);
    EXPECT_EQ(progress.skipped, 1);
    EXPECT_EQ(progress.failed, 1);
    EXPECT_EQ(progress.running, 0);
    EXPECT_DOUBLE_EQ(progress.fraction, 1.0);
}

}  // namespace
}  // namespace tolva_kit
