// Each row of the table as a test differential.<group>.<name>: both conversions are run and
// their outputs compared fact by fact, outside the row's accepted differences.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "cli_fixture.h"
#include "media_facts.h"
#include "row.h"

namespace tolva_differential {

namespace {

namespace fs = std::filesystem;
using tolva_cli_test::MakeMedia;
using tolva_cli_test::Outcome;

// The row's words, "OUT.ext" turned into stem.ext.
std::vector<std::string> Words(const std::string& command, const std::string& stem) {
    // Splitting is on white space alone, with no quoting, so a word of a row cannot hold a space.
    // With stem "ours", "OUT.mka" becomes "ours.mka": substr(3) keeps the dot. OUT. further inside
    // a word is left as it stands.
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;) {
        words.push_back(word.rfind("OUT.", 0) == 0 ? stem + word.substr(3) : word);
    }
    return words;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

// A stream fact "a:0.samples" is also covered by the name alone, "samples".
const Accepted* AcceptedFor(const std::string& key, const Row& row) {
    // The cut is at the first dot, so "a:0.tag.title" gives "tag.title", the key a container tag
    // has too; one entry then covers both.
    const bool ofStream = key.size() > 2 && key[1] == ':';
    const std::string name = ofStream ? key.substr(key.find('.') + 1) : key;
    // The row's own list is searched first and the first match wins, so a row can replace the
    // margin that applies everywhere.
    for (const auto* list : {&row.accepted, &AcceptedEverywhere()}) {
        for (const Accepted& accepted : *list) {
            if (accepted.property == key || accepted.property == name) {
                return &accepted;
            }
        }
    }
    return nullptr;
}

// One line per fact on which the outputs differ beyond what the row accepts.
std::string Differences(const Facts& ours, const Facts& theirs, const Row& row) {
    // The union of both key sets, so that a fact only one output has is reported as well, with
    // "(none)" on the other side.
    std::set<std::string> keys;
    for (const Facts* facts : {&ours, &theirs}) {
        for (const auto& fact : *facts) {
            keys.insert(fact.first);
        }
    }
    std::string report;
    for (const std::string& key : keys) {
        const auto a = ours.find(key);
        const auto b = theirs.find(key);
        const std::string ourText = a == ours.end() ? "(none)" : a->second.text;
        const std::string theirText = b == theirs.end() ? "(none)" : b->second.text;
        const Accepted* accepted = AcceptedFor(key, row);
        // A negative margin drops the fact altogether, even where just one output has it.
        if (accepted != nullptr && accepted->within < 0) {
            continue;
        }
        bool same = ourText == theirText;
        std::string margin;
        // A margin needs a number on both sides. A fact that is text alone, or missing from one
        // output, still counts as different.
        if (!same && accepted != nullptr && a != ours.end() && b != theirs.end() &&
            a->second.number && b->second.number) {
            // A relative margin scales with ffmpeg's value: within 0.02 of 48000 samples allows
            // 960. Otherwise the margin is in the fact's own unit.
            const double allowed =
                accepted->within * (accepted->relative ? std::fabs(*b->second.number) : 1.0);
            same = std::fabs(*a->second.number - *b->second.number) <= allowed;
            std::ostringstream within;
            within << " (accepted: within " << allowed << ")";
            margin = within.str();
        }
        if (!same) {
            report += "  " + key + ": ours " + ourText + ", ffmpeg's " + theirText + margin + "\n";
        }
    }
    return report;
}

bool RunsEveryRow() {
    const char* all = std::getenv("TOLVA_DIFFERENTIAL_ALL");
    return all != nullptr && std::string(all) == "1";
}

// One object per row: SetUp decides whether the row runs and enters the test's folder, TestBody
// makes the inputs, converts twice and compares, TearDown leaves the folder again.
class Differential : public tolva_cli_test::TolvaConvert {
  public:
    explicit Differential(const Row& row) : m_row(row) {}

  protected:
    void SetUp() override {
        if (!CanConvert()) {
            GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
        }
        // Rows with a known fault are skipped, not expected to fail; TOLVA_DIFFERENTIAL_ALL=1 runs
        // them like the others.
        if (!m_row.xfail.empty() && !RunsEveryRow()) {
            GTEST_SKIP() << "known fault: " << m_row.xfail;
        }
#ifdef TOLVA_DIFFERENTIAL_QUICK_ONLY
        if (!m_row.quick && !RunsEveryRow()) {
            GTEST_SKIP() << "left to the default preset in sanitizer builds "
                            "(TOLVA_DIFFERENTIAL_ALL=1 runs it)";
        }
#endif
        TolvaConvert::SetUp();
        // Each test runs in a process of its own (ctest), or one after the other.
        m_home = fs::current_path();
        // The rows name their files without a folder, so inputs and both outputs land in m_dir
        // only while it is the working directory.
        fs::current_path(m_dir);
    }

    // A failing row keeps its folder (named in the message) for a look at both outputs.
    void TearDown() override {
        // m_home is still empty when SetUp skipped the row before reaching it, and changing to an
        // empty path would throw.
        if (!m_home.empty()) {
            fs::current_path(m_home);
        }
        if (!HasFailure()) {
            TolvaConvert::TearDown();
        }
    }

    void TestBody() override {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the first make step reads it.
        for (const auto& [name, text] : m_row.files) {
            std::ofstream(name, std::ios::binary) << text;
        }
        for (const std::string& step : m_row.make) {
            ASSERT_TRUE(MakeMedia("-nostdin " + step)) << "making the input: ffmpeg " << step;
        }
        const std::vector<std::string> ours = Words(m_row.ours, "ours");
        const std::string theirs = Joined(Words(m_row.ffmpeg, "ffmpeg"));
        const std::string commands = "tolva-convert " + Joined(ours) + "\nffmpeg " + theirs +
                                     "\nfiles kept in " + m_dir.string();
        const Outcome run = Convert(ours);
        ASSERT_EQ(run.status, 0) << commands << "\n" << run.err;
        ASSERT_TRUE(MakeMedia("-nostdin " + theirs)) << commands;
        std::string output;
        // The last word that starts with "ours." is taken as the output. The row needs one, as
        // substr(4) below throws on an empty name. It turns "ours.mka" into "ffmpeg.mka", so both
        // commands of a row must use the same extension.
        for (const std::string& word : ours) {
            output = word.rfind("ours.", 0) == 0 ? word : output;
        }
        const std::string differences =
            Differences(ProbeFacts(output, m_row.packets),
                        ProbeFacts("ffmpeg" + output.substr(4), m_row.packets), m_row);
        if (!differences.empty()) {
            ADD_FAILURE() << "the outputs differ on\n" << differences << commands;
        }
    }

  private:
    const Row& m_row;
    fs::path m_home;
};

}  // namespace

}  // namespace tolva_differential

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The lambda and the test hold a reference to the row, used only once RUN_ALL_TESTS runs, so
    // the rows must outlive this loop.
    for (const tolva_differential::Row& row : tolva_differential::Rows()) {
        ::testing::RegisterTest(
            row.group.c_str(), row.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [&row]() -> ::testing::Test* { return new tolva_differential::Differential(row); });
    }
    return RUN_ALL_TESTS();
}
