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
#include "tolva/kit/shown_name.h"

namespace tolva_kit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kGuard = std::chrono::seconds(60);  // deadlock guard only

// Gives a test a folder of its own and deletes it with its contents at the end of scope. Tests
// declare it before any Batch, so the batch is destroyed first and the folder outlives it.
class TempFolder {
  public:
    TempFolder() {
        std::string name = (fs::temp_directory_path() / "tolva-batch-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // literal. It returns that same buffer, which is copied into m_path before name goes away.
        m_path = mkdtemp(name.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        // The overload with an error code is used so that a failed removal is dropped instead of
        // thrown out of a destructor.
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// A file that cannot be opened reads as an empty string, so comparing the result with some
// expected text also proves that the file exists.
std::string Contents(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text has left its buffer before a job runner returns and the file's size is looked at.
void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Every file of a folder, by name.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no set order, and ElementsAre compares by position.
    // Names starting with a dot are listed too, so a forgotten temporary file shows up in these
    // checks.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<BatchJob> Jobs(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<BatchJob> jobs;
    for (const std::string& name : names) {
        BatchJob job;
        // Taken before the push, so index equals the job's position in the vector, which the tests
        // use to look up outcomes.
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
    // Declared before the batch because the callback holds a reference to it: locals are destroyed
    // in reverse order, so the map outlives the batch. It is read only after Wait returns. A
    // second report for one index would replace the first, so the map's size counts distinct jobs
    // and not calls.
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
    // The highest progress this runner ever reports, whether the job succeeds or fails. A finished
    // batch must still show a fraction of 1.0.
    control.Progress(5000);
    JobOutcome outcome;
    if (job.input.find("bad") != std::string::npos) {
        // Leaves a partial file behind on purpose, so that a test can check that a failed job's
        // temporary output is removed.
        Write(part, "half");
        // The status is not set here: a fresh JobOutcome is expected to count as failed until a
        // runner says otherwise.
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
    // A relative path is joined to the folder given as the second argument, while the absolute
    // paths of the next job stay as they are.
    EXPECT_EQ(jobs[0].input, "/lists/a.mkv");
    EXPECT_EQ(jobs[0].output, "/lists/out/a.mp4");
    EXPECT_THAT(jobs[0].options, IsEmpty());
    EXPECT_EQ(jobs[1].index, 1);
    EXPECT_EQ(jobs[1].line, 6);
    EXPECT_EQ(jobs[1].input, "/abs/b c.mkv");
    EXPECT_EQ(jobs[1].output, "/abs/b c.mp4");
    // Everything after the second tab is options, split at tabs and at runs of spaces alike. The
    // carriage return before the line's end must not stick to "slow".
    EXPECT_THAT(jobs[1].options, ElementsAre("-crf", "26", "-preset", "slow"));
    EXPECT_EQ(jobs[2].output, "/lists/c.webm");
    // The third line ends in a tab, so its options field is present but empty. That must give no
    // options, not one empty option.
    EXPECT_THAT(jobs[2].options, IsEmpty());
}

TEST(BatchList, TextIsNeverInterpreted) {
    std::vector<BatchJob> jobs;
    std::string error;
    ASSERT_TRUE(
        ParseBatchList("$(rm -rf x).mkv\t~/`id`;.mp4\t-t $HOME '1 2'\n", "", &jobs, &error));
    ASSERT_EQ(jobs.size(), 1u);
    // With an empty folder argument a relative path stays as written, so the text can be compared
    // exactly. Neither "$(", "~" nor backquotes are expanded.
    EXPECT_EQ(jobs[0].input, "$(rm -rf x).mkv");
    EXPECT_EQ(jobs[0].output, "~/`id`;.mp4");
    // Quotes do not group words in the options: '1 2' is split at its space into "'1" and "2'".
    EXPECT_THAT(jobs[0].options, ElementsAre("-t", "$HOME", "'1", "2'"));
}

TEST(BatchList, LinesWithoutTwoPathsAreRefused) {
    // In order: no second field, a space where the tab should be, an empty input, an empty output,
    // and a good line followed by a broken one. The last shows that one bad line refuses the whole
    // list.
    for (const char* text : {"a.mkv\n", "a.mkv b.mp4\n", "\tb.mp4\n", "a.mkv\t\t-crf 2\n",
                             "ok.mkv\tok.mp4\nbroken\n"}) {
        std::vector<BatchJob> jobs;
        std::string error;
        EXPECT_FALSE(ParseBatchList(text, "", &jobs, &error)) << text;
        EXPECT_THAT(error, ::testing::StartsWith("line ")) << text;
    }
}

// A path ending in a space survives only in quotes; a stray space at a line's end does not
// make a new name.
TEST(BatchList, QuotesKeepAPathAsItStands) {
    // One enclosing pair of quotes is taken off and what is inside is kept, so ""q"" becomes "q"
    // with its quotes. Spaces after the last field are dropped when they lie outside the quotes,
    // also before a carriage return: "b.mp4 " followed by two spaces keeps just its inner one.
    const struct {
        const char* line;
        const char* input;
        const char* output;
    } cases[] = {
        {"a.mkv\tb.mp4  \n", "a.mkv", "b.mp4"},
        {"a.mkv\t\"b.mp4  \"\n", "a.mkv", "b.mp4  "},
        {"a.mkv\t\"b.mp4 \"  \r\n", "a.mkv", "b.mp4 "},
        {"\" a.mkv\"\t\"b \"\t-crf 26\n", " a.mkv", "b "},
        {"a.mkv\t\"\"q\"\"\n", "a.mkv", "\"q\""},  // a name in quotes: one more pair
        {"a.mkv\tq\"x\"\n", "a.mkv", "q\"x\""},    // not enclosed: as it stands
        {"a.mkv\t\"\n", "a.mkv", "\""},            // a lone quote is a name
    };
    for (const auto& c : cases) {
        std::vector<BatchJob> jobs;
        std::string error;
        ASSERT_TRUE(ParseBatchList(c.line, "", &jobs, &error)) << c.line << error;
        ASSERT_EQ(jobs.size(), 1u) << c.line;
        EXPECT_EQ(jobs[0].input, c.input) << c.line;
        EXPECT_EQ(jobs[0].output, c.output) << c.line;
    }
    std::vector<BatchJob> jobs;
    std::string error;
    EXPECT_FALSE(ParseBatchList("a.mkv\t\"\"\n", "", &jobs, &error));  // an empty path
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
    // The predicate speaks for inputs alone. The output beside "gen:red" is still a file and is
    // joined to the list's folder like this one.
    EXPECT_EQ(jobs[0].output, (folder.path() / "out.mp4").string());
    EXPECT_EQ(jobs[1].input, "gen:red");
    EXPECT_EQ(jobs[1].output, (folder.path() / "red.mp4").string());
    EXPECT_FALSE(ReadBatchList((folder.path() / "none.tsv").string(), &jobs, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("none.tsv"));
    // An empty list is read, with no jobs; a folder is no list.
    Write(folder.path() / "empty.tsv", "");
    EXPECT_TRUE(ReadBatchList((folder.path() / "empty.tsv").string(), &jobs, &error)) << error;
    // Whatever the earlier calls left in jobs has to be gone by now: reading an empty list must
    // not leave old entries standing.
    EXPECT_THAT(jobs, IsEmpty());
    // On Linux a folder can be opened for reading and fails only at the read itself, so a
    // successful open is not enough to accept a list.
    EXPECT_FALSE(ReadBatchList(folder.path().string(), &jobs, &error));
    EXPECT_THAT(error, ::testing::StartsWith("cannot read the batch list"));
}

TEST(ShownName, ControlsAndBytesThatAreNotUtf8AreEscaped) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\x9b31m" in one piece would run on into the 31. Valid UTF-8 stays as it is, and so do
    // backslashes. A sequence cut short, such as the first two bytes of a euro sign, is escaped
    // byte by byte.
    const struct {
        std::string_view name;
        std::string_view shown;
    } cases[] = {
        {"film \xc3\xa9t\xc3\xa9 \xe2\x82\xac.mkv", "film \xc3\xa9t\xc3\xa9 \xe2\x82\xac.mkv"},
        {"a\\b \"c\".mkv", "a\\b \"c\".mkv"},
        {"\x1b[2J\x1b]0;title\x07.mkv", "\\x1b[2J\\x1b]0;title\\x07.mkv"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\xc2\\x9b31m"},  // a C1 control in UTF-8
        {"raw\x9b"
         "31m",
         "raw\\x9b31m"},  // the same as one byte: not UTF-8
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xef\xbf\xbd kept", "\xef\xbf\xbd kept"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShownName(c.name), c.shown) << c.shown;
    }
    // The quoted form escapes the name in the same way and then puts single quotes around it.
    EXPECT_EQ(QuotedName("x\ny"), "'x\\ny'");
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
    // Larger than 32 bits can hold, so a narrower type anywhere on the way to the line would
    // change the number.
    outcome.bytes = 123456789012;
    EXPECT_EQ(SummaryLine(job, outcome),
              R"({"index":3,"line":7,"input":"in \"x\".mkv","output":"a\\b\tc.mp4",)"
              R"("status":"failed","error":"first\nsecond\u0001","seconds":1.500,)"
              R"("bytes":123456789012})");
}

// Names that are not UTF-8 keep the line valid JSON, and come back exactly from their bytes.
TEST(BatchSummary, ANameThatIsNotUtf8IsGivenInHexToo) {
    BatchJob job;
    job.input = "caf\xe9.mkv";
    job.output = "ok \xc3\xa9.mp4";
    JobOutcome outcome;
    outcome.error = "cannot open 'caf\xe9.mkv'";
    // The byte e9 is not valid UTF-8 here and becomes U+FFFD, written as ef bf bd. The added
    // input_bytes field spells out the original: 63 61 66 is "caf", then e9, then 2e 6d 6b 76 for
    // ".mkv". The output is valid and gets no such field, and the error text is only replaced.
    EXPECT_EQ(SummaryLine(job, outcome),
              "{\"index\":0,\"line\":0,\"input\":\"caf\xef\xbf\xbd.mkv\","
              "\"input_bytes\":\"636166e92e6d6b76\",\"output\":\"ok \xc3\xa9.mp4\","
              "\"status\":\"failed\",\"error\":\"cannot open 'caf\xef\xbf\xbd.mkv'\","
              "\"seconds\":0.000,\"bytes\":0}");
}

TEST(BatchOutputRoot, OutputsMustLieInsideTheRoot) {
    TempFolder folder;
    const fs::path root = folder.path() / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(folder.path() / "rootless");
    fs::create_directory_symlink(folder.path(), root / "out");         // leads out
    fs::create_directory_symlink(root / "sub", folder.path() / "in");  // leads in
    // The links show that the resolved folder decides, not the spelling: a path through "in" is
    // accepted and one through "out" is refused. A ".." is refused even where it would lead back
    // inside, as root/sub/../a.mkv does. A folder that does not exist cannot be resolved and is
    // refused as well.
    const struct {
        fs::path output;
        std::string why;  // empty: inside
    } cases[] = {
        {root / "a.mkv", ""},
        {root / "sub" / "a.mkv", ""},
        {folder.path() / "in" / "a.mkv", ""},
        {folder.path() / "a.mkv", "is outside the output root"},
        {folder.path() / "rootless" / "a.mkv", "is outside the output root"},  // a prefix only
        {root / "out" / "a.mkv", "is outside the output root"},
        {root / "sub" / ".." / "a.mkv", "has \"..\" in its path"},
        {root / "none" / "a.mkv", "cannot be resolved"},
    };
    for (const auto& c : cases) {
        const std::string why = OutsideRoot(c.output.string(), root.string());
        if (c.why.empty()) {
            EXPECT_EQ(why, "") << c.output;
        } else {
            EXPECT_THAT(why, ::testing::HasSubstr(c.why)) << c.output;
        }
    }
    // Checked again as a job starts: a folder swapped for a link after the list was read.
    std::vector<BatchJob> jobs = Jobs(root, {"a", "sub/b"});
    // One job at a time, so that job 0 has finished swapping the folder before job 1 starts.
    BatchSettings settings = Settings(1);
    settings.outputRoot = root.string();
    const auto outcomes =
        RunAll(jobs, settings, [&](const BatchJob& job, const std::string& part, JobControl& c) {
            if (job.index == 0) {
                // The folder is moved aside first because the link needs its name. From here on,
                // "sub/b" would land in "rootless", outside the root, though the path's text is
                // unchanged.
                fs::rename(root / "sub", root / "was-sub");
                fs::create_directory_symlink(folder.path() / "rootless", root / "sub");
            }
            return WriteName(job, part, c);
        });
    EXPECT_EQ(outcomes.at(0).status, JobStatus::Done);
    EXPECT_EQ(outcomes.at(1).status, JobStatus::Failed);
    EXPECT_THAT(outcomes.at(1).error, ::testing::HasSubstr("is outside the output root"));
    // Job 1 must be refused before anything is created, so not even a temporary file may appear in
    // the folder the link leads to.
    EXPECT_THAT(Names(folder.path() / "rootless"), IsEmpty());
}

TEST(Batch, AFailingJobInTheMiddleLeavesTheOthersDone) {
    TempFolder folder;
    const auto outcomes =
        RunAll(Jobs(folder.path(), {"a", "b", "bad", "d", "e"}), Settings(2), WriteName);
    ASSERT_EQ(outcomes.size(), 5u);
    for (int i : {0, 1, 3, 4}) {
        EXPECT_EQ(outcomes.at(i).status, JobStatus::Done) << i;
        // The reported size is compared with the file on disk. The jobs are built again for their
        // paths because the first vector was handed over to RunAll.
        EXPECT_EQ(outcomes.at(i).bytes,
                  fs::file_size(Jobs(folder.path(), {"a", "b", "bad", "d", "e"})[i].output));
    }
    EXPECT_EQ(outcomes.at(2).status, JobStatus::Failed);
    EXPECT_EQ(outcomes.at(2).error, "cannot decode");
    // Nothing of the failed job under any name, and no temporary file left.
    EXPECT_THAT(Names(folder.path()), ElementsAre("a", "b", "d", "e"));
    // WriteName stores the input's path, so this shows that "d" holds its own job's result and not
    // that of a neighbour running at the same time.
    EXPECT_EQ(Contents(folder.path() / "d"), (folder.path() / "d.in").string());
}

TEST(Batch, OutputsAppearOnlyWhenComplete) {
    TempFolder folder;
    // With this mask an ordinary new file gets 0666 & ~027 = 0640, which the permission check
    // below expects. The mask belongs to the whole process, so it is put back as soon as the batch
    // has ended.
    const mode_t previous = umask(027);
    RunAll(Jobs(folder.path(), {"a.mp4"}), {},
           [&folder](const BatchJob& job, const std::string& part, JobControl&) {
               // While the job runs, its output exists under a temporary name beside the final
               // one, and the final name does not exist.
               EXPECT_EQ(fs::path(part).parent_path(), folder.path());
               // The pattern is a dot, the final name, six letters or digits and ".part", for
               // example ".a.mp4.Qx7Zk2.part".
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
    // Belongs to an output "bb" that is not in this batch. Clearing up after "b" must match the
    // whole name up to the next dot, or this file would be lost too.
    Write(folder.path() / ".bb.Qx7Zk2.part", "another output's");
    const auto outcomes = RunAll(Jobs(folder.path(), {"a", "b"}), Settings(1, true), WriteName);
    EXPECT_EQ(outcomes.at(0).status, JobStatus::Skipped);
    // A skipped job still reports the size of the output it found, here 11 bytes.
    EXPECT_EQ(outcomes.at(0).bytes, std::string("from before").size());
    EXPECT_EQ(Contents(folder.path() / "a"), "from before");
    EXPECT_EQ(outcomes.at(1).status, JobStatus::Done);
    EXPECT_THAT(Names(folder.path()), ElementsAre(".bb.Qx7Zk2.part", "a", "b"));
}

TEST(Batch, AnExistingOutputIsReplacedOnlyWhenAsked) {
    TempFolder folder;
    Write(folder.path() / "a", "old");
    // Default settings ask for neither resume nor overwrite. An existing output then fails its
    // job, where resume would skip it and overwrite would replace it.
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
    // The copied job needs an index of its own, or its outcome would replace that of job 2 in the
    // map.
    jobs.back().index = 3;
    jobs.back().input = jobs.back().output = (folder.path() / "same").string();
    // Overwrite is on so that job 3 is not refused merely because "same" exists. What has to stop
    // it is that its input and output are one file.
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
                       // Counts this job in before comparing, so most holds the highest number of
                       // jobs seen at once. The lock is needed because several runners change both
                       // counters.
                       most = std::max(most, ++running);
                   }
                   // Keeps each job inside the counted section long enough to overlap with others.
                   // Without it a job could end before the next began, and a broken limit might go
                   // unseen.
                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                   {
                       std::lock_guard lock(mutex);
                       --running;
                   }
                   return WriteName(job, part, control);
               });
    EXPECT_EQ(outcomes.size(), names.size());
    EXPECT_LE(most, 3);
    // Only the upper limit is strict. How many jobs really overlap depends on the scheduler, so
    // asking for exactly 3 could fail on a busy machine.
    EXPECT_GE(most, 1);
}

TEST(Batch, StopEndsTheRunningJobsAndStartsNoMore) {
    TempFolder folder;
    std::atomic<int> started{0};
    std::map<int, JobOutcome> outcomes;
    {
        // Lives in an inner block, so the batch is gone before the final checks on the counters
        // and the folder.
        Batch batch(
            Jobs(folder.path(), {"a", "b", "c", "d"}), Settings(2),
            [&started](const BatchJob&, const std::string& part, JobControl& control) {
                ++started;
                Write(part, "half");
                const auto deadline = std::chrono::steady_clock::now() + kGuard;
                // Each runner holds its place until it is told to stop, so jobs "c" and "d" cannot
                // start before Stop is called. The deadline keeps a lost stop request from hanging
                // the test.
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
        // Stop may come only once both places are taken. Stopping earlier could leave just one job
        // started, and the counts of 2 below would not hold.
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
        // Stopped jobs are counted as failed. The two that never started are not.
        EXPECT_EQ(batch.Progress().failed, 2);
        EXPECT_EQ(batch.Progress().running, 0);
    }
    EXPECT_EQ(started.load(), 2);
    // Jobs that never started are not reported to the callback, so the map has entries for the two
    // running ones alone.
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_THAT(Names(folder.path()), IsEmpty());
}

TEST(Batch, ProgressCountsEveryJobOnce) {
    TempFolder folder;
    std::vector<BatchJob> jobs = Jobs(folder.path(), {"a", "bad", "c", "d"});
    Write(folder.path() / "d", "done before");
    // Resume makes the existing "d" count as skipped. No callback is given, so the counts come
    // from the batch's own progress.
    Batch batch(std::move(jobs), Settings(2, true), WriteName, nullptr);
    batch.Wait();
    const BatchProgress progress = batch.Progress();
    EXPECT_EQ(progress.total, 4);
    EXPECT_EQ(progress.done, 2);
    EXPECT_EQ(progress.skipped, 1);
    EXPECT_EQ(progress.failed, 1);
    EXPECT_EQ(progress.running, 0);
    // Failed and skipped jobs count as finished work: 2 done, 1 skipped and 1 failed make up all
    // 4.
    EXPECT_DOUBLE_EQ(progress.fraction, 1.0);
}

}  // namespace
}  // namespace tolva_kit
