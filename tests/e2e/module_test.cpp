// The module as a host sees it: one export, RUNPATH $ORIGIN, and the host's own
// libTolva_Log.so wins when it comes first on the library path.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the command through the shell with stderr folded into the returned text, so a failing
// tool's message reaches the assertion output. status receives the exit code, or -1 when the pipe
// could not be opened or the shell did not exit normally.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::array<char, 4096> buffer{};
    while (pipe != nullptr && fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    const int rc = pipe != nullptr ? pclose(pipe) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(Module, ExportsDllGetClassObjectAloneAndCarriesRunpathOrigin) {
    int status = 0;
    const std::string symbols = RunCommand("nm -D --defined-only " TOLVA_MODULE_PATH, &status);
    ASSERT_EQ(status, 0) << symbols;
    std::istringstream lines(symbols);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Error text arrives in the same output, so a stray line fails here as well as in the
        // count. The leading space ties the match to the start of the symbol's name.
        EXPECT_NE(line.find(" DllGetClassObject"), std::string::npos) << line;
    }
    EXPECT_EQ(count, 1);
    const std::string dynamic = RunCommand("readelf -d " TOLVA_MODULE_PATH, &status);
    EXPECT_NE(dynamic.find("(RUNPATH)"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("[$ORIGIN]"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("libTolva_Log.so"), std::string::npos) << dynamic;
}

TEST(Module, AHostWrittenAgainstTheBinaryContractSeesEveryResultCode) {
    int status = 0;
    const std::string out = RunCommand(TOLVA_ABI_HOST " " TOLVA_MODULE_PATH, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("0 mismatches"), std::string::npos) << out;
}

// LD_LIBRARY_PATH is searched before RUNPATH, so the library in TOLVA_HOST_LOG_DIR is loaded in
// place of one beside the module.
TEST(Module, TheHostsOwnLogLibraryReceivesTheLines) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("tolva-host-log-" + std::to_string(getpid()) + ".txt");
    // The host library appends, so a file left by an earlier process with the same id could
    // satisfy the search below.
    std::filesystem::remove(file);
    int status = 0;
    const std::string out =
        RunCommand("LD_LIBRARY_PATH=" TOLVA_HOST_LOG_DIR " HOST_LOG_FILE=" + file.string() +
                       " " TOLVA_ABI_HOST " " TOLVA_MODULE_PATH,
                   &status);
    EXPECT_EQ(status, 0) << out;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // The placeholders stay unexpanded because the host library writes the format itself, then a
    // '|' after it.
    EXPECT_NE(text.str().find("Tolva_MultiStreamConverter SetClipTime BeginTime = %0.3f ,Length = "
                              "%0.3f \n|"),
              std::string::npos)
        << text.str();
    std::filesystem::remove(file);
}

}  // namespace
